// A failed download through add_url_task, over a real core, the real yt-dlp
// of a laid-out runtime and servers on 127.0.0.1: what went wrong is decided
// where it happened, and its kind reaches TaskFailed, the task's view, its
// row in the store and the view the next start loads from that row.
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "mivo/sqlite.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/refused_port.hpp"
#include "mivo_test/small_file_system.hpp"
#include "runtime_fixture.hpp"

namespace mivo_plugin_test {
namespace {

using namespace std::chrono_literals;

class FailedDownloads : public CoreCommands {
 protected:
  void SetUp() override {
    CoreCommands::SetUp();
    mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  }

  // Adds `url`, saved into `folder` when one is given; its task id.
  std::string add(const std::string& url, const std::optional<fs::path>& folder = std::nullopt) {
    json args = {{"url", url}};
    if (folder) args["metaJson"] = json{{"output_dir", folder->string()}}.dump();
    return call("add_url_task", args);
  }

  // The TaskFailed of `id` once it has come (a resolution by yt-dlp takes
  // seconds on a loaded machine); null when none came.
  json failure_of(const std::string& id) {
    json found;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (found.is_null() && std::chrono::steady_clock::now() < until) {
      for (const auto& e : events_of("TaskFailed"))
        if (e.value("task_id", "") == id) found = e;
      if (found.is_null()) std::this_thread::sleep_for(50ms);
    }
    return found;
  }

  // The status and the error the store keeps in the task's row.
  std::pair<std::string, json> stored(const std::string& id) const {
    auto db = mivo::sqlite::Database::open((data_dir() / "mivo.db").string());
    if (!db) return {"<no database>", nullptr};
    auto row = db->prepare("SELECT status, error FROM tasks WHERE id = ?1");
    if (!row || !row->bind(1, id) || !row->step().value_or(false)) return {"<no row>", nullptr};
    auto error = row->optional_text(1);
    return {row->text(0).value_or(""), error && *error ? json::parse(**error) : json()};
  }

  // The task's view as the next start of the application loads it from
  // the store: a plugin of its own on the same database.
  json view_at_next_start(const std::string& id) {
    auto host = std::make_shared<FakeHost>();
    Plugin next = mivo::plugin::init();
    next.setup(host);
    ::testing::internal::CaptureStderr();
    Outcome started = next.dispatch("init_core", {{"args", init_args(data_dir())}});
    (void)::testing::internal::GetCapturedStderr();
    if (!started || !*started) return "<no start>";
    Outcome view = next.dispatch("get_task", {{"taskId", id}});
    return view && *view ? (**view).value() : json("<no view>");
  }

  // The failure of `id` as TaskFailed gave it: the same on the task's view,
  // in the store and on the view of the next start.
  json reported_everywhere(const std::string& id) {
    const json failed = failure_of(id);
    EXPECT_FALSE(failed.is_null()) << "no TaskFailed for " << id;
    if (failed.is_null()) return failed;
    const json report = failed.value("error", json());
    EXPECT_EQ(failed["code"], report["code"]);
    EXPECT_EQ(failed["message"], report["message"]);
    const json view = call("get_task", {{"taskId", id}});
    EXPECT_EQ(view["status"], "Failed");
    EXPECT_EQ(view["error"], report);
    EXPECT_TRUE(eventually([&] { return stored(id).second == report; })) << stored(id).second.dump();
    EXPECT_EQ(stored(id).first, "Failed");
    const json again = view_at_next_start(id);
    EXPECT_EQ(again["status"], "Failed") << again.dump();
    EXPECT_EQ(again["error"], report) << again.dump();
    return report;
  }

  mivo_test::HttpServer server_;
};

TEST_F(FailedDownloads, a_page_the_server_does_not_have_fails_with_its_status_404) {
  server_.on("/gone.html", {.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "<p>no page</p>"});
  const std::string id = add(server_.url("/gone.html"));
  const json report = reported_everywhere(id);
  EXPECT_EQ(report["domain"], "Http") << report.dump();
  EXPECT_EQ(report["kind"], "Status");
  EXPECT_EQ(report["http_status"], 404);
  EXPECT_EQ(report["code"], 20404);
  // The full text is yt-dlp's own.
  EXPECT_NE(report.value("message", "").find("HTTP Error 404"), std::string::npos) << report.dump();
}

TEST_F(FailedDownloads, a_port_that_refuses_the_connection_fails_as_one_that_cannot_be_reached) {
  mivo_test::RefusedPort refused;
  const std::string id = add(refused.url("/watch?v=1"));
  const json report = reported_everywhere(id);
  EXPECT_EQ(report["domain"], "Network") << report.dump();
  EXPECT_EQ(report["kind"], "CannotConnect");
  EXPECT_EQ(report["code"], 10001);
  EXPECT_FALSE(report.contains("http_status"));
}

TEST_F(FailedDownloads, a_file_standing_where_the_download_folder_should_be_fails_naming_that_folder) {
  server_.on("/v.mp4", {.headers = {{"Content-Type", "video/mp4"}}, .body = "media"});
  const fs::path folder = box_.path() / "Downloads";
  std::ofstream(folder) << "a file, not a folder";
  const std::string id = add(server_.url("/v.mp4"), folder);
  const json report = reported_everywhere(id);
  EXPECT_EQ(report["domain"], "Filesystem") << report.dump();
  EXPECT_EQ(report["kind"], "NotAFolder");
  EXPECT_EQ(report["path"], folder.string());
  // Nothing was asked of the server, nor written in the file's place.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::is_regular_file(folder));
}

TEST_F(FailedDownloads, a_download_folder_on_a_read_only_disk_fails_as_read_only_naming_it) {
  server_.on("/v.mp4", {.headers = {{"Content-Type", "video/mp4"}}, .body = "media"});
  mivo_test::SmallFileSystem disk(box_.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  const fs::path folder = disk.path() / "Downloads";
  fs::create_directories(folder);
  ASSERT_TRUE(disk.make_read_only()) << disk.why();
  for (const fs::path& where : {folder, disk.path() / "New"}) {
    const std::string id = add(server_.url("/v.mp4"), where);
    const json report = reported_everywhere(id);
    EXPECT_EQ(report["domain"], "Filesystem") << report.dump();
    EXPECT_EQ(report["kind"], "ReadOnly") << where;
    EXPECT_EQ(report["path"], where.string());
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace mivo_plugin_test
