// mivo-ytdlp-fetch PAGE_URL OUTDIR [--limit-mb N]
//
// Runs download_ytdlp on one page the way the application does: the page
// resolved by yt-dlp inside the managed runtime, laid out first into a
// temporary application-data folder from the build's resources (with
// Debian's yt_dlp package as the installed yt-dlp), then every stream
// fetched and muxed by the pipeline (with --limit-mb N under a speed limit
// of N MB/s, as the setting bandwidthLimit sets it). Prints one JSON line
// {"seconds", "bytes", "peak_rss_kb", "path"}; on failure the error text on
// standard error and exit status 1. The runtime's layout is not timed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "mivo/json_writer.hpp"
#include "mivo/python_setup.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/ytdlp_download.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--limit-mb")) {
    std::fputs("usage: mivo-ytdlp-fetch PAGE_URL OUTDIR [--limit-mb N]\n", stderr);
    return 2;
  }
  const std::string bundle = "app.corvalent.mivo";
  char tmpl[] = "/tmp/mivo-ytdlp-fetch-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path app_data = tmpl;
  ::setenv("MIVO_APP_DATA_DIR", app_data.c_str(), 1);
  auto finish = [&](int code) {
    std::error_code ec;
    fs::remove_all(app_data, ec);
    return code;
  };

  auto setup = mivo::PythonSetup::create(bundle);
  if (!setup) {
    std::fprintf(stderr, "%s\n", setup.error().display().c_str());
    return finish(1);
  }
  if (auto laid = setup->initialize(MIVO_PY_RUNTIME_DIR); !laid) {
    std::fprintf(stderr, "%s\n", laid.error().display().c_str());
    return finish(1);
  }
  // Modification times are kept, so the package's byte-code caches stay
  // valid and yt-dlp is not compiled again on every run.
  const fs::path from = MIVO_DEBIAN_YTDLP_DIR;
  const fs::path to = setup->python_dir() / "lib/python3.11/site-packages/yt_dlp";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else {
      fs::create_directories(target.parent_path(), ec);
      if (!ec) fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::last_write_time(target, fs::last_write_time(it->path()), ec);
    }
  }
  if (ec) {
    std::fprintf(stderr, "install yt_dlp: %s\n", ec.message().c_str());
    return finish(1);
  }

  if (argc == 5) {
    mivo::update_global_limiter_static(mivo::make_rate_limiter(std::strtoull(argv[4], nullptr, 10) * 1'000'000ULL));
  }
  const auto start = std::chrono::steady_clock::now();
  mivo::YtdlpRequest request;
  request.url = argv[1];
  request.output_dir = argv[2];
  request.bundle_id = bundle;
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.retry_count = 3;
  auto result = mivo::download_ytdlp(request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text.c_str());
    return finish(1);
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  fmt::print("{{\"seconds\":{:.3f},\"bytes\":{},\"peak_rss_kb\":{},\"path\":{}}}\n", seconds, result->bytes,
             self.ru_maxrss, mivo::json::write(result->path.string()));
  return finish(0);
}
