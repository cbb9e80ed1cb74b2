// The last step of a yt-dlp download: the fetched video, audio and
// subtitle files copied by ffmpeg, without re-encoding, into one MP4 with
// text subtitle streams tagged by language and title; or, when the single
// stream is moved into place instead, the subtitle files copied beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/m3u8.hpp"
#include "mivo/result.hpp"
#include "mivo/ytdlp_media.hpp"

namespace mivo {

using FetchedSubtitles = std::vector<std::pair<std::filesystem::path, ytdlp::SubtitleTrack>>;

// ffmpeg's arguments (after the program) for the mux: inputs, maps, stream
// copy, "-tag:v hvc1" for HEVC, mov_text subtitles with their ISO 639-2
// language, title and handler name, faststart, "-y" and the output.
std::vector<std::string> mux_arguments(const std::filesystem::path& video,
                                       const std::optional<std::filesystem::path>& audio,
                                       const FetchedSubtitles& subtitles, const std::filesystem::path& output,
                                       bool hevc);

// Runs the mux. `find_tool` finds "ffmpeg" and "ffprobe" (empty: the
// managed tools of "app.corvalent.mivo"). Errors: "ffmpeg not found —
// cannot merge/mux streams", "ffmpeg spawn: {}", "ffmpeg mux failed (code
// {}): {}" with ffmpeg's reason (ffmpeg_failure_reason), "move to
// downloads: {}". ffmpeg writes a hidden temporary file beside `output`,
// renamed over it only after success: a failure leaves `output` as it was.
Status ffmpeg_mux(const std::filesystem::path& video, const std::optional<std::filesystem::path>& audio,
                  const FetchedSubtitles& subtitles, const std::filesystem::path& output,
                  const m3u8::ToolLookup& find_tool = {});

// The lines of ffmpeg's standard error that tell why it failed, without its
// banner and the description of its inputs and outputs: at most the last
// three, joined by "; " (the last line of the report when none is left).
std::string ffmpeg_failure_reason(std::string_view report);

// "{base}.{lang}[.auto].{ext}" beside the output for each subtitle; a copy
// that fails is logged and skipped.
void write_sidecar_subs(const std::filesystem::path& output_dir, const std::string& base_name,
                        const FetchedSubtitles& subtitles);

}  // namespace mivo
