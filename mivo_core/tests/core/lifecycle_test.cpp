/*
 * Takes download tasks through their life in Core: registration, start, progress, stop,
 * completion, failure and the next launch. Calls on Core update a registry in memory, queue events
 * and pass rows to a store that writes later, so the tests read views at once but query the
 * database only after flush_store(). Events come out in order, which is why TaskAdded is taken off
 * the queue before a test looks for its own. A second start() within a test stands for the next
 * launch over the same database.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include "core_fixture.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/platform.hpp"
#include "mivo/time.hpp"

namespace core_test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class LifecycleTest : public CoreTest {
 protected:
  // Fills in the page address, thumbnail and headers so that views and rows have something to
  // show. Without meta, the name is stored as a title inside the meta JSON, while a given meta is
  // what names the output file. The returned flag is the one that Core keeps for the task.
  mivo::SharedFlag register_hls(const std::string& id, const std::string& url = "https://v/a.m3u8",
                                std::optional<std::string> meta = std::nullopt) {
    return core().register_download_task({.id = id,
                                          .kind = "m3u8",
                                          .url = url,
                                          .page_url = "https://page/",
                                          .name = "Clip",
                                          .thumbnail = "https://img/t.jpg",
                                          .headers_json = R"([["Referer","https://page/"]])",
                                          .meta_json = std::move(meta)});
  }
};

TEST_F(LifecycleTest, register_stores_a_pending_task_then_announces_it) {
  start();
  mivo::SharedFlag cancel = register_hls("t1");
  EXPECT_EQ(next_event(), R"({"type":"TaskAdded","task_id":"t1","kind":"m3u8"})");
  ASSERT_NE(cancel, nullptr);
  EXPECT_FALSE(cancel->load());
  // Compared as pointers: both sides hold the same flag object, so setting it through one is seen
  // through the other.
  EXPECT_EQ(core().task_record("t1")->cancel_flag, cancel) << "the caller and the record share the flag";

  // The keys of a full view are in alphabetical order, unlike events, which begin with their type.
  // Fields without a value are written as null and not left out.
  EXPECT_EQ(
      mivo::json::write(*core().get_task("t1")),
      R"({"ad_cut":false,"ad_groups_detected":0,"ad_locked":false,"completed_at":null,"downloaded":0,"error":null,)"
      R"("file_path":null,"kind":"m3u8","name":"Clip","page_url":"https://page/","progress":0.0,"size":0,"speed":0,)"
      R"("status":"Pending","task_id":"t1","thumbnail":"https://img/t.jpg","url":"https://v/a.m3u8","warning":null})");
  flush_store();
  // headers_json and meta_json are JSON texts stored as strings inside spec_json, hence the second
  // layer of escaping. The "Url" kind belongs to the spec and is not the task's own kind, m3u8.
  // The helper returns each column as text, so a real number reads as 0.000000 and SQL null as
  // NULL.
  EXPECT_EQ(
      rows("SELECT id, status, progress, file_path, spec_json FROM tasks", 5),
      (Rows{
          {"t1", "Pending", "0.000000", "NULL",
           R"({"headers_json":"[[\"Referer\",\"https://page/\"]]","kind":"Url","meta_json":"{\"title\":\"Clip\"}","url":"https://v/a.m3u8"})"}}))
      << "the name it is shown under is the meta's title, apart from its output name";
}

TEST_F(LifecycleTest, registering_an_id_again_replaces_the_record_and_keeps_old_flags_valid) {
  start();
  mivo::SharedFlag first = register_hls("t1");
  mivo::SharedFlag second = core().register_download_task({.id = "t1", .kind = "ytdlp", .url = "https://v/page"});
  EXPECT_NE(first, second);
  // The first flag is still valid after its record was replaced, because the caller shares
  // ownership of it. Setting it must not cancel the new task under the same id.
  first->store(true);
  EXPECT_FALSE(second->load());
  EXPECT_EQ(core().get_task("t1")->kind, "ytdlp");
  EXPECT_EQ(core().list_tasks().size(), 1u);
}

TEST_F(LifecycleTest, progress_stays_in_memory_while_a_start_a_new_size_and_a_stop_are_stored) {
  start();
  register_hls("t1");
  (void)next_event();
  flush_store();

  // Flushed and checked on its own, before any other change, so that the Running row can only come
  // from the start itself.
  core().notify_task_started("t1");
  flush_store();
  EXPECT_EQ(rows("SELECT status FROM tasks", 1), (Rows{{"Running"}})) << "the next start resumes it first";
  // The arguments are speed, eta, progress, while the event writes progress first, so the two
  // orders are easy to mix up.
  core().update_task_progress("t1", 2048, 77, 0.5);
  // An absent name or thumbnail, or a size of 0, means unchanged. The events repeat just what was
  // passed, nulls and 0 included, while the view merges the calls: size 1234 from the first, the
  // name from the second.
  core().update_task_meta("t1", std::nullopt, "/thumb.png", 1234);
  core().update_task_meta("t1", "Renamed", std::nullopt, 0);
  EXPECT_EQ(queued_events(),
            (std::vector<std::string>{
                R"({"type":"TaskStarted","task_id":"t1"})",
                R"({"type":"Progress","task_id":"t1","progress":0.5,"speed":2048,"eta":77})",
                R"({"type":"TaskMetaUpdated","task_id":"t1","name":null,"thumbnail":"/thumb.png","size":1234})",
                R"({"type":"TaskMetaUpdated","task_id":"t1","name":"Renamed","thumbnail":null,"size":0})",
            }));
  auto view = core().get_task("t1");
  EXPECT_EQ(view->status, "Running");
  EXPECT_EQ(view->progress, 0.5);
  EXPECT_EQ(view->speed, 2048u);
  EXPECT_EQ(view->size, 1234u) << "size 0 keeps a known size";
  EXPECT_EQ(view->name, "Renamed");
  EXPECT_EQ(view->thumbnail, "/thumb.png");
  EXPECT_EQ(core().active_task_count(), 1u);

  // Stopping clears the speed but leaves progress and size alone, and it writes both to the row,
  // so the 0.5 reported earlier reaches the database here.
  core().stop_task("t1");
  EXPECT_EQ(next_event(), R"({"type":"TaskStopped","task_id":"t1"})");
  EXPECT_EQ(core().get_task("t1")->status, "Stopped");
  EXPECT_EQ(core().get_task("t1")->speed, 0u);
  EXPECT_EQ(core().active_task_count(), 0u);
  flush_store();
  EXPECT_EQ(rows("SELECT status, progress, size FROM tasks", 3), (Rows{{"Stopped", "0.500000", "1234"}}))
      << "the progress and size reached are kept for a restart";
  EXPECT_TRUE(debug_logged("[stop_task] id=t1"));
}

TEST_F(LifecycleTest, reports_about_unknown_tasks_still_send_their_events) {
  start();
  // Each of the four calls sends its event without finding a task, and none of them creates one,
  // as the empty list shows.
  core().notify_task_started("ghost");
  core().update_task_progress("ghost", 1, 2, 0.1);
  core().update_task_meta("ghost", "n", std::nullopt, 3);
  core().stop_task("ghost");
  EXPECT_EQ(queued_events().size(), 4u);
  EXPECT_TRUE(core().list_tasks().empty());
  EXPECT_TRUE(core().is_user_paused("ghost")) << "a task no longer registered counts as paused";
}

TEST_F(LifecycleTest, complete_moves_the_task_to_the_history_and_tags_the_file) {
  mivo::AppSettings settings;
  // Settings are written before start(). The colour number chosen here is the one the expected tag
  // is built from.
  settings.default_tag_color = 6;
  write_settings(settings);
  start();
  register_hls("t1");
  (void)next_event();
  // "video" is five bytes long, the same as the size reported below, so this test does not depend
  // on which of the two Core uses.
  const fs::path file = sandbox().write("out/clip.mp4", "video");

  core().complete_task("t1", 5, file.string(), "warning.ts_no_ffmpeg");
  EXPECT_EQ(next_event(), R"({"type":"TaskCompleted","task_id":"t1","size":5,"warning":"warning.ts_no_ffmpeg"})");
  auto view = core().get_task("t1");
  EXPECT_EQ(view->status, "Completed");
  // Completion sets progress to 1.0 by itself; this task never reported any.
  EXPECT_EQ(view->progress, 1.0);
  EXPECT_EQ(view->file_path, file.string());
  EXPECT_EQ(view->warning, "warning.ts_no_ffmpeg");
  EXPECT_EQ(view->completed_at, std::nullopt) << "only a reloaded task carries its completion time";
  flush_store();
  EXPECT_EQ(rows("SELECT id, status, file_path FROM tasks", 3), (Rows{{"t1", "Completed", file.string()}}));
  // The address and page address are copied from the task into the history row, so History can
  // show them without the task.
  EXPECT_EQ(rows("SELECT task_id, url, page_url, path, size, error FROM history", 6),
            (Rows{{"t1", "https://v/a.m3u8", "https://page/", file.string(), "5", "NULL"}}));
  EXPECT_EQ(mivo::get_xattr(file, "com.apple.metadata:_kMDItemUserTags"), mivo::file_tags::color_tag_plist(6));
  EXPECT_TRUE(debug_logged("[complete_task] id=t1 size=5"));
}

TEST_F(LifecycleTest, complete_without_a_path_or_a_tag_colour_tags_nothing) {
  start();
  register_hls("t1");
  const fs::path file = sandbox().write("out/plain.mp4", "video");
  // Reports 1 byte for a five-byte file, and the history row below says 5: the file's own size
  // wins.
  core().complete_task("t1", 1, file.string(), std::nullopt);
  // Completing an unknown id still adds a history row, with the reported size 9 and no page
  // address or path.
  core().complete_task("ghost", 9, std::nullopt, std::nullopt);
  flush_store();
  EXPECT_EQ(mivo::get_xattr(file, "com.apple.metadata:_kMDItemUserTags"), std::nullopt);
  EXPECT_EQ(rows("SELECT task_id, url, page_url, path, size FROM history ORDER BY id", 5),
            (Rows{{"t1", "https://v/a.m3u8", "https://page/", file.string(), "5"}, {"ghost", "", "NULL", "", "9"}}))
      << "a file's size is what it holds; without a file the size reported stands";
}

// One size: what an engine fetched may differ from its file (a stream
// remuxed, a transfer resumed); the event, the card, History and the next
// start all give the file's.
TEST_F(LifecycleTest, a_completed_task_s_size_is_its_file_s_in_the_event_the_view_the_history_and_after_a_restart) {
  start();
  register_hls("t1");
  (void)next_event();
  // The file holds 3910 bytes and the engine reports 4120. With two different numbers, any place
  // that passed the reported one on would show it.
  const fs::path file = sandbox().write("out/clip.mp4", std::string(3910, 'v'));
  core().complete_task("t1", 4120, file.string(), std::nullopt);
  EXPECT_EQ(next_event(), R"({"type":"TaskCompleted","task_id":"t1","size":3910})");
  EXPECT_EQ(core().get_task("t1")->size, 3910u);
  EXPECT_EQ(core().get_task("t1")->downloaded, 3910u);
  flush_store();
  EXPECT_EQ(rows("SELECT size FROM history", 1), (Rows{{"3910"}}));

  start();  // the next launch
  ASSERT_TRUE(core().get_task("t1").has_value());
  // This view was rebuilt from the stored row, so the corrected size must have been saved too.
  EXPECT_EQ(core().get_task("t1")->size, 3910u);

  // A path that names no file: the reported size stands.
  register_hls("t2");
  core().complete_task("t2", 77, (sandbox().path() / "out" / "gone.mp4").string(), std::nullopt);
  EXPECT_EQ(core().get_task("t2")->size, 77u);
}

TEST_F(LifecycleTest, fail_reports_the_failure_by_its_kind_and_keeps_the_row_as_failed) {
  start();
  register_hls("t1");
  (void)next_event();
  // A failure built from an HTTP status keeps that number in its code: 403 becomes 20403, as 404
  // becomes 20404.
  core().fail_task("t1", mivo::Failure::http(403, "http status 403 Forbidden"));
  auto failed = next_event_value();
  ASSERT_TRUE(failed.has_value());
  const auto& event = std::get<mivo::event::TaskFailed>(*failed);
  EXPECT_EQ(event.message, "http status 403 Forbidden");
  ASSERT_TRUE(event.error.has_value());
  EXPECT_EQ(*event.error, mivo::error::http_status(403, "http status 403 Forbidden"));
  // The event carries the code twice, on its own and inside the report, and the two must agree.
  EXPECT_EQ(event.code, event.error->code);
  EXPECT_EQ(event.code, 20403);
  EXPECT_EQ(core().get_task("t1")->status, "Failed");
  flush_store();
  EXPECT_EQ(rows("SELECT status FROM tasks", 1), (Rows{{"Failed"}}));
  EXPECT_TRUE(debug_logged("[fail_task] id=t1 msg=http status 403 Forbidden"));
}

// Words decide nothing: a text of no known kind is a failure of no known
// kind, whatever it says.
TEST_F(LifecycleTest, a_failure_of_no_known_kind_is_other_whatever_its_words_say) {
  start();
  register_hls("t1");
  (void)next_event();
  // A plain string converts to a failure without a kind. The text deliberately mentions a status,
  // an expired link and a timeout to show that none of it is parsed.
  core().fail_task("t1", "http status 404 Not Found: link expired, timed out");
  auto failed = next_event_value();
  ASSERT_TRUE(failed.has_value());
  const auto& event = std::get<mivo::event::TaskFailed>(*failed);
  ASSERT_TRUE(event.error.has_value());
  EXPECT_EQ(event.error->domain, mivo::ErrorDomain::Unknown);
  EXPECT_EQ(event.error->kind, "Other");
  EXPECT_EQ(event.error->http_status, std::nullopt);
}

// What a failure was stays with the task: the record, its view and its row
// keep the report TaskFailed carried, and the next start shows the same; a
// task that starts again, stops or completes no longer has one.
TEST_F(LifecycleTest, a_failed_tasks_report_is_kept_on_its_view_and_row_and_after_the_next_start) {
  start();
  const std::string folder = (sandbox().path() / "Downloads").string();
  struct Case {
    const char* id;
    mivo::Failure failure;
  } cases[] = {
      {"http", mivo::Failure::http(404, "fetch https://v/a.m3u8: http status 404 Not Found")},
      {"refused", mivo::Failure(mivo::FailureKind::CannotConnect, "Couldn't connect to server")},
      {"folder", mivo::Failure::disk(mivo::FailureKind::NotAFolder, "download folder: Not a directory", folder)},
      {"skipped", mivo::Failure(mivo::FailureKind::Skipped, "skipped — file already exists")},
      {"again", mivo::Failure(mivo::FailureKind::TimedOut, "timed out")},
  };
  // Keeps each report as its event delivered it. The views, the stored row and the views after the
  // restart are all held against this one copy.
  std::map<std::string, mivo::ErrorReport> sent;
  for (const Case& c : cases) {
    register_hls(c.id, std::string("https://v/") + c.id + ".m3u8");
    core().fail_task(c.id, c.failure);
    // Skips over TaskAdded and anything else queued before the failure. The loop also ends when
    // the queue is empty, and the check after it turns that into a failure of the test.
    for (auto event = next_event_value(); event; event = next_event_value()) {
      if (const auto* failed = std::get_if<mivo::event::TaskFailed>(&*event)) {
        ASSERT_TRUE(failed->error);
        sent[failed->task_id] = *failed->error;
        break;
      }
    }
    ASSERT_TRUE(sent.contains(c.id)) << c.id;
    EXPECT_EQ(sent[c.id], mivo::error::from_failure(c.failure)) << c.id;
    EXPECT_EQ(core().get_task(c.id)->error, sent[c.id]) << c.id;
  }
  EXPECT_EQ(sent["folder"].path, folder);
  EXPECT_EQ(sent["http"].http_status, 404);
  core().notify_task_started("again");
  EXPECT_EQ(core().get_task("again")->error, std::nullopt) << "a task that starts again has no failure";
  // Starting cleared the report, so the task fails once more to be Failed with a report like the
  // other four when the next launch is checked. The index 4 refers to the "again" row, which ties
  // this line to the order of the table.
  core().fail_task("again", cases[4].failure);
  flush_store();
  EXPECT_EQ(rows("SELECT error FROM tasks WHERE id = 'folder'", 1), (Rows{{mivo::json::write(sent["folder"])}}));

  start();  // the next launch
  for (const Case& c : cases) {
    auto view = core().get_task(c.id);
    ASSERT_TRUE(view) << c.id;
    EXPECT_EQ(view->status, "Failed") << c.id;
    EXPECT_EQ(view->error, sent[c.id]) << c.id;
  }
  // These tasks were loaded from the database, so clearing the report is shown to work on a
  // reloaded one too.
  core().stop_task("refused");
  EXPECT_EQ(core().get_task("refused")->error, std::nullopt);
  core().complete_task("http", 5, std::nullopt, std::nullopt);
  EXPECT_EQ(core().get_task("http")->error, std::nullopt);
}

TEST_F(LifecycleTest, fail_raises_progress_to_the_segments_on_disk_but_never_lowers_it) {
  start();
  const fs::path out = sandbox().path() / "dl";
  write_work_folder(out, "clip", 10, 6);
  const std::string meta = R"({"name":"clip","output_dir":")" + out.string() + R"("})";
  register_hls("low", "https://v/a.m3u8", meta);
  // Both tasks use the same meta and so the same work folder; only the progress they reported
  // differs.
  register_hls("high", "https://v/b.m3u8", meta);
  // The folder is written with the counts 10 and 6, and the progress expected from it is 0.54,
  // which is 0.9 × 6 / 10. That lifts 0.1 but lies below 0.8, so "high" keeps its own value.
  core().update_task_progress("low", 0, 0, 0.1);
  core().update_task_progress("high", 0, 0, 0.8);
  core().fail_task("low", "boom");
  core().fail_task("high", "boom");
  // EXPECT_DOUBLE_EQ allows for rounding in the last binary digits of a calculated fraction.
  EXPECT_DOUBLE_EQ(core().get_task("low")->progress, 0.54);
  EXPECT_DOUBLE_EQ(core().get_task("high")->progress, 0.8);
  flush_store();
  EXPECT_EQ(rows("SELECT id, progress FROM tasks ORDER BY id", 2), (Rows{{"high", "0.800000"}, {"low", "0.540000"}}));
}

TEST_F(LifecycleTest, queries_answer_from_the_registry) {
  start();
  EXPECT_TRUE(core().list_tasks().empty());
  register_hls("a", "https://v/same.m3u8", R"({"name":"clip"})");
  register_hls("b", "https://v/other.m3u8", R"({"name":7})");
  core().stop_task("a");

  // Stopped counts here although active_task_count() leaves it out: the question is whether the
  // address is taken, not whether anything is running. Once the task has failed, the address is
  // free again.
  EXPECT_TRUE(core().has_active_task_for_url("https://v/same.m3u8")) << "a stopped task counts";
  EXPECT_FALSE(core().has_active_task_for_url("https://V/same.m3u8")) << "compared byte for byte";
  core().fail_task("a", "x");
  EXPECT_FALSE(core().has_active_task_for_url("https://v/same.m3u8"));

  // The meta of "a" has a name but no output_dir, so the folder falls back to the data directory.
  EXPECT_EQ(core().task_output_target("a"), std::make_pair(std::string("clip"), data_dir().string()));
  EXPECT_EQ(core().task_output_target("b"), std::nullopt) << "a name that is not a string names nothing";
  EXPECT_EQ(core().task_output_target("ghost"), std::nullopt);

  auto list = core().list_tasks();
  // The expected text has one fixed order, so the list is sorted by id instead of relying on the
  // order list_tasks() returns.
  std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.task_id < y.task_id; });
  // List entries are a shorter form than the full view: three keys, in their own order and not
  // alphabetical.
  EXPECT_EQ(mivo::json::write(list),
            R"([{"task_id":"a","status":"Failed","progress":0.0},{"task_id":"b","status":"Pending","progress":0.0}])");
  EXPECT_FALSE(core().is_user_paused("b"));
  EXPECT_EQ(core().get_task("ghost"), std::nullopt);
}

TEST_F(LifecycleTest, a_progress_that_is_not_a_number_reads_as_null_in_the_view) {
  start();
  register_hls("t1");
  // JSON has no notation for NaN. Writing null keeps the whole view parseable, where a bare nan
  // would make parsers reject all of it.
  core().update_task_progress("t1", 0, 0, std::numeric_limits<double>::quiet_NaN());
  const std::string view = mivo::json::write(*core().get_task("t1"));
  EXPECT_NE(view.find(R"("progress":null)"), std::string::npos) << view;
}

TEST_F(LifecycleTest, history_and_counts_go_through_the_store) {
  start();
  register_hls("t1");
  core().complete_task("t1", 5, "/x/clip.mp4", std::nullopt);
  flush_store();
  auto history = core().history_json(std::nullopt);
  ASSERT_TRUE(history);
  // The name shown in History is the last part of the path, /x/clip.mp4 giving clip.mp4; no such
  // file has to exist.
  EXPECT_NE(history->find(R"("name":"clip.mp4")"), std::string::npos) << *history;
  core().delete_history("t1");
  // Deletion also goes through the store's queue, so it must be flushed before the entries are
  // read again.
  flush_store();
  EXPECT_EQ(*core().history_json(std::nullopt), R"({"entries":[]})");
  EXPECT_EQ(core().count_aged_completed(0, 1), 0u);
}

TEST_F(LifecycleTest, a_finished_download_is_listed_after_a_restart_until_its_days_have_passed) {
  mivo::AppSettings settings;
  settings.auto_remove_completed_days = 3;
  write_settings(settings);
  start();
  register_hls("t1");
  const fs::path file = sandbox().write("out/clip.mp4", "video");
  core().complete_task("t1", 5, file.string(), std::nullopt);
  flush_store();
  const std::int64_t now = mivo::unix_now();

  start();  // the next launch
  auto view = core().get_task("t1");
  ASSERT_TRUE(view) << "a finished download stays listed";
  EXPECT_EQ(view->status, "Completed");
  EXPECT_EQ(view->file_path, file.string());
  EXPECT_EQ(view->size, 5u);
  ASSERT_TRUE(view->completed_at);
  // The time is stamped by Core and "now" is read a little later, so the two are compared with
  // five seconds of leeway.
  EXPECT_NEAR(static_cast<double>(*view->completed_at), static_cast<double>(now), 5.0);
  EXPECT_EQ(core().count_aged_completed(now - 60, now + 60), 1u);

  // Four days later it has aged out of the list, and is counted as such.
  const std::int64_t finished = now - 4 * 86400;
  {
    auto db = mivo::sqlite::Database::open(db_path());
    ASSERT_TRUE(db);
    // Moves the stored time back directly, since a test cannot wait for days to pass. The next
    // start() then meets an old row.
    ASSERT_TRUE(db->exec("UPDATE tasks SET updated_at = " + std::to_string(finished)));
  }
  start();
  EXPECT_EQ(core().get_task("t1"), std::nullopt);
  // The two windows meet at the exact time of completion, and only the first counts it. The lower
  // bound is therefore excluded and the upper one included, so adjoining windows never count a
  // download twice. The row is still counted after start() has dropped the task from the list.
  EXPECT_EQ(core().count_aged_completed(finished - 86400, finished), 1u);
  EXPECT_EQ(core().count_aged_completed(finished, finished + 86400), 0u);
}

// The recording of a finished download is killed half-way: the download is
// then still in one of the two lists, never in neither.
TEST_F(LifecycleTest, a_kill_while_a_finished_download_is_recorded_never_loses_it) {
  // The task is put straight into the database, because no Core may be running in this process
  // before the fork.
  seed({{"t1", url_spec_json("https://v/a.m3u8", R"({"name":"clip"})"), "Pending", 0, std::nullopt, 1}});
  {
    // The history row takes seconds to write, so the kill lands inside.
    auto db = mivo::sqlite::Database::open(db_path());
    ASSERT_TRUE(db);
    // Makes SQLite count to 100,000,000 before each insert into history, which stretches an
    // instant write into one that a signal can interrupt.
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER slow BEFORE INSERT ON history BEGIN SELECT count(*) FROM (WITH RECURSIVE n(i) AS "
                 "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) SELECT i FROM n); END"));
  }
  const fs::path file = sandbox().write("out/clip.mp4", "video");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A fork copies only the calling thread, so the child creates its own Core and with it a live
  // worker. The parent calls start() only after the child is dead.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto [tx, rx] = mivo::event::channel();
    mivo::Core core = mivo::Core::create(config(), std::move(tx), fast_timeouts());
    core.complete_task("t1", 5, file.string(), std::nullopt);
    (void)!::write(ready[1], "x", 1);
    // The child must never leave this block. Returning would run the rest of the test in a second
    // process and destroy Core in the ordinary way, where the test needs an abrupt end.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Waits for the child's byte, which is written once complete_task has returned, and gives up
  // after 30 seconds instead of blocking the whole test run.
  pollfd wait{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 30000), 1) << "the child did not record the download";
  std::this_thread::sleep_for(500ms);  // the worker is inside the history row now
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  {
    auto db = mivo::sqlite::Database::open(db_path());
    ASSERT_TRUE(db);
    // Dropped before the next launch, because any history row written from then on would be slowed
    // down just as much.
    ASSERT_TRUE(db->exec("DROP TRIGGER slow"));
  }

  start();
  const bool listed = core().get_task("t1").has_value();
  const bool in_history = core().history_json(std::nullopt).value_or("").find(R"("id":"t1")") != std::string::npos;
  // Which of the two lists has the download depends on how far the recording got, so either is
  // accepted. A history read that fails counts as not found there.
  EXPECT_TRUE(listed || in_history) << "the download is in neither list";
}

}  // namespace
}  // namespace core_test
