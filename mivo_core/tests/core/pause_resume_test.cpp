#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core_fixture.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/time.hpp"
#include "mivo/uuid.hpp"
#include "recorders.hpp"

namespace core_test {
namespace {

using Events = std::vector<std::string>;
using mivo::TaskSpec;

class PauseResumeTest : public CoreTest {
 protected:
  // A URL task as the command layer registers it, whose download has
  // already ended (stopped), so nothing runs it.
  void add_stopped_url_task(const std::string& id, const std::string& url = "https://v/a.m3u8") {
    core().register_download_task(
        {.id = id, .kind = "m3u8", .url = url, .headers_json = R"([["A","b"]])", .meta_json = R"({"name":"clip"})"});
    // The stop is what makes a later resume start something: a registered task that has not ended
    // counts as a download still waiting, and resume would return true without calling the runner.
    // The events of both calls are then dropped, so a test compares only the events it causes
    // itself.
    core().stop_task(id);
    (void)queued_events();
  }

  // Takes effect only once a test passes runner() to set_download_runner after start(), and again
  // after each further start(). Without it a URL task goes to the built-in body. Its calls add up
  // over the whole test, relaunches included, so later checks compare against an earlier count.
  RecordingRunner runner;
  // Used for tasks the built-in code runs: direct tells a URL body from a job body. A gate set
  // here is a local of the test, so the test has to open it and wait for the bodies before it
  // returns, or a body could still be using a destroyed gate.
  RecordingBodies bodies;
};

TEST_F(PauseResumeTest, pause_raises_both_flags_and_changes_nothing_else) {
  start();
  add_stopped_url_task("t1");
  auto record = core().task_record("t1");
  EXPECT_TRUE(core().pause("t1"));
  EXPECT_TRUE(record->user_paused->load());
  EXPECT_TRUE(record->cancel_flag->load());
  EXPECT_TRUE(core().is_user_paused("t1"));
  // Pausing is only a request: the status stays as it was and no event is queued, because it is
  // the end of the run, reported through stop_task, that changes them. Here the run had already
  // ended, so the status was Stopped before the pause too.
  EXPECT_EQ(core().get_task("t1")->status, "Stopped");
  EXPECT_TRUE(queued_events().empty());
  EXPECT_TRUE(debug_logged("[pause] id=t1 cancel=true status=Stopped"));

  EXPECT_FALSE(core().pause("ghost"));
  EXPECT_TRUE(debug_logged("[pause] id=ghost NOT FOUND"));
}

TEST_F(PauseResumeTest, pause_all_flags_every_task_whatever_its_status) {
  start();
  add_stopped_url_task("a");
  add_stopped_url_task("b");
  add_stopped_url_task("c");
  // Moves one task out of Stopped, so the count of 3 is made of two stopped tasks and one
  // completed one. The flags raised on the completed task matter later: they are what lets resume
  // start a finished task again.
  core().complete_task("c", 1, std::nullopt, std::nullopt);
  EXPECT_EQ(core().pause_all(), 3u);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(core().task_record(id)->cancel_flag->load()) << id;
    EXPECT_TRUE(core().task_record(id)->user_paused->load()) << id;
  }
}

// A resumed task waits as a new one does: it is "Pending" (the card's
// "Waiting to start") until its run holds a permit, and only that start
// makes it "Running" with TaskStarted; the store follows each step, so
// the next launch knows which download ran and which waited.
TEST_F(PauseResumeTest, resume_leaves_a_url_task_waiting_until_its_run_holds_a_permit) {
  start();
  core().set_download_runner(runner.runner());
  add_stopped_url_task("t1");
  // Holds the flag object itself, not its value. After the resume the runner must have received
  // this same object and it must read false, which shows that the flag is cleared in place. With a
  // fresh flag per run, whoever still held the old one would miss the next pause.
  const auto flag = core().task_record("t1")->cancel_flag;
  core().pause("t1");

  EXPECT_TRUE(core().resume("t1"));
  EXPECT_EQ(queued_events(), (Events{R"({"type":"TaskResuming","task_id":"t1"})"}));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status_at_call, "Pending");
  EXPECT_EQ(calls[0].url, "https://v/a.m3u8");
  EXPECT_EQ(calls[0].headers_json, R"([["A","b"]])");
  EXPECT_EQ(calls[0].meta_json, R"({"name":"clip"})");
  EXPECT_EQ(calls[0].cancel, flag) << "the runner gets the task's own flag";
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(core().is_user_paused("t1"));
  EXPECT_EQ(core().get_task("t1")->status, "Pending");
  EXPECT_EQ(core().active_task_count(), 0u) << "a waiting task is not counted as running";
  // The log keeps the value from before the resume cleared it, hence cancel_was=true here and
  // cancel=false in the line written just before the runner is invoked. The two together show that
  // the flags are cleared before the runner is called.
  EXPECT_TRUE(debug_logged("[resume] id=t1 status=Stopped kind=m3u8 cancel_was=true"));
  EXPECT_TRUE(debug_logged("[resume] id=t1 Url spec, runner_present=true"));
  EXPECT_TRUE(debug_logged("[resume] id=t1 invoking runner (cancel=false)"));
  flush_store();
  EXPECT_EQ(rows("SELECT status FROM tasks", 1), (std::vector<std::vector<std::string>>{{"Pending"}}));

