// The one URL-task runner: the task meta and headers it reads, and a run
// over a real core that waits while the managed runtime is laid out.
#include "mivo/url_runner.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo/task_records.hpp"
#include "mivo/url_task_meta.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/poll.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::read_url_task_meta;
using mivo::TaskHeaders;
using mivo::UrlTaskMeta;
using namespace std::chrono_literals;

// The record holds each key as an optional, and the reader judges keys one by one, so a value of
// the wrong type empties only its own field. Inside subtitle_langs the same leniency applies per
// element: ["en",5,"de"] reads as en and de. The unknown key is passed over without spoiling the
// rest.
TEST(UrlTaskMeta, keys_of_another_type_count_as_absent_and_the_others_still_read) {
  auto full = read_url_task_meta(
      R"({"name":"Clip","audio_only":true,"video_format_id":"137","audio_format_id":"140",)"
      R"("subtitle_langs":["en",5,"de"],"output_dir":"/out","payload":"#EXTM3U","thumbnail":"https://i/t.jpg",)"
      R"("page_url":"https://p/","title":"Clip: the tour","unknown":1})");
  EXPECT_EQ(full.name, "Clip");
  EXPECT_EQ(full.title, "Clip: the tour");
  EXPECT_EQ(full.audio_only, true);
  EXPECT_EQ(full.video_format_id, "137");
  EXPECT_EQ(full.audio_format_id, "140");
  EXPECT_EQ(full.subtitle_langs, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(full.output_dir, "/out");
  EXPECT_EQ(full.payload, "#EXTM3U");
  EXPECT_EQ(full.thumbnail, "https://i/t.jpg");
  EXPECT_EQ(full.page_url, "https://p/");

  // The text "true" is not taken for a boolean, a lone "en" is not wrapped into a list, and null
  // reads like a missing key. The payload comes last and still arrives, which shows that the
  // mismatches before it did not end the read.
  auto typed =
      read_url_task_meta(R"({"name":5,"audio_only":"true","subtitle_langs":"en","output_dir":null,"payload":"p"})");
  EXPECT_EQ(typed.name, std::nullopt);
  EXPECT_EQ(typed.audio_only, std::nullopt);
  EXPECT_EQ(typed.subtitle_langs, std::nullopt);
  EXPECT_EQ(typed.output_dir, std::nullopt);
  EXPECT_EQ(typed.payload, "p");
  // An empty list asks for no subtitles; it is not an absent key.
  EXPECT_EQ(read_url_task_meta(R"({"subtitle_langs":[]})").subtitle_langs, std::vector<std::string>{});
  // Text that is not one whole JSON object yields an empty record rather than an error. The last
  // sample begins with a valid object, yet its name is not kept, because trailing text rejects the
  // whole input.
  for (const char* bad : {"not json", "[1,2]", "\"text\"", "null", "{\"name\":\"a\"} trailing"}) {
    auto none = read_url_task_meta(std::string(bad));
    EXPECT_EQ(none.name, std::nullopt) << bad;
    EXPECT_EQ(none.subtitle_langs, std::nullopt) << bad;
  }
  EXPECT_EQ(read_url_task_meta(std::nullopt).name, std::nullopt);
}

// What the stored files hold today reads back as the record the bridge
// and the dialog meant, and the record writes the same keys.
TEST(UrlTaskMeta, stored_meta_of_the_bridge_and_the_dialog_reads_and_writes_under_the_same_keys) {
  // The two texts differ where the writer normalises: it leaves out keys whose value is null and
  // puts the keys in its own fixed order. "dialog with a name" stores name last and gets it back
  // first.
  struct Case {
    const char* label;
    const char* stored;   // as written before the record existed
    const char* written;  // the record's own writing of it
  } cases[] = {
      {"bridge HLS",
       R"({"name":"Clip","thumbnail":null,"output_dir":"/d","payload":"#EXTM3U","page_url":"https://v/w"})",
       R"({"name":"Clip","output_dir":"/d","payload":"#EXTM3U","page_url":"https://v/w"})"},
      {"bridge yt-dlp",
       R"({"name":"P","thumbnail":"https://i/t.jpg","output_dir":"/d","audio_only":false,)"
       R"("video_format_id":null,"audio_format_id":"140","subtitle_langs":["en"]})",
       R"({"name":"P","thumbnail":"https://i/t.jpg","output_dir":"/d","audio_only":false,)"
       R"("audio_format_id":"140","subtitle_langs":["en"]})"},
      {"dialog", R"({"audio_only":true,"audio_format_id":"251"})", R"({"audio_only":true,"audio_format_id":"251"})"},
      {"dialog with a name", R"({"video_format_id":"137","subtitle_langs":[],"name":"N"})",
       R"({"name":"N","video_format_id":"137","subtitle_langs":[]})"},
      {"a task with its title", R"m({"title":"N: one","name":"N_ one (2)"})m",
       R"m({"name":"N_ one (2)","title":"N: one"})m"},
  };
  for (const auto& c : cases) {
    const UrlTaskMeta meta = read_url_task_meta(std::string(c.stored));
    const std::string written = mivo::write_url_task_meta(meta);
    // Comparing the text itself also pins key order and spacing, which the key-by-key check below
    // cannot see.
    EXPECT_EQ(written, c.written) << c.label;
    // Every key the old text gave a value keeps it.
    const auto stored = nlohmann::json::parse(c.stored);
    const auto again = nlohmann::json::parse(written);
    // Null values are skipped because the writer drops them, as with the thumbnail of "bridge
    // HLS". For the others, at() throws on a missing key, so a lost key fails the test as surely
    // as a changed value.
    for (const auto& [key, value] : stored.items()) {
      if (!value.is_null()) {
        EXPECT_EQ(again.at(key), value) << c.label << " " << key;
      }
    }
  }
}

// Unlike the task meta, the header list is all or nothing: [["A","1"],["B",2]] gives no headers at
// all, not just A. An object, a pair with one element and broken text also read as an empty list,
// with no error reported.
TEST(TaskHeaders, headers_json_is_a_list_of_text_pairs_or_nothing_and_writes_back_the_same) {
  struct Case {
    std::optional<std::string> in;
    TaskHeaders out;
  } cases[] = {
      {std::nullopt, {}},
      {R"([["Referer","https://p/"],["User-Agent","x"]])", {{"Referer", "https://p/"}, {"User-Agent", "x"}}},
      {R"({"User-Agent":"x"})", {}},
      {R"([["Referer"]])", {}},
      {R"([["A","1"],["B",2]])", {}},
      {"not json", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    const TaskHeaders read = mivo::task_headers_from_json(c.in);
    EXPECT_EQ(read, c.out) << c.in.value_or("<none>");
    // The round trip starts from what was read, not from the input text, so the rejected inputs
    // also check that an empty list survives being written and read again.
    EXPECT_EQ(mivo::task_headers_from_json(mivo::task_headers_json(read)), read) << c.in.value_or("<none>");
  }
}

// Five of the six headers carry credentials and must be dropped for a foreign target, while
// Referer goes along everywhere. The mixed spellings, such as Cookie beside proxy-authorization,
// call for a match that ignores letter case.
TEST(TaskHeaders, credentials_stay_on_their_own_host) {
  const TaskHeaders all = {{"Cookie", "s=1"},  {"Authorization", "Bearer x"}, {"proxy-authorization", "p"},
                           {"X-Api-Key", "k"}, {"x-auth-token", "t"},         {"Referer", "r"}};
  const TaskHeaders plain = {{"Referer", "r"}};
  struct Case {
    const char* source;
    const char* target;
    TaskHeaders expected;
  };
  // The path may differ, but the port counts as part of the host: cdn.test and cdn.test:8443 do
  // not share credentials. A source that cannot be parsed matches no target, so the credentials
  // are withheld in that case too.
  const std::vector<Case> cases = {
      {"https://cdn.test/a.m3u8", "https://cdn.test/thumb.jpg", all},
      {"https://cdn.test/a.m3u8", "https://img.test/thumb.jpg", plain},
      {"https://cdn.test/a.m3u8", "https://cdn.test:8443/thumb.jpg", plain},
      {"not a url", "https://cdn.test/thumb.jpg", plain},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::headers_for_target(all, c.source, c.target), c.expected) << c.target;
}

TEST(TaskHeaders, only_web_addresses_start_a_thumbnail_side_task) {
  struct Case {
    const char* text;
    bool web;
  } cases[] = {{"https://i/t.jpg", true}, {"http://i/t.jpg", true},
               {"/home/u/t.jpg", false},  {"htt", false},
               {"HTTP://i/t.jpg", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(mivo::is_web_thumbnail(c.text), c.web) << c.text;
}

// A task bound for yt-dlp while the runtime is still laid out waits for
// the set-up: it stays running (the card shows it as being analysed) and
// only then resolves, instead of failing for want of yt-dlp.
TEST(UrlRunner, a_ytdlp_task_added_during_the_runtime_set_up_waits_for_it_and_then_runs) {
  mivo_test::Sandbox sandbox;
  mivo_test::CoreSession session{sandbox};
  // These are atomics because the stub below runs for the task while the test body reads them.
  std::atomic<int> resolved{0};
  std::atomic<bool> setup_over{false};
  std::atomic<bool> ran_during_setup{false};
  auto env = std::make_shared<mivo::UrlRunEnvironment>();
  env->ffmpeg_available = [](const std::string&) { return true; };
  // This stands in for the yt-dlp run. It notes whether it was called before the set-up ended,
  // then leaves a real file behind, since the result names one; 5 is the byte count of "media".
  env->download_ytdlp = [&](const mivo::YtdlpCall& call) -> mivo::Result<mivo::YtdlpDone> {
    if (!setup_over) ran_during_setup = true;
    ++resolved;
    const fs::path file = call.output_dir / "Page.mp4";
    // An ofstream does not create folders, so the output folder has to exist before the file is
    // opened.
    fs::create_directories(call.output_dir);
    std::ofstream(file) << "media";
    return mivo::YtdlpDone{file, 5};
  };
  // The set-up counts as running while this object lives. It sits on the heap so that the test can
  // end it midway with reset().
  auto setup = std::make_unique<mivo::RuntimeSetupHold>();
  ASSERT_TRUE(mivo::runtime_setup_running());
  const std::string url = "http://127.0.0.1:9/watch?v=1";
  ASSERT_TRUE(mivo::start_new_url_task({session.core(), "page", url, {}, {}, nullptr, mivo::UrlRoute::Ytdlp}, env));
  ASSERT_TRUE(session.wait_for("TaskStarted", "page", 10s));
  // That something does not happen sends no event to wait for, so the task gets half a second in
  // which a runner that did not wait would reach the stub or fail.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(resolved, 0);
  EXPECT_TRUE(session.events_of("TaskFailed").empty());
  auto record = session.core().task_record("page");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, mivo::task_status::kRunning);

  // The flag must change before the hold is released. In the other order the task could wake and
  // call the stub while the flag is still false, and ran_during_setup would be set wrongly.
  setup_over = true;
  setup.reset();
  EXPECT_FALSE(mivo::runtime_setup_running());
  ASSERT_TRUE(session.wait_for("TaskCompleted", "page", 20s));
  EXPECT_EQ(resolved, 1);
  EXPECT_FALSE(ran_during_setup);
}

// A pause while the task waits for the set-up ends it Stopped at once.
TEST(UrlRunner, a_pause_during_the_wait_for_the_runtime_stops_the_task) {
  mivo_test::Sandbox sandbox;
  mivo_test::CoreSession session{sandbox};
  std::atomic<int> resolved{0};
  auto env = std::make_shared<mivo::UrlRunEnvironment>();
  env->ffmpeg_available = [](const std::string&) { return true; };
  env->download_ytdlp = [&](const mivo::YtdlpCall&) -> mivo::Result<mivo::YtdlpDone> {
    ++resolved;
    return mivo::fail("not reached");
  };
  // This hold lasts until the test ends, so TaskStopped has to arrive while the set-up is still
  // running: the pause itself must break the wait. Being declared after the session, the hold is
  // also released before the session is torn down.
  mivo::RuntimeSetupHold setup;
  const std::string url = "http://127.0.0.1:9/watch?v=2";
  ASSERT_TRUE(mivo::start_new_url_task({session.core(), "paused", url, {}, {}, nullptr, mivo::UrlRoute::Ytdlp}, env));
  ASSERT_TRUE(session.wait_for("TaskStarted", "paused", 10s));
  ASSERT_TRUE(session.core().pause("paused"));
  EXPECT_TRUE(session.wait_for("TaskStopped", "paused", 10s));
  EXPECT_EQ(resolved, 0);
}

}  // namespace
