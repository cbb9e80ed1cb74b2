/*
 * Combines a video file, an optional separate audio file and subtitle files into one output by
 * running ffmpeg. The argument list is built first, aimed at a hidden temporary file beside the
 * output, which is renamed into place only after ffmpeg succeeds. On failure the temporary file is
 * removed and ffmpeg's report is cut down to a short reason. Subtitles can also be copied next to
 * the output as separate files.
 */
#include "mivo/ffmpeg_mux.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "mivo/app_binary.hpp"
#include "mivo/file_names.hpp"
#include "mivo/m3u8_merge.hpp"
#include "mivo/process.hpp"
#include "mivo/text.hpp"
#include "mivo/ytdlp_select.hpp"

namespace mivo {
namespace {

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::optional<std::filesystem::path> lookup(const m3u8::ToolLookup& find_tool, std::string_view name) {
  // A given lookup replaces the bundle search entirely: if it finds nothing, there is no second
  // attempt.
  if (find_tool) return find_tool(name);
  return find_app_binary(kAppBundleId, name);
}

// Where ffmpeg writes before the result is renamed into place: beside the
// output (the same file system), hidden, with the output's extension so
// that ffmpeg picks the same container.
std::filesystem::path mux_temp_path(const std::filesystem::path& output) {
  std::filesystem::path temp = output;
  // For example "clip.mp4" becomes ".clip.mp4.part.mp4".
  temp.replace_filename("." + output.filename().native() + ".part" + output.extension().native());
  return temp;
}

void remove_quietly(const std::filesystem::path& path) {
  // Errors are dropped because the callers are already reporting another failure, and the file may
  // never have been created.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The parts of ffmpeg's report that describe the run rather than its fault.
bool is_run_description(std::string_view line) {
  for (std::string_view start : {"ffmpeg version", "Input #", "Output #", "Stream mapping:", "Press [q]",
                                 "frame=", "size=", "video:", "Guessed Channel Layout"}) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

// The sidecar name of one track.
std::string sidecar_name(const std::string& base_name, const ytdlp::SubtitleTrack& track) {
  std::string lang = sanitize_filename(track.lang_code, kNamePieceBytes);
  // Track "en", automatic, with extension "vtt" and base name "clip" gives "clip.en.auto.vtt". The
  // base name is used as it comes.
  if (track.is_auto) lang += ".auto";
  return fmt::format("{}.{}.{}", base_name, lang, sanitize_filename(track.ext, kNamePieceBytes));
}

}  // namespace

// Returns at most three lines, joined by "; ". If each line merely describes the run, the last
// non-blank one is returned instead; a blank report gives an empty string.
std::string ffmpeg_failure_reason(std::string_view report) {
  constexpr std::size_t kKept = 3;  // the fault is told last; earlier lines are mostly warnings
  std::vector<std::string_view> reasons;
  std::string_view last_line;
  for (std::string_view line : split(report, '\n')) {
    // ffmpeg redraws its progress with carriage returns inside one line, so only the text after
    // the last one counts: "frame=1\rframe=2" is read as "frame=2".
    if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);  // progress lines
    const std::string_view said = trim_unicode(line);
    if (said.empty()) continue;
    last_line = said;
    // Indented lines belong to the banner or to a stream's description.
    if (line.front() == ' ' || line.front() == '\t' || is_run_description(line)) continue;
    reasons.push_back(said);
  }
  if (reasons.empty()) return std::string(last_line);
  // With five reasons the first two are erased and the last three stay.
  if (reasons.size() > kKept) reasons.erase(reasons.begin(), reasons.end() - kKept);
  return fmt::format("{}", fmt::join(reasons, "; "));
}

std::vector<std::string> mux_arguments(const std::filesystem::path& video,
                                       const std::optional<std::filesystem::path>& audio,
                                       const FetchedSubtitles& subtitles, const std::filesystem::path& output,
                                       bool hevc) {
  // Input order fixes the numbers that -map uses below: video is 0, audio 1 if present, then the
  // subtitles. Moving an -i means renumbering the maps.
  std::vector<std::string> args = {"-i", path_text(video)};
  if (audio) args.insert(args.end(), {"-i", path_text(*audio)});
  for (const auto& [path, track] : subtitles) args.insert(args.end(), {"-i", path_text(path)});
  if (audio) {
    // With separate audio just one video and one audio stream are taken, so sound inside the video
    // file is left out. Without it, "-map 0" below keeps all streams of the single file.
    args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0"});
  } else {
    args.insert(args.end(), {"-map", "0"});
  }
  // With audio, two subtitle files are inputs 2 and 3; without it, 1 and 2.
  const std::size_t first_sub = audio ? 2 : 1;
  for (std::size_t i = 0; i < subtitles.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i + first_sub)});
  args.insert(args.end(), {"-c", "copy"});
  // Apple's players expect HEVC in MP4 under the tag hvc1 and may refuse the stream under hev1.
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  if (!subtitles.empty()) {
    // Has to come after "-c copy": ffmpeg applies the last matching option, so this converts the
    // subtitles while video and audio are still copied.
    args.insert(args.end(), {"-c:s", "mov_text"});
    for (std::size_t i = 0; i < subtitles.size(); ++i) {
      const auto& track = subtitles[i].second;
      std::string title = ytdlp::subtitle_title(track);
      // This index counts the output's subtitle streams from 0, unlike the input numbers given to
      // -map.
      std::string stream = fmt::format("-metadata:s:s:{}", i);
      args.insert(args.end(), {stream, "language=" + ytdlp::iso639_2(track.lang_code), stream, "title=" + title, stream,
                               "handler_name=" + title});
    }
  }
  // faststart moves the index to the front so that playback can begin before the whole file is
  // loaded. -y lets ffmpeg overwrite a leftover temporary file instead of asking.
  args.insert(args.end(), {"-movflags", "+faststart", "-y", path_text(output)});
  return args;
}