  // A true result does not mean that a run was started. It is also given for a task that is
  // already waiting, where the call count stays at 1. Only once notify_task_started has made the
  // task Running, with its cancel flag clear, does resume answer false.
  EXPECT_TRUE(core().resume("t1")) << "still waiting: its run goes on, none is added";
  EXPECT_EQ(runner.calls().size(), 1u);
  core().notify_task_started("t1");  // the run holds its permit
  EXPECT_EQ(queued_events(), (Events{R"({"type":"TaskStarted","task_id":"t1"})"}));
  EXPECT_EQ(core().get_task("t1")->status, "Running");
  EXPECT_EQ(core().active_task_count(), 1u);
  flush_store();
  EXPECT_EQ(rows("SELECT status FROM tasks", 1), (std::vector<std::vector<std::string>>{{"Running"}}));
  core().stop_task("t1");
  flush_store();
  EXPECT_EQ(rows("SELECT status FROM tasks", 1), (std::vector<std::vector<std::string>>{{"Stopped"}}));
}

TEST_F(PauseResumeTest, resume_refuses_a_running_task_and_an_unknown_one) {
  start();
  core().set_download_runner(runner.runner());
  add_stopped_url_task("t1");
  ASSERT_TRUE(core().resume("t1"));
  core().notify_task_started("t1");
  (void)queued_events();

  EXPECT_FALSE(core().resume("t1")) << "running, cancel clear";
  EXPECT_TRUE(debug_logged("[resume] id=t1 already running — skip duplicate spawn"));
  EXPECT_FALSE(core().resume("ghost"));
  EXPECT_TRUE(debug_logged("[resume] id=ghost NOT FOUND in memory"));
  EXPECT_TRUE(queued_events().empty());
  EXPECT_EQ(runner.calls().size(), 1u);
}

// A paused download may already have seen its cancel; clearing the flags
// under it would let it end as a failure. Its resume waits for its stop.
TEST_F(PauseResumeTest, a_resume_while_the_paused_download_still_runs_starts_it_once_it_has_stopped) {
  start();
  core().set_download_runner(runner.runner());
  // Registered and handed to its download, which has not ended yet.
  core().register_download_task({.id = "t1", .kind = "ytdlp", .url = "https://v/page"});
  core().notify_task_started("t1");
  (void)queued_events();

  // The order matters: the task is Running with its cancel flag raised when resume arrives. That
  // combination is what tells a download still on its way to stopping from one that simply runs,
  // for which resume is refused.
  core().pause("t1");  // the download has not acted on it yet
  EXPECT_TRUE(core().resume("t1"));
  EXPECT_TRUE(debug_logged("[resume] id=t1 body still stopping — resumes once it has stopped"));
  EXPECT_TRUE(runner.calls().empty()) << "never two downloads at once";
  EXPECT_TRUE(core().task_record("t1")->cancel_flag->load()) << "the download still stops";
  EXPECT_TRUE(core().is_user_paused("t1")) << "and its end reads as a stop";
  EXPECT_TRUE(queued_events().empty());

  core().stop_task("t1");  // the download has ended
  // The postponed resume happens inside stop_task, after the stop itself, so the listener sees
  // TaskStopped before TaskResuming. No TaskStarted follows, since the recording runner never
  // reports a permit, and the status remains Pending.
  EXPECT_EQ(queued_events(),
            (Events{R"({"type":"TaskStopped","task_id":"t1"})", R"({"type":"TaskResuming","task_id":"t1"})"}));
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].status_at_call, "Pending") << "waiting for its run's permit";
  EXPECT_FALSE(core().task_record("t1")->cancel_flag->load());
  EXPECT_FALSE(core().is_user_paused("t1"));
}

TEST_F(PauseResumeTest, a_resume_waiting_for_a_stop_gives_way_to_a_later_pause_and_to_the_download_s_end) {
  start();
  core().set_download_runner(runner.runner());
  // Each case ends the same task in another way after a resume was accepted but postponed. All
  // rounds use the id t1, registering it anew over the ended one, and the runner's calls are not
  // reset between them. A restart that slipped through in one round would therefore fail the
  // following rounds as well.
  struct Case {
    const char* what;
    std::function<void(mivo::Core&)> then;  // after pause and resume, before the download's end
    std::function<void(mivo::Core&)> end;
    std::string status;
  } cases[] = {
      {"paused again", [](mivo::Core& c) { c.pause("t1"); }, [](mivo::Core& c) { c.stop_task("t1"); }, "Stopped"},
      {"completed", [](mivo::Core&) {}, [](mivo::Core& c) { c.complete_task("t1", 1, std::nullopt, std::nullopt); },
       "Completed"},
      {"failed", [](mivo::Core&) {}, [](mivo::Core& c) { c.fail_task("t1", "HTTP 500"); }, "Failed"},
  };
  for (const auto& c : cases) {
    core().register_download_task({.id = "t1", .kind = "ytdlp", .url = "https://v/page"});
    core().notify_task_started("t1");
    core().pause("t1");
    ASSERT_TRUE(core().resume("t1")) << c.what;
    c.then(core());
    c.end(core());
    EXPECT_TRUE(runner.calls().empty()) << c.what;
    EXPECT_EQ(core().get_task("t1")->status, c.status) << c.what;
    (void)queued_events();
  }
}

