// The event forwarder: summaries of the log line, the launcher badge after
// lifecycle events, attention for new downloads while the window is hidden
// and the window brought forward for a browser download to confirm, seen
// through the host the desktop would get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "event_forwarder.hpp"

namespace mivo_plugin_test {
namespace {

namespace event = mivo::event;
using mivo::Event;
using mivo::plugin::detail::badge_text;
using mivo::plugin::detail::event_summary;
using ::testing::HasSubstr;

TEST(EventSummary, each_variant_has_its_summary_or_its_position) {
  struct Case {
    Event event;
    std::string summary;
  } cases[] = {
      {event::TaskAdded{"a", "m3u8"}, "TaskAdded(a:m3u8)"},
      {event::TaskMetaUpdated{"a", std::string("Clip"), std::nullopt, 42}, "TaskMetaUpdated(a:Clip:42)"},
      {event::TaskMetaUpdated{"a", std::nullopt, std::string("/t.jpg"), 0}, "TaskMetaUpdated(a:?:0)"},
      {event::Progress{"a", 0.4567, 1, 2, std::nullopt}, "Progress(a:45.7%)"},
      {event::Progress{"a", 1.0, 0, 0, std::nullopt}, "Progress(a:100.0%)"},
      {event::Progress{"a", 0.00049, 0, 0, std::nullopt}, "Progress(a:0.0%)"},
      {event::TaskCompleted{"a", 1234, std::nullopt}, "TaskCompleted(a:1234b)"},
      {event::TaskFailed{"a", 1, "http status 404 Not Found", std::nullopt}, "TaskFailed(a:http status 404 Not Found)"},
      {event::Request{"r1", mivo::FfmpegInstallPrompt{}}, "Request(r1:ffmpeg_install)"},
      {event::BrowserRequest{.job_id = "j1"}, "BrowserRequest(j1)"},
      {event::TaskStarted{"a"}, "Discriminant(1)"},
      {event::TaskResuming{"a"}, "Discriminant(3)"},
      {event::TaskStopped{"a"}, "Discriminant(7)"},
      {event::OperationStarted{"a", "u"}, "Discriminant(8)"},
      {event::OperationStopped{"a", "u"}, "Discriminant(11)"},
      {event::OpenUrl{"https://x/"}, "Discriminant(13)"},
      {event::FailRetry{"a", "https://x/", false}, "Discriminant(14)"},
      {event::PluginStdout{"p", "line"}, "Discriminant(15)"},
      {event::PluginValidationFailed{"p", "why"}, "Discriminant(19)"},
      {event::TaskAdState{"a", 1, true, false}, "Discriminant(22)"},
      {event::M3u8PreviewReady{"a", "http://127.0.0.1:1/playlist.m3u8"}, "Discriminant(23)"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_summary(c.event), c.summary) << c.summary;
}

TEST(EventSummary, the_badge_shows_the_count_and_nothing_for_zero) {
  EXPECT_EQ(badge_text(0), "");
  EXPECT_EQ(badge_text(1), "1");
  EXPECT_EQ(badge_text(12), "12");
}

class Forwarder : public CoreCommands {
 protected:
  // The desktop requests so far that start with `prefix`.
  std::vector<std::string> requests(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& r : host_->requests())
      if (r.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // Sends a marker through the channel and waits until it was forwarded,
  // so everything sent before it has been handled.
  void settle() {
    const std::string url = "https://example.com/marker/" + std::to_string(++markers_);
    core().open_url(url);
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : events_of("OpenUrl"))
        if (e["url"] == url) return true;
      return false;
    }));
  }
  void register_task(const std::string& id, const std::string& kind = "m3u8") {
    core().register_download_task({.id = id, .kind = kind, .url = "http://127.0.0.1:9/" + id + ".m3u8"});
  }
  int markers_ = 0;
};

TEST_F(Forwarder, the_badge_counts_running_tasks_after_each_lifecycle_event) {
  register_task("a");
  register_task("b");
  core().notify_task_started("a");
  core().notify_task_started("b");
  settle();
  EXPECT_EQ(requests("badge:").back(), "badge:2");
  core().complete_task("a", 10, std::nullopt, std::nullopt);
  settle();
  EXPECT_EQ(requests("badge:").back(), "badge:1");
  core().stop_task("b");
  settle();
  EXPECT_EQ(requests("badge:").back(), "badge:");
  // One refresh per lifecycle event (2 added, 2 started, completed, stopped);
  // the markers and other events leave the badge alone.
  EXPECT_EQ(requests("badge:").size(), 6u);
  core().update_task_progress("b", 1, 1, 0.5);
  settle();
  EXPECT_EQ(requests("badge:").size(), 6u);
}

TEST_F(Forwarder, attention_is_asked_for_a_new_download_only_while_the_window_is_hidden) {
  host_->set_visible(true);
  register_task("shown");
  settle();
  EXPECT_TRUE(requests("attention:").empty());

  host_->set_visible(false);
  register_task("hidden-hls", "m3u8");
  register_task("hidden-page", "ytdlp");
  call("add_custom_task", {{"manifestJson", R"({"version": 1, "files": []})"}});  // a job task: none
  register_task("hidden-url", "Url");
  settle();
  EXPECT_EQ(requests("attention:"), (std::vector<std::string>{"attention:main", "attention:main"}));
}

TEST_F(Forwarder, only_a_browser_download_to_confirm_brings_the_window_forward) {
  for (mivo::Prompt prompt : {mivo::Prompt(mivo::AlbumFolderPrompt{}), mivo::Prompt(mivo::FfmpegInstallPrompt{}),
                              mivo::Prompt(mivo::BrowserDownloadPrompt{})})
    core().emit_event(event::Request{"r-" + std::string(prompt.name()), prompt});
  settle();
  EXPECT_EQ(requests("focus:"), (std::vector<std::string>{"focus:main"}));
  // The interface still gets all three requests, in order.
  auto seen = events_of("Request");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["name"], "browser_download_confirm");
}

TEST_F(Forwarder, every_event_is_logged_with_its_summary_then_emitted) {
  ::testing::internal::CaptureStderr();
  core().emit_event(event::TaskMetaUpdated{"t", std::nullopt, std::string("/thumb.jpg"), 0});
  core().open_url("https://example.com/watch");
  settle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[event→frontend] TaskMetaUpdated(t:?:0)\n[event→frontend] Discriminant(13)\n"));
  // No extension server runs: the interface still gets the event.
  EXPECT_EQ(events_of("OpenUrl").front(), (json{{"type", "OpenUrl"}, {"url", "https://example.com/watch"}}));
}

}  // namespace
}  // namespace mivo_plugin_test
