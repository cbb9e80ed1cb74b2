// Media made once per test binary with the real ffmpeg, served from
// 127.0.0.1: a 3 s H.264/AAC clip, its video and audio as separate files,
// an ffmpeg-made DASH manifest of it (video and audio apart), a page with a
// plain <video src>, a WebVTT subtitle, an HLS stream with that subtitle as
// a WebVTT rendition ("hls_sub/master.m3u8") and a 12 MiB file for the
// range loop.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/python_bridge.hpp"
#include "mivo/process.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace ytdlp_test {

namespace fs = std::filesystem;

inline constexpr const char* kVtt =
    "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHello there\n\n00:00:01.500 --> 00:00:02.900\nGeneral Kenobi\n";

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `n` random bytes, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// A file of `bytes` at `path`; answers the path.
inline fs::path write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

inline void run_ok(const std::vector<std::string>& argv) {
  auto r = mivo_test::run_command(argv);
  ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.err;
}

struct Media {
  mivo_test::Sandbox box;
  fs::path dir;
  fs::path clip, video, audio, vtt, big;

  Media() : dir(box.path() / "site") {
    fs::create_directories(dir / "dash");
    clip = dir / "clip.mp4";
    video = dir / "video.mp4";
    audio = dir / "audio.m4a";
    vtt = dir / "en.vtt";
    big = dir / "big.bin";
    run_ok({"ffmpeg",   "-loglevel", "error",      "-y",
            "-f",       "lavfi",     "-i",         "testsrc=size=320x240:rate=25",
            "-f",       "lavfi",     "-i",         "sine=frequency=440",
            "-t",       "3",         "-c:v",       "libx264",
            "-pix_fmt", "yuv420p",   "-g",         "25",
            "-c:a",     "aac",       clip.string()});
    run_ok({"ffmpeg", "-loglevel", "error", "-y", "-i", clip.string(), "-map", "0:v", "-c", "copy", video.string()});
    run_ok({"ffmpeg", "-loglevel", "error", "-y", "-i", clip.string(), "-map", "0:a", "-c", "copy", audio.string()});
    run_ok({"ffmpeg", "-loglevel", "error", "-y", "-i", clip.string(), "-map", "0:v", "-map", "0:a", "-c", "copy", "-f",
            "dash", "-seg_duration", "1", "-adaptation_sets", "id=0,streams=v id=1,streams=a",
            (dir / "dash" / "manifest.mpd").string()});
    for (auto [src, name] : {std::pair{video, "hls_v"}, std::pair{audio, "hls_a"}}) {
      fs::create_directories(dir / name);
      run_ok({"ffmpeg", "-loglevel", "error", "-y", "-i", src.string(), "-c", "copy", "-f", "hls", "-hls_time", "1",
              "-hls_playlist_type", "vod", (dir / name / "index.m3u8").string()});
    }
    std::ofstream(vtt) << kVtt;
    // An HLS stream whose subtitles are a WebVTT rendition of its own.
    fs::create_directories(dir / "hls_sub");
    run_ok({"ffmpeg",
            "-loglevel",
            "error",
            "-y",
            "-i",
            clip.string(),
            "-i",
            vtt.string(),
            "-map",
            "0:v",
            "-map",
            "0:a",
            "-map",
            "1:s",
            "-c:v",
            "copy",
            "-c:a",
            "copy",
            "-c:s",
            "webvtt",
            "-f",
            "hls",
            "-hls_time",
            "1",
            "-hls_playlist_type",
            "vod",
            "-master_pl_name",
            "master.m3u8",
            "-var_stream_map",
            "v:0,a:0,s:0,sgroup:subs,language:en",
            (dir / "hls_sub" / "stream_%v.m3u8").string()});
    std::ofstream(dir / "page.html")
        << "<html><head><title>Clip page</title></head><body><video src=\"clip.mp4\"></video></body></html>";
    write_bytes(big, random_bytes(12 * 1024 * 1024 + 12345, 7));
  }
};

// One set of media for the whole test process, removed with its sandbox when
// the process ends (ctest runs every case as a process of its own).
inline Media& media() {
  static Media m;
  return m;
}

