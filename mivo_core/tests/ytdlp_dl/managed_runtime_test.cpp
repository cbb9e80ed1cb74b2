// The whole road as a user's download takes it: the page resolved by the
// real yt-dlp inside the managed runtime (laid out from the build's
// resources into a sandboxed application-data folder), then fetched,
// muxed and checked with ffprobe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "media_fixture.hpp"
#include "mivo/python_bridge.hpp"
#include "mivo/ytdlp_download.hpp"
#include "runtime_fixture.hpp"

namespace {

using namespace ytdlp_test;

TEST(YtdlpManagedRuntime, pages_resolved_in_the_managed_runtime_become_playable_files) {
  mivo_test::Sandbox box;
  const fs::path app_data = box.path() / "appdata";
  ::setenv("MIVO_APP_DATA_DIR", app_data.c_str(), 1);
  const std::string bundle = "app.test.ytdlp";
  mivo_python_test::lay_out_runtime(app_data, bundle, true);
  mivo_test::HttpServer server;
  server.serve_dir("/m/", media().dir);

  mivo::YtdlpEnvironment env;
  env.find_tool = system_tool;
  auto fetch = [&](const std::string& url, const fs::path& out) {
    mivo::YtdlpRequest request;
    request.url = url;
    request.output_dir = out;
    request.bundle_id = bundle;
    request.headers = {{"X-From", "mivo-test"}};
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    request.retry_count = 1;
    return mivo::download_ytdlp(request, env);
  };

  auto dash = fetch(server.url("/m/dash/manifest.mpd"), box.path() / "dash");
  ASSERT_TRUE(dash.has_value()) << dash.error();
  auto p = probe(dash->path);
  EXPECT_EQ(stream_types(p), (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(duration_of(p), 3.0, 0.3);
  // The resolver's own request carried the caller's header.
  auto manifest = server.requests("/m/dash/manifest.mpd");
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(manifest[0].header("X-From"), "mivo-test");

  auto page = fetch(server.url("/m/page.html"), box.path() / "page");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_TRUE(read_bytes(page->path) == read_bytes(media().clip));
}

// The command line of every process whose command line holds `needle`.
std::vector<std::string> command_lines_with(const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A page URL's query is often its signature: neither the resolver child's
// command line (which every local user can read) nor the log shows it,
// and the download works as before.
TEST(YtdlpManagedRuntime, the_page_urls_query_stays_out_of_the_process_list_and_the_log) {
  mivo_test::Sandbox box;
  const fs::path app_data = box.path() / "appdata";
  ::setenv("MIVO_APP_DATA_DIR", app_data.c_str(), 1);
  const std::string bundle = "app.test.ytdlp-query";
  mivo_python_test::lay_out_runtime(app_data, bundle, true);
  const std::string wrapper = mivo::PythonEnv::from_app_support(bundle)->wrapper_path.string();
  mivo_test::HttpServer server;
  server.serve_dir("/m/", media().dir);
  // While the page is asked for, the resolver is running: its command line
  // is read then.
  std::mutex mutex;
  std::vector<std::string> seen;
  server.on("/m/page.html", [&](const mivo_test::HttpRequest&) {
    auto lines = command_lines_with(wrapper);
    std::lock_guard lock(mutex);
    seen.insert(seen.end(), lines.begin(), lines.end());
    return mivo_test::HttpReply{.file = media().dir / "page.html"};
  });

  mivo::YtdlpEnvironment env;
  env.find_tool = system_tool;
  const std::string query = "sig=c2lnbmVk-7f3a&expires=1999999999";
  testing::internal::CaptureStderr();
  mivo::YtdlpRequest request;
  request.url = server.url("/m/page.html?" + query);
  request.output_dir = box.path() / "page";
  request.bundle_id = bundle;
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.retry_count = 1;
  auto page = mivo::download_ytdlp(request, env);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(page.has_value()) << page.error() << "\n" << log;
  EXPECT_TRUE(read_bytes(page->path) == read_bytes(media().clip));
  ASSERT_EQ(server.requests("/m/page.html").at(0).query, query);

  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty()) << "the resolver was not seen running";
  for (const std::string& line : seen) EXPECT_EQ(line.find("sig="), std::string::npos) << line;
  const std::size_t step = log.find("step 1: resolving ");
  ASSERT_NE(step, std::string::npos) << log;
  EXPECT_EQ(log.substr(step, log.find('\n', step) - step),
            "step 1: resolving " + server.url("/m/page.html") + " via bridge (bundle=" + bundle + ")");
}

}  // namespace