TEST_F(PauseResumeTest, a_resume_while_a_paused_built_in_body_still_runs_starts_it_again_once_it_ended) {
  start();
  Gate gate;
  bodies.gate = &gate;
  core().set_task_bodies(bodies.bodies());
  const std::string id = core().add_task(TaskSpec::Custom{R"({"files":[]})"});
  // The pause must hit a body that is already running and held by the gate. Were the body still
  // waiting for its permit, resume would just clear the flags and let it go on, and no second body
  // would be started.
  ASSERT_TRUE(bodies.wait_for(1));
  core().pause(id);
  EXPECT_TRUE(core().resume(id));
  EXPECT_EQ(bodies.calls().size(), 1u) << "never two bodies at once";
  EXPECT_TRUE(core().task_record(id)->cancel_flag->load());
  gate.open();
  ASSERT_TRUE(bodies.wait_for(2));
  ASSERT_TRUE(core().wait_for_bodies(5s));
  auto calls = bodies.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call comes from the postponed resume, so it has the resumed form, with first_run
  // false, even though the task was created by add_task in this same session.
  EXPECT_FALSE(calls[1].input.first_run);
  EXPECT_FALSE(core().task_record(id)->cancel_flag->load());
}

TEST_F(PauseResumeTest, a_download_that_was_not_paused_just_goes_on) {
  start();
  core().set_download_runner(runner.runner());
  // Registered; its download waits for a permit.
  core().register_download_task({.id = "t1", .kind = "ytdlp", .url = "https://v/page"});
  (void)queued_events();
  EXPECT_TRUE(core().resume("t1"));
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(queued_events().empty());
  core().notify_task_started("t1");
  EXPECT_FALSE(core().resume("t1")) << "running, cancel clear";
  // Nothing is counted here because the only task is running with a clear cancel flag. A waiting
  // task would have been counted, although resume_all would not have started another run for it.
  EXPECT_EQ(core().resume_all(), 0u);
}

TEST_F(PauseResumeTest, reset_of_a_paused_task_whose_download_still_runs_waits_for_its_stop) {
  start();
  core().set_download_runner(runner.runner());
  const fs::path out = sandbox().path() / "dl";
  // Five of ten segments are on disk while the progress is set to 0.7 below. A reset done too
  // early would recompute the progress from the folder or set it to zero, so finding 0.7 unchanged
  // proves that it was put off.
  write_work_folder(out, "clip", 10, 5);
  const std::string meta = R"({"name":"clip","output_dir":")" + out.string() + R"("})";
  core().register_download_task({.id = "t1", .kind = "m3u8", .url = "https://v/a.m3u8", .meta_json = meta});
  core().notify_task_started("t1");
  core().update_task_progress("t1", 0, 0, 0.7);
  const fs::path output = sandbox().write("dl/clip.mp4", "being written");
  ASSERT_TRUE(core().set_task_status("t1", "Running", std::nullopt, output.string()));
  const auto ad = core().task_ad_state("t1");
  core().pause("t1");  // the download has not acted on it yet
  (void)queued_events();

  EXPECT_TRUE(core().reset_and_resume("t1"));
  EXPECT_TRUE(fs::exists(output)) << "the running download's output is left alone";
  EXPECT_EQ(core().task_ad_state("t1"), ad) << "and so is its advertisement decision";
  const auto view = core().get_task("t1");
  EXPECT_EQ(view->status, "Running");
  EXPECT_DOUBLE_EQ(view->progress, 0.7);
  EXPECT_TRUE(core().task_record("t1")->cancel_flag->load());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(queued_events().empty());
  // Only now may the runner be called. Had the reset gone ahead at once, the output would have
  // been deleted while the old run was still writing it, and two runs would have shared one work
  // folder.
  core().stop_task("t1");
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST_F(PauseResumeTest, resume_without_a_runner_starts_the_built_in_body_in_its_resumed_form) {
  mivo::AppSettings settings;
  settings.progress_update_ms = 250;
  write_settings(settings);
  // The headers in the stored row are there to show that they are not passed on: a body started by
  // a resume gets nullopt in headers, whatever the row holds. The row is seeded before start(),
  // since that is when stored tasks are loaded.
  seed({{"t1", url_spec_json("https://v/file.bin", std::nullopt, R"([["X","y"]])"), "Stopped", 0.3, std::nullopt, 1}});
  start();
  core().set_task_bodies(bodies.bodies());

  EXPECT_TRUE(core().resume("t1"));
  ASSERT_TRUE(core().wait_for_bodies(5s));
  EXPECT_TRUE(debug_logged("[resume] id=t1 NO runner — using plain HTTP fallback"));
  auto calls = bodies.calls();
  ASSERT_EQ(calls.size(), 1u);
  const BodyCall& call = calls[0];
  EXPECT_TRUE(call.direct);
  EXPECT_FALSE(call.input.first_run);
  EXPECT_EQ(call.input.headers, std::nullopt) << "the resumed form gets no headers";
  EXPECT_EQ(call.input.task_id, "t1");
  EXPECT_EQ(call.input.spec.as_url()->url, "https://v/file.bin");
  EXPECT_EQ(call.input.data_dir, data_dir().string());
  EXPECT_EQ(call.input.progress_interval_ms, 250u);
  EXPECT_EQ(call.input.progress_delta, 0.01);
  EXPECT_EQ(call.input.cancel_flag, core().task_record("t1")->cancel_flag);
  // The body is entered only after its permit was taken and the task made Running. That is why the
  // permit count inside the call is 2 out of 3 and is back at 3 once wait_for_bodies has returned.
  EXPECT_EQ(call.status_at_start, "Running");
  EXPECT_EQ(call.permits_left, 2u) << "the body holds one permit while it runs";
  EXPECT_EQ(core().download_sema()->available(), 3u) << "and gives it back";
  EXPECT_EQ(queued_events(),
            (Events{R"({"type":"TaskResuming","task_id":"t1"})", R"({"type":"TaskStarted","task_id":"t1"})"}));
  flush_store();
  // Its start is stored as any body's start is: with the progress it had.
  EXPECT_EQ(rows("SELECT status, progress FROM tasks", 2),
            (std::vector<std::vector<std::string>>{{"Running", "0.300000"}}));
}

TEST_F(PauseResumeTest, add_task_registers_stores_announces_and_starts_the_body) {
  start();
  core().set_task_bodies(bodies.bodies());
  const std::string url_id =
      core().add_task(TaskSpec::Url{"https://v/f.zip", R"([["Cookie","c=1"]])", R"({"name":"f"})"});
  const std::string job_id = core().add_task(TaskSpec::Custom{"not a manifest"});
  ASSERT_TRUE(core().wait_for_bodies(5s));
  EXPECT_TRUE(mivo::is_uuid(url_id));
  EXPECT_NE(url_id, job_id);

  // The two bodies run independently, so their start events can fall between the two additions.
  // The events are therefore searched for rather than compared by position, and the recorded calls
  // below are told apart by direct instead of by index.
  auto events = queued_events();
  EXPECT_NE(
      std::find(events.begin(), events.end(), R"({"type":"TaskAdded","task_id":")" + url_id + R"(","kind":"Url"})"),
      events.end());
  EXPECT_NE(
      std::find(events.begin(), events.end(), R"({"type":"TaskAdded","task_id":")" + job_id + R"(","kind":"Custom"})"),
      events.end());
  EXPECT_EQ(core().get_task(url_id)->url, "https://v/f.zip");
  EXPECT_EQ(core().get_task(job_id)->url, std::nullopt) << "a job has no URL";

  auto calls = bodies.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    if (call.direct) {
      EXPECT_TRUE(call.input.first_run);
      EXPECT_EQ(call.input.headers, nlohmann::json::parse(R"([["Cookie","c=1"]])"));
    } else {
      EXPECT_EQ(call.input.spec.as_custom()->json, "not a manifest");
      EXPECT_EQ(call.input.headers, std::nullopt);
    }
  }
  flush_store();
  // The text of a job is stored as a plain string inside the spec, without being parsed, so even
  // text that is not JSON comes through unchanged.
  EXPECT_EQ(rows("SELECT spec_json FROM tasks WHERE id = '" + job_id + "'", 1),
            (std::vector<std::vector<std::string>>{{R"({"json":"not a manifest","kind":"Custom"})"}}));
}