// ffprobe's view of a file: codec_type and codec_name per stream, tags, duration.
inline nlohmann::json probe(const fs::path& file) {
  auto r =
      mivo_test::run_command({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
  if (!r.ok()) return nlohmann::json::object();
  return nlohmann::json::parse(r.out, nullptr, false);
}

inline std::vector<std::string> stream_types(const nlohmann::json& probed) {
  std::vector<std::string> out;
  for (const auto& s : probed.value("streams", nlohmann::json::array())) out.push_back(s.value("codec_type", ""));
  return out;
}

// The text of every cue of a file's first subtitle stream, in order, as
// ffmpeg reads them back.
inline std::vector<std::string> subtitle_cues(const fs::path& file) {
  auto r = mivo_test::run_command({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:s:0", "-f", "webvtt", "-"});
  std::vector<std::string> cues;
  if (!r.ok()) return cues;
  std::istringstream in(r.out);
  std::string line;
  bool text_next = false;
  while (std::getline(in, line)) {
    if (text_next && !line.empty()) cues.push_back(line);
    text_next = line.find("-->") != std::string::npos;
  }
  return cues;
}

inline double duration_of(const nlohmann::json& probed) { return std::stod(probed["format"].value("duration", "0")); }

// Media tools of the machine for the code under test.
inline std::optional<fs::path> system_tool(std::string_view name) { return mivo_test::find_on_path(name); }

// A resolver that answers fixed text: the canned wrapper.
class CannedBridge final : public mivo::PythonBridge {
 public:
  explicit CannedBridge(std::string text) : text_(std::move(text)) {}
  mivo::PyResult<std::string> resolve_job(std::string_view) const override { return text_; }
  mivo::PyResult<std::string> resolve_job_with_headers(std::string_view, const mivo::PyHeaders&) const override {
    return text_;
  }
  mivo::PyResult<mivo::CommandOutput> execute_cmd(std::string_view, const std::vector<std::string>&) const override {
    return mivo::fail(mivo::PyError::bridge("execute_cmd not implemented"));
  }
  mivo::PyResult<std::string> execute_script(std::string_view) const override {
    return mivo::fail(mivo::PyError::bridge("execute_script not implemented"));
  }
  mivo::PyResult<std::string> resolve_yt(std::string_view) const override { return text_; }

 private:
  std::string text_;
};

// The real yt-dlp of the machine (Debian's interpreter has the module):
// "/usr/bin/python3 -m yt_dlp -J URL", headers passed as --add-header.
class DebianYtdlpBridge final : public mivo::PythonBridge {
 public:
  mivo::PyResult<std::string> resolve_job(std::string_view url) const override {
    return resolve_job_with_headers(url, {});
  }
  mivo::PyResult<std::string> resolve_job_with_headers(std::string_view url,
                                                       const mivo::PyHeaders& headers) const override {
    mivo::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {"-m", "yt_dlp", "-J", "--no-warnings"};
    for (const auto& [name, value] : headers) {
      spec.args.push_back("--add-header");
      spec.args.push_back(name + ":" + value);
    }
    spec.args.push_back("--");
    spec.args.emplace_back(url);
    spec.timeout = std::chrono::seconds(60);
    auto r = mivo::run_process(std::move(spec));
    if (!r) return mivo::fail(mivo::PyError::spawn(r.error()));
    if (!r->exit.success()) return mivo::fail(mivo::PyError::execution(r->exit.code, "stderr: " + r->err));
    return r->out;
  }
  mivo::PyResult<mivo::CommandOutput> execute_cmd(std::string_view, const std::vector<std::string>&) const override {
    return mivo::fail(mivo::PyError::bridge("execute_cmd not implemented"));
  }
  mivo::PyResult<std::string> execute_script(std::string_view) const override {
    return mivo::fail(mivo::PyError::bridge("execute_script not implemented"));
  }
  mivo::PyResult<std::string> resolve_yt(std::string_view url) const override { return resolve_job(url); }
};

}  // namespace ytdlp_test
