// The whole road as a user's download takes it: the page resolved by the
// real yt-dlp inside the managed runtime (laid out from the build's
// resources into a sandboxed application-data folder), then fetched,
// muxed and checked with ffprobe.
#include <gtest/gtest.h>

#include <cstdlib>

#include "media_fixture.hpp"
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
    return mivo::download_ytdlp(url, out, bundle, {{"X-From", "mivo-test"}}, {}, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, false,
                                std::make_shared<std::atomic<bool>>(false), 1, env);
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

}  // namespace
