// mivo-merge-bench COUNT DIR
//
// Writes COUNT segment files of 20 MPEG-TS packets each into DIR/segments
// and times the merge steps of a download with an advertisement every tenth
// segment cut out: the filtered byte concatenation, and the kept-run merge
// (every run file built; the ffmpeg join is stood in for by /bin/true, so
// only the engine's own work is timed). Prints one JSON line:
// {"segments", "runs", "concat_filtered_seconds", "merge_runs_seconds"}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mivo/m3u8_merge.hpp"

namespace fs = std::filesystem;
using namespace mivo::m3u8;

namespace {

constexpr std::size_t kPacketsPerSegment = 20;

template <typename F>
double timed(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: mivo-merge-bench COUNT DIR\n");
    return 2;
  }
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  const fs::path dir = argv[2];
  fs::create_directories(dir / "segments");
  std::string packet(188, '\xff');
  packet[0] = 0x47;
  std::string body;
  for (std::size_t i = 0; i < kPacketsPerSegment; ++i) body += packet;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(dir / "segments" / fmt::format("{:06}.ts", i));
    std::ofstream(files.back(), std::ios::binary) << body;
  }
  std::vector<AdRange> ranges;
  for (std::uint64_t i = 9; i < count; i += 10) ranges.push_back({i, i + 1});

  bool ok = true;
  const double concat = timed([&] { ok = ok && concat_segments_filtered(files, ranges, dir / "cut.ts").has_value(); });
  MediaTools tools;
  tools.ffmpeg = "/bin/true";
  const double merge = timed([&] { ok = ok && merge_runs_to_mp4(files, ranges, dir, "clip", tools).has_value(); });
  if (!ok) {
    fmt::print(stderr, "merge failed\n");
    return 1;
  }
  fmt::print("{{\"segments\":{},\"runs\":{},\"concat_filtered_seconds\":{:.4f},\"merge_runs_seconds\":{:.4f}}}\n",
             count, kept_runs(count, ranges).size(), concat, merge);
  return 0;
}
