// mivo-direct-fetch URL OUTFILE [--limit-mb N]
//
// Downloads one URL through download_to_file_cancellable without a core
// (so an existing partial file is resumed without asking) and prints one
// JSON line: {"seconds", "bytes", "cpu_seconds", "peak_rss_kb", "path"}.
// With --limit-mb N the download keeps to a speed limit of N MB/s, as the setting
// bandwidthLimit sets it, and the line also gives "limit_bytes_per_second",
// "max_window_bytes" (the most bytes in any one-second window) and
// "max_window_bytes_after_first" (the same for windows that start after the
// first second, past the limiter's initial full bucket). On failure it prints
// the error text to standard error and exits with 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "mivo/direct_download.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/rate_limiter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// The most bytes moved in any window of one second, from samples of
// (seconds since start, bytes so far); only windows starting at `from` on.
std::uint64_t max_window(const std::vector<std::pair<double, std::uint64_t>>& samples, double from) {
  std::uint64_t best = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].first < from) continue;
    j = std::max(j, i);
    while (j + 1 < samples.size() && samples[j + 1].first <= samples[i].first + 1.0) ++j;
    best = std::max(best, samples[j].second - samples[i].second);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--limit-mb")) {
    std::fputs("usage: mivo-direct-fetch URL OUTFILE [--limit-mb N]\n", stderr);
    return 2;
  }
  const std::uint64_t limit = argc == 5 ? std::strtoull(argv[4], nullptr, 10) * 1'000'000ULL : 0;

  // Progress samples: one each 50 ms, bytes from the fraction and the size.
  std::mutex mutex;
  std::vector<std::pair<double, double>> fractions;
  const auto start = Clock::now();
  mivo::DirectDownload request;
  request.url = argv[1];
  request.output = argv[2];
  request.task_id = "bench";
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.interval_ms = 50;
  request.delta = 0;
  if (limit > 0) request.speed_limit = mivo::make_speed_limit(limit);
  if (limit > 0) {
    request.events = [&](mivo::Event e) {
      if (const auto* p = std::get_if<mivo::event::Progress>(&e)) {
        std::lock_guard lock(mutex);
        fractions.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), p->progress);
      }
    };
  }
  const mivo::DownloadOutcome outcome = mivo::download_to_file_cancellable(request);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  if (const auto* failed = std::get_if<mivo::download::Failed>(&outcome)) {
    std::fprintf(stderr, "%s\n", failed->report.message.c_str());
    return 1;
  }
  if (std::holds_alternative<mivo::download::Cancelled>(outcome)) {
    std::fputs("cancelled\n", stderr);
    return 1;
  }
  const std::uint64_t bytes = std::get<mivo::download::Done>(outcome).bytes;

  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double cpu = seconds_of(self.ru_utime) + seconds_of(self.ru_stime);
  std::string line = fmt::format(R"({{"seconds":{:.3f},"bytes":{},"cpu_seconds":{:.3f},"peak_rss_kb":{},"path":{})",
                                 seconds, bytes, cpu, self.ru_maxrss, mivo::json::write(std::string(argv[2])));
  if (limit > 0) {
    std::vector<std::pair<double, std::uint64_t>> samples{{0.0, 0}};
    for (const auto& [t, f] : fractions) {
      samples.emplace_back(t, static_cast<std::uint64_t>(std::min(f, 1.0) * static_cast<double>(bytes)));
    }
    line += fmt::format(R"(,"limit_bytes_per_second":{},"max_window_bytes":{},"max_window_bytes_after_first":{})",
                        limit, max_window(samples, 0.0), max_window(samples, 1.0));
  }
  std::puts((line + "}").c_str());
  return 0;
}
