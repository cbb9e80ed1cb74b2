// HLS test streams made by the system's ffmpeg from its lavfi test
// sources: clear MPEG-TS, AES-128 (ffmpeg's -hls_key_info_file), fMP4 with
// an EXT-X-MAP init section; plus the playlist texts tests compose from
// them (a stream with an inserted "advertisement" group of another
// resolution behind discontinuities, master playlists), and ffprobe
// readings to check what a download produced.
//
// Each distinct spec is generated once per process and kept in a temporary
// folder that is removed at exit; tests that change files copy the stream
// first (copy_stream).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo_test {

// True when ffmpeg and ffprobe are on PATH.
bool ffmpeg_available();

struct HlsSpec {
  double seconds = 4;          // total playing time
  double segment_seconds = 1;  // one key frame (and so one segment) per this
  int width = 320;
  int height = 180;
  int fps = 25;
  bool audio = true;    // AAC beside H.264
  bool fmp4 = false;    // fragmented MP4 segments with an init section
  bool aes128 = false;  // AES-128 with the key at the relative URI "key.bin" and an explicit IV
  int video_kbps = 0;   // constant video bit rate; 0 for the encoder's quality default

  std::string key() const;  // identifies the spec in the cache
};

struct HlsFile {
  std::string name;     // relative to the stream folder
  double duration = 0;  // 0 for the init section
};

struct HlsStream {
  std::filesystem::path dir;  // playlist, segments and key.bin
  std::string playlist = "index.m3u8";
  std::vector<HlsFile> segments;    // media segments in playlist order
  std::optional<std::string> init;  // the init section of an fMP4 stream
  std::string key;                  // the AES key bytes (empty when clear)
  std::string iv;                   // the explicit IV bytes (empty when clear)
  double duration = 0;              // sum of the segment durations

  std::filesystem::path playlist_path() const { return dir / playlist; }
};

// The stream of `spec`, generated on first use. Throws std::runtime_error
// with ffmpeg's message when it cannot be made.
const HlsStream& hls_stream(const HlsSpec& spec);

// Copies the stream's files into `target` (created) and answers the copy.
HlsStream copy_stream(const HlsStream& stream, const std::filesystem::path& target);

// One line group of a media playlist.
struct PlaylistEntry {
  std::string uri;
  double duration = 0;
  bool discontinuity_before = false;
  std::vector<std::string> tags_before;  // extra tag lines before the EXTINF line
};

// A VOD media playlist of the entries. `header` lines (such as
// "#EXT-X-MEDIA-SEQUENCE:7" or a key tag) follow "#EXT-X-TARGETDURATION".
std::string media_playlist_text(const std::vector<PlaylistEntry>& entries, const std::vector<std::string>& header = {});

// The entries of a stream with every URI prefixed (e.g. "main/").
std::vector<PlaylistEntry> entries_of(const HlsStream& stream, std::string_view uri_prefix = "");

struct Variant {
  std::string uri;
  std::uint64_t bandwidth = 0;
  std::string resolution;  // "1280x720"; empty leaves it out
};

// A master playlist listing the variants in the given order.
std::string master_playlist_text(const std::vector<Variant>& variants);

// A program stream with an advertisement inserted after `program_before`
// of its segments, each part behind an EXT-X-DISCONTINUITY. The program's
// files are copied to `dir`/"main", the advertisement's to `dir`/"ad", the
// playlist is `dir`/"index.m3u8".
struct AdStream {
  std::filesystem::path dir;
  std::size_t ad_start = 0;  // position of the first advertisement segment
  std::size_t ad_end = 0;    // position after the last one
  std::size_t segments = 0;
  double program_seconds = 0;
  double ad_seconds = 0;
};
AdStream compose_ad_stream(const std::filesystem::path& dir, const HlsStream& program, const HlsStream& ad,
                           std::size_t program_before);

struct MediaStreamInfo {
  std::string codec_type;  // "video", "audio"
  std::string codec_name;
  int width = 0;
  int height = 0;
  std::uint64_t packets = 0;
};

struct MediaInfo {
  std::string format_name;  // ffprobe's, e.g. "mov,mp4,m4a,3gp,3g2,mj2" or "mpegts"
  double duration = 0;
  std::vector<MediaStreamInfo> streams;

  const MediaStreamInfo* first(std::string_view codec_type) const;
};

// ffprobe's reading of a media file, packets counted. Throws when ffprobe
// cannot read it.
MediaInfo probe_media(const std::filesystem::path& file);

// The MD5 of each decoded video frame (ffmpeg's "-f framemd5"), one per
// line, without the timestamps, which depend on the container.
std::string video_framemd5(const std::filesystem::path& file);

// How many segments ("*.ts" in its "segments" folder) the work folder of an
// HLS download holds.
std::size_t kept_segments(const std::filesystem::path& work_dir);

}  // namespace mivo_test