TEST_F(PauseResumeTest, bodies_wait_for_a_permit_of_the_semaphore_they_started_on) {
  mivo::AppSettings settings;
  // With a single permit the first body, held by the gate, uses up the whole semaphore and the
  // second has to wait. It also fixes the order of the recorded calls, so calls[1] can be checked
  // by index at the end.
  settings.concurrent_limit = 1;
  write_settings(settings);
  start();
  Gate gate;
  bodies.gate = &gate;
  core().set_task_bodies(bodies.bodies());
  const std::string first = core().add_task(TaskSpec::Url{"https://v/1", std::nullopt, std::nullopt});
  ASSERT_TRUE(bodies.wait_for(1));
  const std::string second = core().add_task(TaskSpec::Url{"https://v/2", std::nullopt, std::nullopt});

  // A larger limit reaches only bodies started after it.
  settings.concurrent_limit = 4;
  ASSERT_TRUE(core().update_settings(settings));
  // That something does not happen can only be seen by giving it time. If raising the limit from 1
  // to 4 had reached the waiting body, it would have started within this pause and been recorded
  // as a second call.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bodies.calls().size(), 1u);
  EXPECT_EQ(core().get_task(second)->status, "Pending");

  // Resuming the waiting task starts no second body for it.
  core().pause(second);
  // Unlike a running body, a waiting one has not acted on the cancel, so resume can clear the
  // flags at once and leave it in the queue. If the flag stayed raised, the body would find itself
  // cancelled when its permit came.
  EXPECT_TRUE(core().resume(second));
  EXPECT_FALSE(core().task_record(second)->cancel_flag->load());

  const auto events = queued_events();
  const std::string second_started = R"({"type":"TaskStarted","task_id":")" + second + R"("})";
  EXPECT_EQ(std::count(events.begin(), events.end(), second_started), 0);

  gate.open();
  ASSERT_TRUE(core().wait_for_bodies(5s));
  auto calls = bodies.calls();
  ASSERT_EQ(calls.size(), 2u) << "one body per task";
  EXPECT_EQ(calls[1].input.task_id, second);
  EXPECT_EQ(core().get_task(first)->status, "Running") << "the recording body sets no end state";
}

