// mivo-hls-fetch URL OUTDIR NAME [--segments N] [--limit-mb N] [--phases 1]
//
// Downloads one HLS stream through download_m3u8 (no preview, no
// advertisement hooks; ffmpeg and ffprobe from the managed tool folder, else
// from PATH; with --limit-mb N under a speed limit of N MB/s, as the setting
// bandwidthLimit sets it) and prints one JSON
// line: {"seconds", "bytes", "cpu_seconds", "peak_rss_kb", "path"}. With
// --phases 1 the line also holds "phases": the seconds from the start at
// which the segment download began ("downloading"), its last segment was on
// disk ("segments_done") and the merge began ("merging"), from the progress
// calls. On failure it prints the error to standard error and exits with 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

using Clock = std::chrono::steady_clock;

// The first moment of each phase, in nanoseconds from `started` (0: not yet).
struct PhaseTimes {
  Clock::time_point started;
  std::atomic<std::int64_t> downloading{0};
  std::atomic<std::int64_t> segments_done{0};
  std::atomic<std::int64_t> merging{0};

  void mark(std::atomic<std::int64_t>& phase) {
    std::int64_t none = 0;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    phase.compare_exchange_strong(none, std::max<std::int64_t>(now, 1));
  }
  static double seconds(const std::atomic<std::int64_t>& phase) { return static_cast<double>(phase.load()) / 1e9; }
};

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

int usage() {
  std::fputs("usage: mivo-hls-fetch URL OUTDIR NAME [--segments N] [--limit-mb N] [--phases 1]\n", stderr);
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
  bool phases = false;
  for (int i = 4; i < argc; i += 2) {
    const std::string_view option = argv[i];
    const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--segments") {
      request.segment_concurrency = static_cast<unsigned>(value);
    } else if (option == "--limit-mb") {
      request.speed_limit = mivo::make_speed_limit(value * 1'000'000ULL);
    } else if (option == "--phases") {
      phases = value != 0;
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
  auto times = std::make_shared<PhaseTimes>();
  if (phases) {
    request.progress = [times](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t) {
      if (phase == "downloading") {
        times->mark(times->downloading);
        if (total > 0 && done >= total) times->mark(times->segments_done);
      } else if (phase == "merging") {
        times->mark(times->merging);
      }
    };
  }
  const auto started = Clock::now();
  times->started = started;
  auto outcome = mivo::m3u8::download_m3u8(request, env);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!outcome) {
    fmt::print(stderr, "{}\n", outcome.error().text);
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
  std::string phase_times;
  if (phases) {
    phase_times = fmt::format(",\"phases\":{{\"downloading\":{:.3f},\"segments_done\":{:.3f},\"merging\":{:.3f}}}",
                              PhaseTimes::seconds(times->downloading), PhaseTimes::seconds(times->segments_done),
                              PhaseTimes::seconds(times->merging));
  }
  fmt::print("{{\"seconds\":{:.3f},\"bytes\":{},\"cpu_seconds\":{:.3f},\"peak_rss_kb\":{},\"path\":{}{}}}\n", seconds,
             outcome->bytes, cpu, self.ru_maxrss, path, phase_times);
  return 0;
}
