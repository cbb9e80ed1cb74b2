// A browser request for a page goes through the real yt-dlp: Debian's
// yt_dlp in the managed runtime resolves a local page on 127.0.0.1 whose
// <video> is a local MP4, and the task ends with that file and its history
// row.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "mivo/core.hpp"
#include "mivo/process.hpp"
#include "mivo/ws.hpp"
#include "mivo/ws_request.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/sandbox.hpp"
#include "mivo_test/video_page.hpp"
#include "runtime_fixture.hpp"
#include "ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BrowserRequestYtdlp, a_page_request_ends_with_the_file_yt_dlp_fetched_and_its_history_row) {
  mivo_test::Sandbox sandbox;
  mivo_test::CoreSession session{sandbox};  // names the sandbox's application-data folder
  const fs::path app_data = sandbox.path() / "appdata";
  mivo_python_test::lay_out_runtime(app_data, "app.corvalent.mivo", true);

  mivo_test::HttpServer http;
  const mivo_test::VideoPage video = mivo_test::serve_video_page(http, sandbox.path() / "www");
  const std::string page = video.url;

  auto settings = session.core().get_settings();
  settings.auto_accept_plugin_request = true;
  ASSERT_TRUE(session.core().update_settings(settings));
  mivo::ws::ServerOptions options;
  options.ports = {0, 0};
  options.requests.hls.find_tool = [](std::string_view tool) { return mivo::find_on_path(tool); };
  auto handle = mivo::ws::start_ws_server(session.core(), {"0.1.0", "dev-device", std::nullopt}, options);
  ASSERT_TRUE(handle) << handle.error();
  auto client = mivo_test::WsClient::connect((*handle)->port(), mivo::ws::packaged_extension_origin());
  ASSERT_TRUE(client);

  // What the extension sends for the yt-dlp plugin: the page is what yt-dlp resolves.
  json request = {{"type", "request"},
                  {"id", "page-job"},
                  {"pluginId", std::string(mivo::ws::kYtdlpPluginId)},
                  {"data",
                   {{"request", {{"url", http.url("/www/clip.mp4")}, {"requestHeaders", json::array()}}},
                    {"tab", {{"url", page}, {"title", "Clip Page"}}}}}};
  client->send(request.dump());
  ASSERT_TRUE(client->wait_message("ack", std::string("page-job")));
  auto received = client->wait_message("taskReceived", std::string("page-job"), 60s);
  ASSERT_TRUE(received) << json(client->texts()).dump();
  const std::string task_id = (*received)["taskId"];
  auto done = session.wait_for("TaskCompleted", task_id, 120s);
  ASSERT_TRUE(done) << json(session.events_of("TaskFailed")).dump();

  // The page itself went to yt-dlp, which found its video there.
  EXPECT_FALSE(http.requests("/www/page.html").empty());
  ASSERT_TRUE(session.settle());
  auto rows = session.rows("SELECT task_id, path FROM history", 2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], task_id);
  const fs::path file = rows[0][1];
  EXPECT_EQ(file.parent_path(), fs::path(session.core().effective_download_dir()));
  EXPECT_EQ(read_file(file), read_file(video.clip));
}

}  // namespace