TEST_F(PauseResumeTest, a_body_without_an_implementation_fails_its_task) {
  start();
  const std::string id = core().add_task(TaskSpec::Url{"https://v/1", std::nullopt, std::nullopt});
  ASSERT_TRUE(core().wait_for_bodies(5s));
  EXPECT_EQ(core().get_task(id)->status, "Failed");
  auto events = queued_events();
  // The three events are the addition, the start and the failure. A missing implementation is
  // noticed only after the body has its permit, so the task passes through Running and ends like
  // any other failed download instead of being refused by add_task.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], R"({"type":"TaskStarted","task_id":")" + id + R"("})");
  EXPECT_NE(events[2].find(R"("type":"TaskFailed")"), std::string::npos);
  EXPECT_NE(events[2].find(R"("message":"no task body")"), std::string::npos);
}

TEST_F(PauseResumeTest, resume_all_and_interrupted_downloads_pick_their_tasks) {
  const std::string job = mivo::stored_spec_json(TaskSpec(TaskSpec::Custom{"{}"}), nullptr);
  seed({
      {"stopped-url", url_spec_json("https://v/1.m3u8"), "Stopped", 0, std::nullopt, 1},
      {"failed-url", url_spec_json("https://v/2"), "Failed", 0, std::nullopt, 1},
      {"stopped-job", job, "Stopped", 0, std::nullopt, 1},
      {"done-url", url_spec_json("https://v/3"), "Completed", 1, std::nullopt, mivo::unix_now()},
  });
  start();
  core().set_download_runner(runner.runner());
  core().set_task_bodies(bodies.bodies());

  // Only the stopped URL task is picked. Failed and completed downloads are left alone, and so is
  // the stopped job, which has no URL. Being Stopped is enough here because the row carries no
  // user pause; a task the user paused is passed over at launch.
  EXPECT_EQ(core().resume_interrupted_downloads(), 1u);
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].id, "stopped-url");
  // Without this the task would still be waiting, and resume_all would count it too and return 3
  // instead of 2.
  core().notify_task_started("stopped-url");  // its run holds a permit

  EXPECT_EQ(core().resume_all(), 2u) << "not the running one, not the completed one";
  ASSERT_TRUE(core().wait_for_bodies(5s));
  ASSERT_EQ(runner.calls().size(), 2u);
  // An installed runner serves URL tasks only. The job goes to the built-in bodies even though a
  // runner is present, which is why one resume_all adds a call to each recorder.
  EXPECT_EQ(runner.calls()[1].id, "failed-url");
  ASSERT_EQ(bodies.calls().size(), 1u);
  EXPECT_FALSE(bodies.calls()[0].direct);
  EXPECT_FALSE(bodies.calls()[0].input.first_run);
  EXPECT_EQ(bodies.calls()[0].input.task_id, "stopped-job");

  // A completed task can be started again once it was paused.
  core().pause_all();
  // resume_all passed over this task before because it is completed. A direct resume accepts it
  // now that pause_all has raised its cancel flag, so the flag and not the status decides here.
  EXPECT_TRUE(core().resume("done-url"));
  EXPECT_EQ(runner.calls().back().id, "done-url");
}

TEST_F(PauseResumeTest, reset_and_resume_restarts_an_hls_task_from_its_segments) {
  mivo::AppSettings settings;
  settings.m3u8_ad_auto_cut = true;
  write_settings(settings);
  const fs::path out = sandbox().path() / "dl";
  write_work_folder(out, "clip", 100, 40);
  const fs::path output = sandbox().write("dl/clip.mp4", "old result");
  const std::string meta = R"({"name":"clip","output_dir":")" + out.string() + R"("})";
  seed({{"hls", url_spec_json("https://v/a.m3u8", meta), "Completed", 1.0, output.string(), mivo::unix_now()},
        {"page", url_spec_json("https://v/page", meta), "Failed", 0.7, std::nullopt, 1}});
  start();
  core().set_download_runner(runner.runner());
  // This is the state the core itself uses, so the two writes below stand for a decision already
  // made against the setting: locked, and not cut. After the reset there must be a new object,
  // unlocked and with cut taken from the setting, while a run that still holds the old object
  // cannot influence the new one.
  auto old_ad = core().task_ad_state("hls");
  old_ad->locked = true;
  old_ad->cut = false;

  EXPECT_TRUE(core().reset_and_resume("hls"));
  auto view = core().get_task("hls");
  // The work folder holds 40 of 100 segments, and 40 / 100 * 0.9 gives 0.36. The earlier 1.0 is
  // dropped, yet the segments on disk still count because the restarted run continues from them.
  EXPECT_DOUBLE_EQ(view->progress, 0.36);
  EXPECT_FALSE(fs::exists(output)) << "the output file is deleted";
  EXPECT_TRUE(fs::exists(out / "clip.mp4.mvd" / "playlist.json")) << "the work folder is kept";
  EXPECT_NE(core().task_ad_state("hls"), old_ad);
  EXPECT_FALSE(view->ad_locked);
  EXPECT_TRUE(view->ad_cut);
  EXPECT_EQ(view->status, "Pending");
  EXPECT_EQ(runner.calls().back().id, "hls");

  // This task names the same output folder and the same clip, so the same 40 segments are there to
  // be found. Its progress still falls from 0.7 to 0, which shows that the segments are counted
  // for HLS tasks alone.
  EXPECT_TRUE(core().reset_and_resume("page"));
  EXPECT_DOUBLE_EQ(core().get_task("page")->progress, 0.0) << "other kinds start from zero";
  EXPECT_FALSE(core().reset_and_resume("ghost"));
}

