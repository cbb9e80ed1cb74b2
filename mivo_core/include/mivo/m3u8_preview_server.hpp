// The live preview of one HLS download: a local HTTP server on 127.0.0.1
// that serves a complete VOD playlist of the stream and answers each
// segment request from the download's "segments" folder as soon as that
// segment is on disk. Dropping the handle stops the server.
//
// Only the application may use it: every request must carry the server's
// random token (the playlist address and the segment addresses inside the
// playlist carry it as the query parameter "token"), name the server itself
// in its Host header, and only the application's own origin
// "mivo://localhost" gets CORS answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivo/result.hpp"

namespace mivo::m3u8 {

// One entry of the previewed playlist.
struct PreviewSegment {
  std::uint64_t index = 0;
  double duration = 0;  // seconds
  bool is_init = false;
  bool gap = false;  // missing on the server: listed as a gap, never served
};

// The state shared by the server's request handlers and the download that
// feeds it. Thread-safe.
class PreviewState {
 public:
  PreviewState(const std::vector<PreviewSegment>& segments, std::filesystem::path segments_dir);
  ~PreviewState();

  // Marks the segment file of `index` complete and wakes waiting requests.
  void mark_ready(std::uint64_t index);

  // The index of the init segment, if the stream has one (the last one when
  // several are marked).
  std::optional<std::uint64_t> init_index() const;

  // The number of media (non-init) segments in the run of ready indices
  // that starts at index 0; a gap neither ends the run nor counts in it.
  std::uint64_t ready_media_prefix() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Limits of one server.
struct PreviewOptions {
  // How long a request for a segment that is not on disk yet waits for it.
  std::chrono::milliseconds segment_wait{std::chrono::seconds(300)};
  // Segment requests waiting at once; one more is answered 503 at once.
  std::size_t max_waiting = 16;
  // Requests being read or answered at once, each holding a slot and a
  // thread; a connection whose request begins beyond that waits for a slot.
  // A connection holds no slot before its request's first byte arrives, nor
  // between the requests of a kept-alive connection.
  std::size_t max_connections = 32;
  // Connections open with no request on its way (fresh or kept alive);
  // one more closes the oldest of them that has sent nothing.
  std::size_t max_idle_connections = 256;
  // How long a request may take, from the moment it gets its slot to its
  // last byte: a client that stops half-way loses its connection and slot.
  std::chrono::milliseconds request_read{std::chrono::seconds(5)};
  // How long stopping lets answers being written finish before it cuts them.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
};

class HlsPreviewServer {
 public:
  // Binds 127.0.0.1 at a port the system chooses and starts serving.
  // Errors: "preview server bind: {}", "preview server local_addr: {}",
  // "preview server: no segments provided".
  static Result<HlsPreviewServer> start(const std::vector<PreviewSegment>& segments,
                                        const std::filesystem::path& segments_dir, const PreviewOptions& options = {});

  HlsPreviewServer(HlsPreviewServer&&) noexcept;
  HlsPreviewServer& operator=(HlsPreviewServer&&) noexcept;
  // Stops the server: it accepts nothing more, waiting segment requests are
  // answered 404, requests being answered finish; the port is free when
  // this returns.
  ~HlsPreviewServer();

  // The address of the preview playlist:
  // "http://127.0.0.1:{port}/playlist.m3u8?token={token}".
  std::string playlist_url() const;

  std::uint16_t port() const;

  // Every segment is on disk: requests for segments that never became ready
  // are answered 404 at once from now on.
  void finalize();

  const std::shared_ptr<PreviewState>& state() const;

 private:
  struct Running;
  explicit HlsPreviewServer(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

}  // namespace mivo::m3u8
