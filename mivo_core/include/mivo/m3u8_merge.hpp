// Turns the downloaded segment files of one HLS download into one media
// file: the byte concatenation of the segments, the lossless MP4 remux with
// ffmpeg, and, when advertisements are cut, the ffmpeg merge of the kept
// runs of segments. MPEG-TS and fragmented MP4 (EXT-X-MAP) segments alike:
// a kept fMP4 fragment whose initialisation section was cut away gets that
// section written again before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mivo/m3u8_parser.hpp"
#include "mivo/result.hpp"

namespace mivo::m3u8 {

// Paths of the media tools the merge may use; an absent tool closes the
// road that needs it (no ffmpeg: no MP4; no ffprobe: no codec question).
struct MediaTools {
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> ffprobe;
  // Asked for ffprobe when `ffprobe` is empty and a question needs it, so a
  // download that never needs ffprobe never starts it to validate it.
  std::function<std::optional<std::filesystem::path>()> find_ffprobe{};

  // `ffprobe`, else what find_ffprobe finds.
  std::optional<std::filesystem::path> probe() const;
};

// The application's own ffmpeg and ffprobe: the managed tools of the
// support folder "app.corvalent.mivo" (each looked up, and validated once
// per process, by find_app_binary). Never the user's search path.
MediaTools managed_media_tools();

// The managed ffmpeg's path as text (invalid UTF-8 replaced); nothing when
// it is missing.
std::optional<std::string> find_ffmpeg_path();

// A file the merge produced and the bytes that went into it.
struct MergedFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// Concatenates `inputs` byte by byte into `output` (created or truncated)
// and answers the bytes written. Errors, each with its disk kind: "create
// output file: {}", "open segment {}: {}", "read: {}", "write: {}",
// "flush: {}".
Result<std::uint64_t> concat_paths(const std::vector<std::filesystem::path>& inputs,
                                   const std::filesystem::path& output);

// concat_paths of every segment file.
Result<std::uint64_t> concat_segments(const std::vector<std::filesystem::path>& files,
                                      const std::filesystem::path& output);

// concat_paths of the segment files whose position lies in no range.
Result<std::uint64_t> concat_segments_filtered(const std::vector<std::filesystem::path>& files,
                                               const std::vector<AdRange>& ranges, const std::filesystem::path& output);

// The maximal runs of positions 0..n outside every range, sorted.
std::vector<AdRange> kept_runs(std::uint64_t n, const std::vector<AdRange>& ranges);

// The cut-advertisement merge: each kept run concatenated into a run file
// in `work_dir`, the runs joined by ffmpeg's concat demuxer into
// "{name}.mp4" there. Nothing with fewer than two runs, without ffmpeg, or
// on any failure (each logged with "[merge]"); the caller then concatenates
// the kept segments itself.
std::optional<MergedFile> merge_runs_to_mp4(const std::vector<std::filesystem::path>& files,
                                            const std::vector<AdRange>& ranges, const std::filesystem::path& work_dir,
                                            const std::string& name, const MediaTools& tools);

// Joins the video of `video` and the audio of `audio` into `output` (MP4),
// both stream copies: ffmpeg -i video -i audio -map 0:v -map 1:a -c copy.
// Errors: "ffmpeg not found — cannot merge/mux streams" (ToolMissing),
// "ffmpeg spawn: {}", "ffmpeg mux failed (code {}): {}"; no output file is
// then left.
Status mux_video_audio(const std::filesystem::path& video, const std::filesystem::path& audio,
                       const std::filesystem::path& output, const MediaTools& tools);

// Deletes each file, ignoring errors.
void cleanup_segments(const std::vector<std::filesystem::path>& files);

enum class VideoCodec { H264, Hevc };

// The codec of the first video stream named by the PMT of an MPEG-TS head.
std::optional<VideoCodec> ts_video_codec(std::span<const std::uint8_t> head);

// Whether the file's video is HEVC: from its TS head, else asked of
// ffprobe (the first line it prints that is not empty names the codec).
bool input_is_hevc(const std::filesystem::path& file, const MediaTools& tools);
// The same with the managed ffprobe.
bool input_is_hevc(const std::filesystem::path& file);

// Remuxes the TS file losslessly into the same path with extension ".mp4"
// and answers that path; nothing without ffmpeg or when ffmpeg fails (no
// MP4 is then left behind). The TS file is not touched.
std::optional<std::filesystem::path> try_remux_to_mp4(const std::filesystem::path& ts, const MediaTools& tools);
// The same with the managed tools (a download that ended as TS, remuxed
// once ffmpeg has been installed).
std::optional<std::filesystem::path> try_remux_to_mp4(const std::filesystem::path& ts);

// try_remux_to_mp4 that says why it failed: "ffmpeg not found"
// (ToolMissing), "ffmpeg spawn: {}", "ffmpeg remux failed (code {}): {}"
// (the last lines ffmpeg wrote to standard error).
Result<std::filesystem::path> remux_to_mp4(const std::filesystem::path& ts, const MediaTools& tools);

// True when the file begins as an MPEG-TS stream (sync bytes 188 bytes
// apart): a byte concatenation of such segments plays as it is.
bool is_mpeg_ts(const std::filesystem::path& file);

}  // namespace mivo::m3u8
