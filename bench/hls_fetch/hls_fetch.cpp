// mivo-hls-fetch URL OUTDIR NAME [--segments N] [--limit-mb N]
//
// Downloads one HLS stream through download_m3u8 (no preview, no
// advertisement hooks; ffmpeg and ffprobe from the managed tool folder, else
// from PATH; with --limit-mb N under a speed limit of N MB/s, as the setting
// bandwidthLimit sets it) and prints one JSON
// line: {"seconds", "bytes", "cpu_seconds", "peak_rss_kb", "path"}. On
// failure it prints the error to standard error and exits with 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include <fmt/format.h>

#include "mivo/app_binary.hpp"
#include "mivo/curl_session.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/process.hpp"
#include "mivo/rate_limiter.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

int usage() {
  std::fputs("usage: mivo-hls-fetch URL OUTDIR NAME [--segments N] [--limit-mb N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) return usage();
  mivo::m3u8::M3u8Request request;
  request.url = argv[1];
  request.output_dir = argv[2];
  request.name = argv[3];
  request.segment_concurrency = 8;
  for (int i = 4; i < argc; i += 2) {
    const std::string_view option = argv[i];
    const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--segments") {
      request.segment_concurrency = static_cast<unsigned>(value);
    } else if (option == "--limit-mb") {
      mivo::update_global_limiter_static(mivo::make_rate_limiter(value * 1'000'000ULL));
    } else {
      return usage();
    }
  }
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  mivo::m3u8::M3u8Environment env;
  env.find_tool = [](std::string_view tool) {
    if (auto managed = mivo::find_app_binary("app.corvalent.mivo", tool)) return managed;
    return mivo::find_on_path(tool);
  };

  // Set up at start-up, as the application does, not inside the download.
  mivo::curl_global_once();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = mivo::m3u8::download_m3u8(request, env);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!outcome) {
    fmt::print(stderr, "{}\n", outcome.error());
    return 1;
  }
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const double cpu = seconds_of(self.ru_utime) + seconds_of(self.ru_stime) + seconds_of(children.ru_utime) +
                     seconds_of(children.ru_stime);
  std::string path;
  mivo::json::append_string(path, outcome->path.string());
  fmt::print("{{\"seconds\":{:.3f},\"bytes\":{},\"cpu_seconds\":{:.3f},\"peak_rss_kb\":{},\"path\":{}}}\n", seconds,
             outcome->bytes, cpu, self.ru_maxrss, path);
  return 0;
}
