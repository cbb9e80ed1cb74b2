// Where a download's media playlist comes from: the playlist cache of its
// work folder when it reads, otherwise the network (raced against the
// playlist the browser extension already captured), with a master playlist
// followed to its best variant. It also decides which finished segments a
// resumed or re-captured download keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/body_limits.hpp"
#include "mivo/m3u8_http.hpp"
#include "mivo/m3u8_parser.hpp"
#include "mivo/result.hpp"

namespace mivo::m3u8 {

// The extension payload after decoding: the playlist text and the keys the
// browser already fetched, by key URL.
struct DecodedPayload {
  std::string playlist;
  std::map<std::string, Bytes> keys;
};

// What a playlist fetch needs to know about its download.
struct PlaylistSource {
  std::string url;  // the playlist URL as given (master or media)
  HeaderMap headers;
  CredentialScope scope;  // the origin the headers were captured for
  std::optional<std::string> payload;
  std::shared_ptr<std::atomic<bool>> cancel;
  // How long the direct fetch may take before a decoded payload is used.
  std::chrono::milliseconds payload_race_timeout{12000};
  // Fetch the playlist again even when the work folder caches it (see
  // refresh_stream); the cache stays in use when that fails.
  bool refresh = false;
  SharedSpeedLimit speed_limit = nullptr;  // of the key requests too; none: no limit
};

// The largest playlist body (fetched, or inflated from a payload) and the
// largest key body a download accepts (mivo/body_limits.hpp).
inline constexpr std::size_t kMaxPlaylistBytes = body_limit::kPlaylist;
inline constexpr std::size_t kMaxKeyBytes = body_limit::kKey;

// The playlists of one stream: the (video) media playlist and, when the
// chosen variant's audio is a separate rendition, that rendition's.
struct StreamPlaylists {
  MediaPlaylist video;
  std::optional<MediaPlaylist> audio;
  bool from_cache = false;  // read from the work folder, not fetched
};

// The folder of a work folder that holds the audio rendition's playlist
// cache and its "segments" folder.
inline constexpr std::string_view kAudioDir = "audio";

// GET a playlist as text (invalid UTF-8 replaced), at most
// kMaxPlaylistBytes. Errors: "fetch {}: {}" (the transport's kind, TooLarge
// past the limit), "fetch {} returned {}" (e.g. "403 Forbidden"; HttpStatus),
// "read text {}: {}"; the URL in them without its query.
Result<std::string> fetch_text(HttpClient& client, const std::string& url, const HeaderMap& headers,
                               const CredentialScope& scope, const HttpOptions& options = {});

// Decodes the extension payload (playlist text; JSON {"playlist", "keys"};
// either in Base64 or Base64 of zlib); nothing when it holds no playlist.
std::optional<DecodedPayload> decode_payload(std::string_view payload);

// The playlist URL without the LL-HLS delivery directives ("_HLS_msn",
// "_HLS_part", "_HLS_skip" query pairs); the other pairs unchanged.
std::string without_delivery_directives(std::string_view url);

// Fetches and parses the playlist, following a master playlist to its best
// variant, each playlist without delivery directives in its URL (the
// variant's separate audio rendition, when it has one, is fetched too and
// its errors end the call the same way). An extension payload that is a
// delta update (EXT-X-SKIP) gives way to the fetched playlist; a fetched
// delta update fails with kDeltaUpdateError. A media playlist without
// segments (gaps aside) fails with "playlist has no segments" (NotAVideo).
// Other errors: those of fetch_text and parse_playlist, "parse task: {}",
// "parse variant task: {}", "parse audio task: {}", "master playlist has no
// variants" (NotAVideo), "nested master playlist not supported",
// "cancelled".
Result<MediaPlaylist> fetch_and_parse(HttpClient& client, const PlaylistSource& source);

// The playlist cache of a work folder, or nothing when it cannot be read.
std::optional<MediaPlaylist> load_cached_playlist(const std::filesystem::path& file);

// Writes the cache through a temporary file renamed over `file`. Errors:
// "serialize playlist: {}", "write playlist cache: {}".
Status save_cached_playlist(const std::filesystem::path& file, const MediaPlaylist& playlist);

// Sets the cache of the download `name` in `output_dir` aside as
// "playlist.stale.json" (the audio rendition's in its folder too), so the
// next run fetches the playlists anew and keeps the finished segments of
// each only when its stream is the same.
void stale_cached_playlist(const std::filesystem::path& output_dir, const std::string& name);

// After a fresh fetch: keeps the segments folder only when a stale cache
// describes the same stream as `fresh`; segments of any other or of an
// unknown stream are removed. Removes the stale cache.
void reconcile_stale_playlist(const std::filesystem::path& work_dir, const std::filesystem::path& segments_dir,
                              const MediaPlaylist& fresh);

// The playlist of a download running in `work_dir`: the cache when it reads
// (no request is made), else fetch_and_parse, reconcile_stale_playlist and
// save_cached_playlist. Then "cancelled" when the cancel flag is set.
Result<MediaPlaylist> obtain_playlist(HttpClient& client, const PlaylistSource& source,
                                      const std::filesystem::path& work_dir);

// Fetches the playlists of a download whose work folder caches them again
// (their signed segment URLs may have expired): the caches are set aside,
// the fresh playlists reconciled with them (reconcile_stale_playlist: the
// finished segments of the same stream are kept) and cached. When the fetch
// fails, the caches are put back unchanged and its error is answered.
Result<StreamPlaylists> refresh_stream(HttpClient& client, const PlaylistSource& source,
                                       const std::filesystem::path& work_dir);

// obtain_playlist for both playlists of a stream, with source.refresh
// going through refresh_stream first. The audio rendition's
// cache ("audio/playlist.json") belongs to the video's: a video cache that
// names an audio playlist resumes only together with that playlist's cache;
// otherwise both are set aside and fetched anew.
Result<StreamPlaylists> obtain_stream(HttpClient& client, const PlaylistSource& source,
                                      const std::filesystem::path& work_dir);

}  // namespace mivo::m3u8
