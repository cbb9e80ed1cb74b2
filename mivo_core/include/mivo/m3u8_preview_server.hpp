// The live preview of one HLS download: a local HTTP server on 127.0.0.1
// that serves a complete VOD playlist of the stream and answers each
// segment request from the download's "segments" folder as soon as that
// segment is on disk. Dropping the handle stops the server.
#pragma once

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
};

// The state shared by the server's request handlers and the download that
// feeds it. Thread-safe.
class PreviewState {
 public:
  PreviewState(const std::vector<PreviewSegment>& segments, std::filesystem::path segments_dir);
  ~PreviewState();
  PreviewState(const PreviewState&) = delete;
  PreviewState& operator=(const PreviewState&) = delete;

  // Marks the segment file of `index` complete and wakes waiting requests.
  void mark_ready(std::uint64_t index);

  // The index of the init segment, if the stream has one.
  std::optional<std::uint64_t> init_index() const;

  // The number of media (non-init) segments in the run of ready indices
  // that starts at index 0.
  std::uint64_t ready_media_prefix() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class HlsPreviewServer {
 public:
  // Binds 127.0.0.1 at a port the system chooses and starts serving.
  // Errors: "preview server bind: {}", "preview server local_addr: {}",
  // "preview server: no segments provided".
  static Result<HlsPreviewServer> start(const std::vector<PreviewSegment>& segments,
                                        const std::filesystem::path& segments_dir);

  HlsPreviewServer(HlsPreviewServer&&) noexcept;
  HlsPreviewServer& operator=(HlsPreviewServer&&) noexcept;
  HlsPreviewServer(const HlsPreviewServer&) = delete;
  HlsPreviewServer& operator=(const HlsPreviewServer&) = delete;
  // Stops the server; requests in progress finish.
  ~HlsPreviewServer();

  // The address of the preview playlist.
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
