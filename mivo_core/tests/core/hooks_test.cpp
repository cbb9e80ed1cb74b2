/*
 * Exercises the callbacks Core builds for an HLS download and the table of preview servers it
 * keeps by task id. Ad ranges reported through the hooks land in the task's ad state, each
 * accepted change going out as a TaskAdState event, until the cut decision locks that state. The
 * server tests hand a running server to Core and judge whether it was kept or stopped by
 * connecting to its port. ffprobe has to be in place before the ad hooks are built, and set-up
 * events are drained so that the tests see only their own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core_fixture.hpp"

namespace core_test {
namespace {

using Events = std::vector<std::string>;
using Ranges = std::vector<mivo::AdRange>;

// Tells a running server from a stopped one by completing a TCP connection on loopback and closing
// it again; no request is sent.
bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Socket addresses hold the port and the address in network byte order. Port 4242 is 0x1092 and
  // has to lie in memory as the bytes 10 92, whatever the host's own order.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class HooksTest : public CoreTest {
 protected:
  // The real ffprobe, placed where the managed tools live.
  void install_ffprobe() {
    // Creating the folders tolerates ones that exist, but create_symlink throws if the link is
    // already there, so this can run once per sandbox.
    const fs::path bin = app_data() / "app.test.mivo" / "bin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
  }
  void add_hls_task(const std::string& id, const std::string& meta = R"({"name":"clip"})") {
    // Registering queues a TaskAdded event. It is drained right after, so a later queued_events()
    // starts with what the test itself caused.
    core().register_download_task({.id = id, .kind = "m3u8", .url = "https://v/a.m3u8", .meta_json = meta});
    (void)queued_events();
  }
  // With the real ffprobe in place: a started core, an HLS task "t1" and
  // its hooks, the look-up's line on standard error swallowed.
  mivo::m3u8::AdHooks started_task_hooks() {
    // The link must exist before build_m3u8_ad_hooks, which looks for ffprobe when it is called
    // and returns nothing without it.
    install_ffprobe();
    start();
    add_hls_task("t1");
    testing::internal::CaptureStderr();
    auto hooks = core().build_m3u8_ad_hooks("t1");
    (void)testing::internal::GetCapturedStderr();
    // An ASSERT macro needs a function returning void, so a helper that returns a value throws
    // instead; gtest reports the exception as a failure of the running test.
    if (!hooks) throw std::runtime_error("no hooks with ffprobe in place");
    return std::move(*hooks);
  }
  // The caller owns the returned server and gives it up with std::move when Core is to keep it. A
  // failed start throws with the server's own error text.
  mivo::m3u8::HlsPreviewServer preview_server(const fs::path& segments) {
    fs::create_directories(segments);
    auto server = mivo::m3u8::HlsPreviewServer::start({{0, 2.0, false}, {1, 2.0, false}}, segments);
    if (!server) throw std::runtime_error(server.error());
    return std::move(*server);
  }
};

TEST_F(HooksTest, without_ffprobe_there_are_no_hooks) {
  start();
  add_hls_task("t1");
  // Neither a managed ffprobe nor one on PATH.
  std::filesystem::create_directories(sandbox().path() / "empty-path");
  // PATH names a folder that exists but holds nothing, so the search has somewhere to look and
  // still comes back empty.
  const EnvVar no_path("PATH", (sandbox().path() / "empty-path").string());
  testing::internal::CaptureStderr();
  // Called twice to show that the result is not remembered: each call looks again and writes its
  // own line.
  EXPECT_FALSE(core().build_m3u8_ad_hooks("t1").has_value());
  EXPECT_FALSE(core().build_m3u8_ad_hooks("t1").has_value());
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "[ad] ffprobe NOT found — ad detection disabled\n";
  EXPECT_EQ(err, line + line) << "one line per call";
}

TEST_F(HooksTest, ad_ranges_are_stored_until_the_cut_decision_locks_them) {
  mivo::AppSettings settings;
  // Written before start(), this setting becomes the task's initial choice: the first events below
  // say "cut":true although nobody has called set_task_ad_cut yet.
  settings.m3u8_ad_auto_cut = true;
  write_settings(settings);
  install_ffprobe();
  start();
  add_hls_task("t1");
  testing::internal::CaptureStderr();
  auto hooks = core().build_m3u8_ad_hooks("t1");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hooks.has_value());
  const std::string ffprobe = (app_data() / "app.test.mivo" / "bin" / "ffprobe").string();
  EXPECT_EQ(hooks->ffprobe_path, ffprobe);
  EXPECT_EQ(err, "[ad] ffprobe found at \"" + ffprobe + "\"\n");

  // Each report replaces the one before it instead of adding to it. The group counts in the events
  // therefore go 2, 0, 1, and only {4, 6} is left at the end.
  hooks->on_ad_ranges({{3, 5}, {9, 12}});
  hooks->on_ad_ranges({});
  hooks->on_ad_ranges({{4, 6}});
  ASSERT_TRUE(core().set_task_ad_cut("t1", false));
  EXPECT_EQ(core().task_ad_state("t1")->ranges_copy(), (Ranges{{4, 6}}));
  EXPECT_EQ(core().get_task("t1")->ad_groups_detected, 1u);

  // Returns the choice and the ranges as they stand and locks the state in the same call, so that
  // what was handed out cannot change afterwards.
  auto [cut, ranges] = hooks->take_cut_decision();
  EXPECT_FALSE(cut);
  EXPECT_EQ(ranges, (Ranges{{4, 6}}));
  // Both calls after the lock are ignored: the ranges stay {4, 6} and cut stays false, although
  // set_task_ad_cut still returns success.
  hooks->on_ad_ranges({{1, 2}, {3, 4}});
  ASSERT_TRUE(core().set_task_ad_cut("t1", true)) << "after the decision it succeeds silently";
  EXPECT_FALSE(core().get_task("t1")->ad_cut);
  EXPECT_TRUE(core().get_task("t1")->ad_locked);
  EXPECT_EQ(core().task_ad_state("t1")->ranges_copy(), (Ranges{{4, 6}}));

  // Five events: three range reports, the change of choice and the lock. The two late calls add
  // none.
  EXPECT_EQ(queued_events(),
            (Events{
                R"({"type":"TaskAdState","task_id":"t1","groups_detected":2,"cut":true,"locked":false})",
                R"({"type":"TaskAdState","task_id":"t1","groups_detected":0,"cut":true,"locked":false})",
                R"({"type":"TaskAdState","task_id":"t1","groups_detected":1,"cut":true,"locked":false})",
                R"({"type":"TaskAdState","task_id":"t1","groups_detected":1,"cut":false,"locked":false})",
                R"({"type":"TaskAdState","task_id":"t1","groups_detected":1,"cut":false,"locked":true})",
            }));
}

TEST_F(HooksTest, hooks_of_a_removed_task_do_nothing) {
  auto hooks = started_task_hooks();
  // The hooks outlive the task and must stay callable. They find no state for the id, so the
  // report is dropped and the decision falls back to no cut and no ranges, whereas set_task_ad_cut
  // reports an error.
  ASSERT_TRUE(core().remove("t1", false));
  hooks.on_ad_ranges({{1, 2}});
  auto [cut, ranges] = hooks.take_cut_decision();
  EXPECT_FALSE(cut);
  EXPECT_TRUE(ranges.empty());
  EXPECT_TRUE(queued_events().empty());
  auto missing = core().set_task_ad_cut("t1", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "task not found");
}

TEST_F(HooksTest, a_reset_gives_the_hooks_a_fresh_open_state) {
  auto hooks = started_task_hooks();
  (void)hooks.take_cut_decision();
  core().stop_task("t1");
  ASSERT_TRUE(core().reset_and_resume("t1"));
  (void)queued_events();
  // The earlier decision locked the old state. Hooks that had held on to it would drop {7, 8};
  // they pass because they look the state up by id.
  hooks.on_ad_ranges({{7, 8}});
  EXPECT_EQ(core().task_ad_state("t1")->ranges_copy(), (Ranges{{7, 8}})) << "found anew at every call";
}

TEST_F(HooksTest, the_preview_hook_announces_the_playlist_address) {
  start();
  // No task is registered here: the hook needs only the id it was built with. It cuts the address
  // at the question mark for the log line and passes it on uncut in the event.
  auto hook = core().build_m3u8_preview_hook("t1");
  testing::internal::CaptureStderr();
  hook("http://127.0.0.1:4242/playlist.m3u8?token=s3cret");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[preview] task t1 ready at http://127.0.0.1:4242/playlist.m3u8\n")
      << "the access token stays out of the log";
  EXPECT_EQ(next_event(),
            R"({"type":"M3u8PreviewReady","task_id":"t1","url":"http://127.0.0.1:4242/playlist.m3u8?token=s3cret"})")
      << "the interface needs the whole address";
}

TEST_F(HooksTest, the_table_keeps_one_server_per_task_and_stops_those_it_drops) {
  start();
  add_hls_task("t1");
  auto first = preview_server(sandbox().path() / "a.mp4.mvd" / "segments");
  auto second = preview_server(sandbox().path() / "b.mp4.mvd" / "segments");
  // Ports are read before the servers are moved into Core, since the local objects no longer own a
  // server afterwards.
  const std::uint16_t first_port = first.port();
  const std::uint16_t second_port = second.port();
  // Without this check, a refused connection further down could also mean that the server never
  // listened.
  ASSERT_TRUE(port_accepts(first_port));

  core().store_preview_server("t1", std::move(first));
  EXPECT_TRUE(core().has_preview_server("t1"));
  core().store_preview_server("t1", std::move(second));
  EXPECT_FALSE(port_accepts(first_port)) << "the replaced server stopped";
  EXPECT_TRUE(port_accepts(second_port));

  core().remove_preview_server("t1");
  EXPECT_FALSE(core().has_preview_server("t1"));
  EXPECT_FALSE(port_accepts(second_port));
  core().remove_preview_server("t1");  // nothing there: nothing happens
}

// A task removed while it merged hands its server over afterwards: nothing
// is kept for an id that is gone, and the server stops at once.
TEST_F(HooksTest, a_server_handed_over_for_a_removed_task_is_stopped_not_kept) {
  start();
  add_hls_task("t1");
  // Removal comes first, so that store_preview_server meets an id that is no longer registered.
  ASSERT_TRUE(core().remove("t1", false));
  auto server = preview_server(sandbox().path() / "a.mp4.mvd" / "segments");
  const std::uint16_t port = server.port();
  ASSERT_TRUE(port_accepts(port));
  core().store_preview_server("t1", std::move(server));
  EXPECT_FALSE(core().has_preview_server("t1"));
  EXPECT_FALSE(port_accepts(port));
}

TEST_F(HooksTest, remove_deletes_the_work_folder_only_of_a_task_with_a_kept_server) {
  start();
  const fs::path out = sandbox().path() / "dl";
  // The output folder and the name together lead to the work folder, here dl/clip.mp4.mvd, which
  // is why both tasks can share dl without sharing a work folder.
  const std::string meta = R"({"name":"clip","output_dir":")" + out.string() + R"("})";
  const std::string other_meta = R"({"name":"other","output_dir":")" + out.string() + R"("})";
  write_work_folder(out, "clip", 4, 2);
  write_work_folder(out, "other", 4, 2);
  add_hls_task("served", meta);
  add_hls_task("plain", other_meta);
  auto server = preview_server(out / "clip.mp4.mvd" / "segments");
  const std::uint16_t port = server.port();
  core().store_preview_server("served", std::move(server));

  // The second argument is false here and true for "plain", yet only the first loses its folder.
  // What decides is whether Core holds a server for the task.
  ASSERT_TRUE(core().remove("served", false));
  EXPECT_FALSE(fs::exists(out / "clip.mp4.mvd"));
  EXPECT_FALSE(core().has_preview_server("served"));
  EXPECT_FALSE(port_accepts(port));

  ASSERT_TRUE(core().remove("plain", true));
  EXPECT_TRUE(fs::exists(out / "other.mp4.mvd" / "playlist.json"));
}

TEST_F(HooksTest, clear_completed_stops_the_kept_server_of_a_completed_task) {
  start();
  add_hls_task("t1");
  auto server = preview_server(sandbox().path() / "c.mp4.mvd" / "segments");
  const std::uint16_t port = server.port();
  core().store_preview_server("t1", std::move(server));
  core().complete_task("t1", 1, std::nullopt, std::nullopt);
  // Returns the number of tasks cleared. As with remove(), the kept server goes with its task, but
  // the folder it served from stays.
  EXPECT_EQ(core().clear_completed(), 1u);
  EXPECT_FALSE(core().has_preview_server("t1"));
  EXPECT_FALSE(port_accepts(port));
  EXPECT_TRUE(fs::exists(sandbox().path() / "c.mp4.mvd" / "segments")) << "clearing keeps work folders";
}

}  // namespace
}  // namespace core_test
