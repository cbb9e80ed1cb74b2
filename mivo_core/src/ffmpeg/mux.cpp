#include <cstdio>

#include <fmt/format.h>

#include "mivo/app_binary.hpp"
#include "mivo/core.hpp"
#include "mivo/ffmpeg_mux.hpp"
#include "mivo/m3u8_merge.hpp"
#include "mivo/process.hpp"
#include "mivo/text.hpp"
#include "mivo/ytdlp_select.hpp"

namespace mivo {
namespace {

constexpr std::string_view kBundle = "app.corvalent.mivo";

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::optional<std::filesystem::path> lookup(const m3u8::ToolLookup& find_tool, std::string_view name) {
  if (find_tool) return find_tool(name);
  return find_app_binary(kBundle, name);
}

}  // namespace

std::vector<std::string> mux_arguments(const std::filesystem::path& video,
                                       const std::optional<std::filesystem::path>& audio,
                                       const FetchedSubtitles& subtitles, const std::filesystem::path& output,
                                       bool hevc) {
  std::vector<std::string> args = {"-i", path_text(video)};
  if (audio) {
    args.push_back("-i");
    args.push_back(path_text(*audio));
  }
  for (const auto& [path, track] : subtitles) {
    args.push_back("-i");
    args.push_back(path_text(path));
  }
  if (audio) {
    args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0"});
  } else {
    args.insert(args.end(), {"-map", "0"});
  }
  const std::size_t first_sub = audio ? 2 : 1;
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    args.push_back("-map");
    args.push_back(std::to_string(i + first_sub));
  }
  args.insert(args.end(), {"-c", "copy"});
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  if (!subtitles.empty()) {
    args.insert(args.end(), {"-c:s", "mov_text"});
    for (std::size_t i = 0; i < subtitles.size(); ++i) {
      const auto& track = subtitles[i].second;
      std::string title = ytdlp::subtitle_title(track);
      std::string stream = fmt::format("-metadata:s:s:{}", i);
      args.insert(args.end(), {stream, "language=" + ytdlp::iso639_2(track.lang_code), stream, "title=" + title,
                               stream, "handler_name=" + title});
    }
  }
  args.insert(args.end(), {"-movflags", "+faststart", "-y", path_text(output)});
  return args;
}

Status ffmpeg_mux(const std::filesystem::path& video, const std::optional<std::filesystem::path>& audio,
                  const FetchedSubtitles& subtitles, const std::filesystem::path& output,
                  const m3u8::ToolLookup& find_tool) {
  auto ffmpeg = lookup(find_tool, "ffmpeg");
  if (!ffmpeg) return fail("ffmpeg not found — cannot merge/mux streams");
  m3u8::MediaTools tools{ffmpeg, lookup(find_tool, "ffprobe")};
  bool hevc = m3u8::input_is_hevc(video, tools);
  ProcessSpec spec;
  spec.program = *ffmpeg;
  spec.args = mux_arguments(video, audio, subtitles, output, hevc);
  spec.out = ChildOutput::Discard;
  spec.err = ChildOutput::Capture;

  std::string audio_text = audio ? fmt::format("Some(\"{}\")", path_text(*audio)) : "None";
  std::fprintf(stderr, "[ytdlp_dl] ffmpeg mux: video=\"%s\" audio=%s subs=%zu -> \"%s\"\n", path_text(video).c_str(),
               audio_text.c_str(), subtitles.size(), path_text(output).c_str());
  auto run = run_process(std::move(spec));
  if (!run) return fail("ffmpeg spawn: " + run.error());
  if (run->exit.success()) {
    std::fprintf(stderr, "[ytdlp_dl] ffmpeg mux OK: \"%s\"\n", path_text(output).c_str());
    return {};
  }
  std::string code = run->exit.signaled ? "None" : fmt::format("Some({})", run->exit.code);
  std::string err = utf8_lossy(run->err);
  std::fprintf(stderr, "[ytdlp_dl] ffmpeg failed: code=%s stderr=%s\n", code.c_str(), err.c_str());
  return fail(fmt::format("ffmpeg mux failed (code {}): {}", code, err));
}

std::string sidecar_name(const std::string& base_name, const ytdlp::SubtitleTrack& track) {
  std::string lang = sanitize_filename(track.lang_code, kNamePieceBytes);
  if (track.is_auto) lang += ".auto";
  return fmt::format("{}.{}.{}", base_name, lang, sanitize_filename(track.ext, kNamePieceBytes));
}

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