TEST_F(PauseResumeTest, remove_cancels_forgets_and_deletes_what_belongs_to_the_task) {
  start();
  auto cached = core().store_thumbnail_base64("data:image/png;base64,iVBORw0KGgo=");
  ASSERT_TRUE(cached) << cached.error();
  const fs::path keep_out = sandbox().write("out/keep.mp4", "x");
  const fs::path drop_out = sandbox().write("out/drop.mp4", "x");
  const fs::path foreign = sandbox().write("elsewhere/picture.png", "not ours");
  core().register_download_task({.id = "keep", .kind = "ytdlp", .url = "u1", .thumbnail = *cached});
  core().register_download_task({.id = "drop", .kind = "ytdlp", .url = "u2", .thumbnail = foreign.string()});
  core().complete_task("keep", 1, keep_out.string(), std::nullopt);
  core().complete_task("drop", 1, drop_out.string(), std::nullopt);
  // Taken before the removal, since the core forgets the task. The record outlives that for
  // whoever holds it, and this is how a run still in progress learns that it has to stop.
  const auto flags = core().task_record("keep");
  (void)queued_events();

  EXPECT_TRUE(core().remove("keep", false));
  EXPECT_TRUE(flags->user_paused->load());
  EXPECT_TRUE(flags->cancel_flag->load());
  EXPECT_TRUE(fs::exists(keep_out));
  EXPECT_FALSE(fs::exists(*cached)) << "the cached thumbnail goes";
  EXPECT_EQ(core().get_task("keep"), std::nullopt);

  EXPECT_TRUE(core().remove("drop", true));
  EXPECT_FALSE(fs::exists(drop_out));
  EXPECT_TRUE(fs::exists(foreign)) << "a thumbnail path outside the cache is never deleted";
  EXPECT_FALSE(core().remove("drop", true));
  EXPECT_TRUE(queued_events().empty()) << "removal is not announced";

  core().register_download_task({.id = "row", .kind = "ytdlp", .url = "u3", .thumbnail = "https://img/x.jpg"});
  EXPECT_TRUE(core().remove("row", true));
  flush_store();
  EXPECT_TRUE(rows("SELECT id FROM tasks", 1).empty());
  // The answer for a removed id has to remain true: a run that ends after the removal asks for it,
  // and would otherwise report its cancelled download as a failure.
  EXPECT_TRUE(core().is_user_paused("row")) << "a removed task ends as stopped";
}

TEST_F(PauseResumeTest, clear_completed_removes_only_completed_tasks_and_keeps_their_files) {
  start();
  EXPECT_EQ(core().clear_completed(), 0u);
  auto cached = core().store_thumbnail_base64("R0lGODlh");
  ASSERT_TRUE(cached);
  const fs::path out = sandbox().write("out/a.mp4", "x");
  core().register_download_task({.id = "a", .kind = "ytdlp", .url = "u1", .thumbnail = *cached});
  core().register_download_task({.id = "b", .kind = "ytdlp", .url = "u2"});
  core().complete_task("a", 1, out.string(), std::nullopt);
  // Keeps the record reachable once the task is gone, so that its flags can be read. Clearing
  // differs from remove here: only the cancel flag goes up, and the output file stays while the
  // cached thumbnail is deleted.
  const auto flags = core().task_record("a");

  EXPECT_EQ(core().clear_completed(), 1u);
  EXPECT_EQ(core().get_task("a"), std::nullopt);
  ASSERT_TRUE(core().get_task("b").has_value());
  EXPECT_TRUE(flags->cancel_flag->load());
  EXPECT_FALSE(flags->user_paused->load()) << "clearing sets the cancel flag alone";
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(*cached));
}

TEST_F(PauseResumeTest, at_the_next_launch_only_interrupted_downloads_resume_and_paused_ones_stay_paused) {
  start();
  core().register_download_task(
      {.id = "paused", .kind = "m3u8", .url = "https://v/p.m3u8", .meta_json = R"({"name":"p"})"});
  core().register_download_task(
      {.id = "running", .kind = "m3u8", .url = "https://v/r.m3u8", .meta_json = R"({"name":"r"})"});
  core().register_download_task(
      {.id = "waiting", .kind = "m3u8", .url = "https://v/w.m3u8", .meta_json = R"({"name":"w"})"});
  core().notify_task_started("running");
  ASSERT_TRUE(core().pause("paused"));
  core().stop_task("paused");
  // Paused and resumed again before the end: it was running.
  ASSERT_TRUE(core().pause("waiting"));
  core().stop_task("waiting");
  core().set_download_runner(runner.runner());
  ASSERT_TRUE(core().resume("waiting"));
  // The next start reads the tasks back from the store, so the last status changes have to be
  // written out first. At this point one task is stored as running, one as waiting and one as
  // stopped by the user.
  flush_store();

  start();  // the next launch
  core().set_download_runner(runner.runner());
  // The recorder already holds the resume of the waiting task from before the relaunch. Counting
  // from here leaves that call out, so only what the new launch started is compared.
  const std::size_t before = runner.calls().size();
  EXPECT_EQ(core().resume_interrupted_downloads(), 2u);
  std::vector<std::string> resumed;
  for (std::size_t i = before; i < runner.calls().size(); ++i) resumed.push_back(runner.calls()[i].id);
  std::sort(resumed.begin(), resumed.end());
  EXPECT_EQ(resumed, (std::vector<std::string>{"running", "waiting"}));
  EXPECT_EQ(core().get_task("paused")->status, "Stopped");
  EXPECT_TRUE(core().is_user_paused("paused"));

  // The user resumes it; the launch after that treats it as interrupted.
  ASSERT_TRUE(core().resume("paused"));
  flush_store();
  start();
  core().set_download_runner(runner.runner());
  // The two downloads resumed at the previous launch were never stopped, so they count as
  // interrupted once more. The third is the formerly paused one: resuming it took back the stored
  // pause and made it Pending.
  EXPECT_EQ(core().resume_interrupted_downloads(), 3u);
}