Status ffmpeg_mux(const std::filesystem::path& video, const std::optional<std::filesystem::path>& audio,
                  const FetchedSubtitles& subtitles, const std::filesystem::path& output,
                  const m3u8::ToolLookup& find_tool) {
  auto ffmpeg = lookup(find_tool, "ffmpeg");
  if (!ffmpeg) return fail(Failure(FailureKind::ToolMissing, "ffmpeg not found — cannot merge/mux streams"));
  // Only ffmpeg is required; a missing ffprobe is passed on as an empty optional.
  m3u8::MediaTools tools{ffmpeg, lookup(find_tool, "ffprobe")};
  bool hevc = m3u8::input_is_hevc(video, tools);
  // A failed mux must neither leave a half-written file at the output nor
  // destroy a file there that the user agreed to replace.
  const std::filesystem::path temp = mux_temp_path(output);
  std::string audio_text = audio ? fmt::format("Some(\"{}\")", path_text(*audio)) : "None";
  std::fprintf(stderr, "[ytdlp_dl] ffmpeg mux: video=\"%s\" audio=%s subs=%zu -> \"%s\"\n", path_text(video).c_str(),
               audio_text.c_str(), subtitles.size(), path_text(output).c_str());
  auto run = run_process({.program = *ffmpeg,
                          .args = mux_arguments(video, audio, subtitles, temp, hevc),
                          .out = ChildOutput::Discard,
                          .err = ChildOutput::Capture});
  if (!run) {
    remove_quietly(temp);
    return fail("ffmpeg spawn: " + run.error());
  }
  if (run->exit.success()) {
    std::error_code ec;
    // Replaces an existing output in one step; if it fails, the old file is still there.
    std::filesystem::rename(temp, output, ec);
    if (ec) {
      remove_quietly(temp);
      return fail("move to downloads: " + ec.message());
    }
    std::fprintf(stderr, "[ytdlp_dl] ffmpeg mux OK: \"%s\"\n", path_text(output).c_str());
    return {};
  }
  remove_quietly(temp);
  // A process ended by a signal has no exit code of its own, hence "None".
  std::string code = run->exit.signaled ? "None" : fmt::format("Some({})", run->exit.code);
  std::string err = utf8_lossy(run->err);
  std::fprintf(stderr, "[ytdlp_dl] ffmpeg failed: code=%s stderr=%s\n", code.c_str(), err.c_str());
  return fail(fmt::format("ffmpeg mux failed (code {}): {}", code, ffmpeg_failure_reason(err)));
}

// Copies each track independently: a failure is logged and the next track is tried, and the caller
// is not told. An existing file of the same name is replaced.
void write_sidecar_subs(const std::filesystem::path& output_dir, const std::string& base_name,
                        const FetchedSubtitles& subtitles) {
  for (const auto& [path, track] : subtitles) {
    std::error_code ec;
    std::filesystem::copy_file(path, output_dir / sidecar_name(base_name, track),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "[ytdlp_dl] sidecar subtitle copy failed (%s): %s\n", track.lang_code.c_str(),
                   ec.message().c_str());
    }
  }
}

}  // namespace mivo