// The next launch gives the permits first to the downloads that ran when
// the process ended, then to those that waited, each in the order they
// were added (tasks added in one second by the order of their rows).
TEST_F(PauseResumeTest, at_the_next_launch_running_downloads_resume_first_then_waiting_ones_in_the_order_added) {
  // The last column is the time each task was added, and the rows are shuffled on purpose. Running
  // rows come first by time, 15 then 20, followed by the waiting ones, 10, 30, 40 and 40. The tie
  // goes to same-b because its row comes first, not by id. The failed task is the oldest of all
  // and is still left out.
  seed({
      {"w-late", url_spec_json("https://v/1.m3u8"), "Pending", 0, std::nullopt, 30},
      {"r-late", url_spec_json("https://v/2.m3u8"), "Running", 0, std::nullopt, 20},
      {"w-early", url_spec_json("https://v/3"), "Pending", 0, std::nullopt, 10},
      {"r-early", url_spec_json("https://v/4"), "Running", 0, std::nullopt, 15},
      {"same-b", url_spec_json("https://v/5"), "Pending", 0, std::nullopt, 40},
      {"same-a", url_spec_json("https://v/6"), "Pending", 0, std::nullopt, 40},
      {"failed", url_spec_json("https://v/7"), "Failed", 0, std::nullopt, 5},
  });
  start();
  core().set_download_runner(runner.runner());
  EXPECT_EQ(core().resume_interrupted_downloads(), 6u);
  std::vector<std::string> order;
  for (const auto& call : runner.calls()) {
    order.push_back(call.id);
    EXPECT_EQ(call.status_at_call, "Pending") << call.id << ": waiting for its permit";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"r-early", "r-late", "w-early", "w-late", "same-b", "same-a"}));
  EXPECT_EQ(core().active_task_count(), 0u);

  // Tasks added in this run come after the reloaded ones.
  core().register_download_task({.id = "new", .kind = "ytdlp", .url = "https://v/8"});
  core().stop_task("new");
  core().stop_task("same-a");
  core().stop_task("r-early");
  // All eight tasks count, but only four get a new run: the failed one and the three just stopped.
  // The other four are still waiting and keep their runs.
  EXPECT_EQ(core().resume_all(), 8u) << "the waiting ones go on as they are";
  std::vector<std::string> again;
  for (std::size_t i = order.size(); i < runner.calls().size(); ++i) again.push_back(runner.calls()[i].id);
  // The three were stopped in the reverse order, which has no effect. The order fixed at launch
  // holds: r-early was running then, so it stays ahead of the failed task although that one is
  // older (5 against 15). The task registered in this session comes last.
  EXPECT_EQ(again, (std::vector<std::string>{"r-early", "failed", "same-a", "new"}));
}

TEST_F(PauseResumeTest, a_paused_download_shows_its_size_and_bytes_at_the_next_launch) {
  start();
  core().register_download_task({.id = "file", .kind = "ytdlp", .url = "https://v/big.zip", .meta_json = "{}"});
  core().notify_task_started("file");
  core().update_task_meta("file", std::nullopt, std::nullopt, 200'000'000);
  core().update_task_progress("file", 1'000'000, 12, 0.32);
  // With a known size the bytes follow from the progress: 0.32 of 200,000,000 is 64,000,000. The
  // 12 passed as eta plays no part in that.
  EXPECT_EQ(core().get_task("file")->downloaded, 64'000'000u);
  // A stream of unknown size counts in the eta; a pause cut its third
  // segment off half-way, so the two on disk hold less than it showed.
  const fs::path out = sandbox().path() / "videos";
  write_work_folder(out, "clip", 10, 2);
  core().register_download_task({.id = "stream",
                                 .kind = "m3u8",
                                 .url = "https://v/a.m3u8",
                                 .meta_json = R"({"name":"clip","output_dir":")" + out.string() + R"("})"});
  core().notify_task_started("stream");
  core().update_task_progress("stream", 1000, 5, 0.27);
  for (const char* id : {"file", "stream"}) {
    ASSERT_TRUE(core().pause(id));
    core().stop_task(id);
  }
  flush_store();

  start();  // the next launch
  const auto view = core().get_task("file");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->status, "Stopped");
  EXPECT_DOUBLE_EQ(view->progress, 0.32);
  EXPECT_EQ(view->size, 200'000'000u);
  EXPECT_EQ(view->downloaded, 64'000'000u) << "the card reads 64 MB of 200 MB, not 0 B";
  // The larger of two figures wins. The two segments on disk hold 2 bytes each, 4 in all, which is
  // less than the 5 shown before the pause. With nine segments, after the next start, the disk
  // gives 18 and takes over.
  EXPECT_EQ(core().get_task("stream")->downloaded, 5u) << "never less than the card showed";
  write_work_folder(out, "clip", 10, 9);
  start();
  EXPECT_EQ(core().get_task("stream")->downloaded, 18u) << "the segments on disk, when they hold more";
}

// What a removal "with files" may take: the task's work folders and part
// files in its output folder; everything else there stays.
struct OutputFolder {
  fs::path dir;
  std::vector<fs::path> owned;
  std::vector<fs::path> others;
};

// Lays out one folder for a task named clip. Owned are entries with exactly one extension between
// the name and .mvd, and the hidden part file. The others come close without matching: another
// task's numbered name, a name with one more dot, finished files, and a folder outside. Each entry
// is the path to check, so for a folder the parents of the written file are taken.
OutputFolder fill_output_folder(const mivo_test::Sandbox& box) {
  OutputFolder f;
  f.dir = box.path() / "downloads";
  f.owned = {box.write("downloads/clip.mp4.mvd/segments/000000.ts", "ts").parent_path().parent_path(),
             box.write("downloads/clip.webm.mvd/v.webm", "v").parent_path(),
             box.write("downloads/.clip.mkv.part.mkv", "part")};
  f.others = {box.write("downloads/clip (2).mp4.mvd/playlist.json", "{}").parent_path(),
              box.write("downloads/clip.x.mp4.mvd/playlist.json", "{}").parent_path(),
              box.write("downloads/clip.mp4", "someone else's"), box.write("downloads/other.mp4", "o"),
              box.write("outside/clip.mp4.mvd/keep", "k")};
  // The link fits the pattern of a work folder but leads outside. It is in neither list, as a
  // deletion that followed it would empty the outside folder, and that is checked through the keep
  // file.
  fs::create_directory_symlink(box.path() / "outside" / "clip.mp4.mvd", f.dir / "clip.ogg.mvd");
  return f;
}

TEST_F(PauseResumeTest, remove_with_files_deletes_the_task_s_work_folders_and_part_files_once_its_run_stopped) {
  start();
  const OutputFolder f = fill_output_folder(sandbox());
  const std::string meta = R"({"name":"clip","output_dir":")" + f.dir.string() + R"("})";
  // Looks at the entry itself and does not follow links. With a plain exists, a link whose target
  // had been deleted would read as missing, and the check could not tell which of the two had
  // gone.
  auto exists = [](const fs::path& p) { return fs::exists(fs::symlink_status(p)); };

  // Without "Also delete downloaded file(s)" everything stays.
  core().register_download_task({.id = "keep", .kind = "m3u8", .url = "https://v/a.m3u8", .meta_json = meta});
  core().stop_task("keep");
  ASSERT_TRUE(core().remove("keep", false));
  for (const auto& p : f.owned) EXPECT_TRUE(exists(p)) << p;

  // With it, while the download still runs: nothing goes until it has stopped.
  core().register_download_task({.id = "drop", .kind = "m3u8", .url = "https://v/a.m3u8", .meta_json = meta});
  // The task was registered but not stopped, so it counts as having a run that may still be
  // writing to these files. The removal succeeds at once and only the deletion is put off.
  ASSERT_TRUE(core().remove("drop", true));
  for (const auto& p : f.owned) EXPECT_TRUE(exists(p)) << p;
  // The core no longer lists this task, yet the call still has an effect: the end of its run sets
  // off the deletion left over from the removal. It is finished when the call returns, so the
  // files can be checked right away.
  core().stop_task("drop");  // the run's end
  for (const auto& p : f.owned) EXPECT_FALSE(exists(p)) << p;
  for (const auto& p : f.others) EXPECT_TRUE(exists(p)) << p;
  EXPECT_TRUE(exists(f.dir / "clip.ogg.mvd")) << "a link is no folder of the task";
  EXPECT_TRUE(exists(sandbox().path() / "outside" / "clip.mp4.mvd" / "keep"));
}

TEST_F(PauseResumeTest, remove_with_files_of_a_stopped_task_deletes_at_once_and_never_outside_its_folder) {
  start();
  const OutputFolder f = fill_output_folder(sandbox());
  // Names that would lead out of the folder are no names of the task.
  for (const char* name : {"../outside/clip", "..", ""}) {
    // Gives each bad name a task of its own; the empty name yields just "bad". The output folder
    // is a valid one in all three cases, so it is the name alone that keeps the removal from
    // deleting anything.
    const std::string id = std::string("bad") + name;
    core().register_download_task({.id = id,
                                   .kind = "m3u8",
                                   .url = "https://v/a.m3u8",
                                   .meta_json = nlohmann::json{{"name", name}, {"output_dir", f.dir.string()}}.dump()});
    core().stop_task(id);
    ASSERT_TRUE(core().remove(id, true));
  }
  for (const auto& p : f.others) EXPECT_TRUE(fs::exists(p)) << p;
  for (const auto& p : f.owned) EXPECT_TRUE(fs::exists(p)) << p;

  // A task reloaded at start-up has no run: its files go at once.
  seed({{"old", url_spec_json("https://v/a.m3u8", R"({"name":"clip","output_dir":")" + f.dir.string() + R"("})"),
         "Stopped", 0, std::nullopt, 1}});
  start();
  // After the reload no run exists that could report an end, so waiting for one would leave the
  // files there for good. The deletion therefore takes place within remove itself, and the checks
  // follow without any stop_task.
  ASSERT_TRUE(core().remove("old", true));
  for (const auto& p : f.owned) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : f.others) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace core_test
