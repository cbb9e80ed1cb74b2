// The commands that need the core, JSON in and JSON out through the plugin,
// over a real core on a SQLite file in a temporary folder.
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_fixture.hpp"
#include "mivo/sqlite.hpp"
#include "mivo/base64.hpp"
#include "mivo/core.hpp"
#include "mivo/fault.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/rules.hpp"
#include "mivo/settings.hpp"
#include "mivo/time.hpp"
#include "mivo_plugin/plugin.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

using mivo::plugin::Outcome;
using mivo_plugin_test::CoreCommands;
using mivo_plugin_test::eventually;
using mivo_plugin_test::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Sends JSON commands through the plugin's dispatch and checks three things: the answer, the
// events recorded by the fake host, and the state of the core or its files. Each test starts with
// its own sandbox, plugin and core, because the fixture has already dispatched init_core before
// the body runs. Values are compared through call, exact text through call_text and error messages
// through rejection. The store and the event channel work on other threads, so results are polled
// with eventually unless the command itself promises to answer after the work is done. Later steps
// in a test often build on rows or rules left by earlier ones.
TEST_F(CoreCommands, init_core_makes_one_core_and_later_calls_keep_it) {
  // The fixture captured this log around its own init_core call, the only one that builds a core.
  // The data path ends in a slash because init_args appends one.
  EXPECT_THAT(init_log_, HasSubstr("[mivo-plugin] init_core: db=" + (data_dir() / "mivo.db").string() +
                                   " data=" + data_dir().string() + "/\n"));
  EXPECT_THAT(init_log_, ::testing::Not(HasSubstr("skipping")));
  // The address is kept to compare identity later; an equal configuration would not prove that the
  // core is the same one.
  const mivo::plugin::Engine* first = plugin_.state()->core.get().get();
  EXPECT_EQ(core().config().db_path, (data_dir() / "mivo.db").string());
  EXPECT_EQ(core().config().bundle_id, "app.corvalent.mivo");

  // A reload of the interface calls again, here with other paths and from
  // several threads at once: still the first core.
  fs::path other = box_.path() / "other";
  ::testing::internal::CaptureStderr();
  // Each future is joined by get below before the captured log is read, so no thread can still be
  // writing to stderr at that point.
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return plugin_.dispatch("init_core", {{"args", init_args(other)}});
    }));
  for (auto& c : calls) {
    Outcome out = c.get();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(**out, json(nullptr));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t skips = 0;
  // Counts occurrences by restarting the search one character past the last hit. All four calls
  // must skip, since the core from SetUp already exists and none of them is the first.
  for (std::size_t at = log.find("core already initialized, skipping re-init\n"); at != std::string::npos;
       at = log.find("core already initialized, skipping re-init\n", at + 1))
    ++skips;
  EXPECT_EQ(skips, 4u);
  // The requested path is logged even by a call that is skipped, so this line says nothing about
  // which database is in use. The pointer and the absent file below settle that.
  EXPECT_THAT(log, HasSubstr("[mivo-plugin] init_core: db=" + (other / "mivo.db").string()));
  EXPECT_EQ(plugin_.state()->core.get().get(), first);
  EXPECT_FALSE(fs::exists(other / "mivo.db"));
}

// Waits for the second event only: if the channel keeps its order, the first has arrived by then.
// The comparison covers every "mivo-event" so far, so an extra, missing or swapped event fails it.
TEST_F(CoreCommands, core_events_reach_the_interface_in_channel_order) {
  EXPECT_EQ(call("open_url", {{"url", "https://example.com/watch?v=1"}}), json(nullptr));
  EXPECT_EQ(call("fail_retry", {{"taskId", "no-such-task"}, {"url", "https://example.com/page"}, {"incognito", false}}),
            json(nullptr));
  ASSERT_TRUE(eventually([&] { return !events_of("FailRetry").empty(); }));
  std::vector<json> seen;
  for (const auto& e : host_->events())
    if (e.name == "mivo-event") seen.push_back(e.payload);
  EXPECT_EQ(seen, (std::vector<json>{
                      {{"type", "OpenUrl"}, {"url", "https://example.com/watch?v=1"}},
                      {{"type", "FailRetry"},
                       {"task_id", "no-such-task"},
                       {"url", "https://example.com/page"},
                       {"incognito", false}},
                  }));
}

// Key order shows only in the text. nlohmann::json sorts the keys of its objects and compares them
// by content, so a check on parsed values would pass for any order; the strings are compared
// instead.
TEST_F(CoreCommands, events_and_records_keep_their_declared_key_order_and_generic_answers_sort_theirs) {
  EXPECT_EQ(call("fail_retry", {{"taskId", "t-1"}, {"url", "https://example.com/p"}, {"incognito", true}}),
            json(nullptr));
  ASSERT_TRUE(eventually([&] { return !events_of("FailRetry").empty(); }));
  for (const auto& e : host_->events()) {
    if (e.name != "mivo-event" || e.payload["type"] != "FailRetry") continue;
    EXPECT_EQ(e.text, R"({"type":"FailRetry","task_id":"t-1","url":"https://example.com/p","incognito":true})");
  }

  // Records answer in the order they are written, not in sorted key order.
  const std::string id = call("add_custom_task", {{"manifestJson", R"({"version": 1, "files": []})"}});
  // The empty job ends on its own thread: compare only once it has settled.
  ASSERT_TRUE(eventually([&] {
    auto settled = core().get_task(id);
    return settled && settled->status == "Failed";
  }));
  // This snapshot becomes the expected text for get_task below. It is valid only because the task
  // has stopped changing.
  auto view = core().get_task(id);
  ASSERT_TRUE(view.has_value());
  // A user rule whose declared order is not the sorted one.
  ASSERT_EQ(
      call("save_user_rules",
           {{"rulesJson", R"([{"id":"mine","domain":"v.example","name":"V","handler":"m3u8","detect":"page"}])"}}),
      json(nullptr));
  // The saved rule had five keys in another order. The answer adds enabled and isDefault with
  // their defaults and sorts all seven.
  const std::string user_rule =
      R"({"detect":"page","domain":"v.example","enabled":true,"handler":"m3u8","id":"mine","isDefault":false,"name":"V"})";
  struct Case {
    const char* command;
    json args;
    std::string expected;
  };
  // The expected texts come straight from the core, serialised by to_value for generic answers and
  // by write for records, so a command that picks the wrong one of the two fails on order alone.
  const Case cases[] = {
      // Generic values: every object's keys in ascending order.
      {"get_settings", json::object(), mivo::json::to_value(core().get_settings()).dump()},
      {"get_user_rules", json::object(), "[" + user_rule + "]"},
      {"get_rules", json::object(), mivo::json::to_value(core().get_merged_rules()).dump()},
      // Records: the declared order.
      {"get_task", {{"taskId", id}}, mivo::json::write(*view)},
      {"list_tasks", json::object(), mivo::json::write(core().list_tasks())},
  };
  for (const auto& c : cases) {
    Outcome out = plugin_.dispatch(c.command, c.args);
    ASSERT_TRUE(out && *out) << c.command;
    EXPECT_EQ((**out).text(), c.expected) << c.command;
  }
  // The settings answer starts with the first key in ascending order, while
  // the file beside the database keeps the record's layout.
  Outcome settings = plugin_.dispatch("get_settings", json::object());
  // The same settings give two layouts: sorted text starts with autoAcceptPluginRequest, while the
  // record's own order starts with downloadDir.
  EXPECT_TRUE((**settings).text().starts_with(R"({"autoAcceptPluginRequest":false,"autoClearCompleted":false,)"));
  EXPECT_TRUE(mivo::json::write(core().get_settings()).starts_with(R"({"downloadDir":"","concurrentLimit":3,)"));
  std::ifstream stored(data_dir() / "rules.json");
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::string stored_text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored_text.find(R"("id")"), std::string::npos);
  // Compares the first position of each key. "id" before "detect" is the declared order; sorted
  // keys would put "detect" first.
  EXPECT_LT(stored_text.find(R"("id")"), stored_text.find(R"("detect")"));
  // The built-in rules come first, sorted too.
  Outcome rules = plugin_.dispatch("get_rules", json::object());
  EXPECT_TRUE((**rules).text().starts_with(R"([{"detect":)"));
  EXPECT_TRUE((**rules).text().ends_with(user_rule + "]"));
}

// Each update replaces the whole record and does not merge into the stored one. resumeOnLaunch
// shows it: set to false by the first update, it is true again after a second update that does not
// mention it.
TEST_F(CoreCommands, settings_are_read_and_replaced_whole) {
  json defaults = call("get_settings");
  // Pins the number of keys the interface receives, so adding or removing a setting must be
  // reflected here.
  EXPECT_EQ(defaults.size(), 19u);
  EXPECT_EQ(defaults, mivo::json::to_value(mivo::AppSettings{}));

  EXPECT_EQ(call("update_settings", {{"settingsJson", R"({"concurrentLimit": 5, "resumeOnLaunch": false})"}}),
            json(nullptr));
  EXPECT_EQ(call("get_settings")["resumeOnLaunch"], false);
  // Keys left out go back to their defaults; the interface's theme is not kept.
  EXPECT_EQ(call("update_settings", {{"settingsJson", R"({"concurrentLimit": 5, "theme": "dark"})"}}), json(nullptr));
  json now = call("get_settings");
  EXPECT_EQ(now["concurrentLimit"], 5);
  EXPECT_EQ(now["resumeOnLaunch"], true);
  EXPECT_FALSE(now.contains("theme"));
  // Reads the settings back from the data folder without going through the running core, which
  // proves that the update was also written to disk.
  EXPECT_EQ(mivo::load_settings(data_dir()).concurrent_limit, 5u);

  const std::string bad = R"({"concurrentLimit": "five"})";
  // The rejection carries the parser's own message unchanged, so the expected text is taken from
  // the parser and not spelled out here.
  EXPECT_EQ(rejection("update_settings", {{"settingsJson", bad}}), mivo::settings_from_json(bad).error());
  // A rejected update leaves the previous settings in force: the limit is still 5.
  EXPECT_EQ(call("get_settings")["concurrentLimit"], 5);
}

TEST_F(CoreCommands, user_rules_are_saved_beside_the_database_and_merged) {
  json builtin = call("get_rules");
  ASSERT_EQ(builtin.size(), 3u);
  EXPECT_EQ(call("get_user_rules"), json::array());

  const json rule = {{"id", "mine"},      {"domain", "video.example"}, {"name", "Example"},
                     {"handler", "m3u8"}, {"detect", "m3u8"},          {"urlPattern", "*.m3u8"}};
  // rulesJson is a string that holds JSON, not a nested array, hence the dump.
  EXPECT_EQ(call("save_user_rules", {{"rulesJson", json::array({rule}).dump()}}), json(nullptr));
  json mine = rule;
  mine["enabled"] = true;
  mine["isDefault"] = false;
  EXPECT_EQ(call("get_user_rules"), json::array({mine}));
  json merged = call("get_rules");
  ASSERT_EQ(merged.size(), 4u);
  // User rules are appended after the three built-in ones, so the merged list has four entries and
  // the saved rule is the last.
  EXPECT_EQ(merged.back(), mine);
  EXPECT_TRUE(fs::exists(data_dir() / "rules.json"));

  const std::string no_id = R"([{"domain": "a", "name": "b", "handler": "m3u8", "detect": "page"}])";
  EXPECT_EQ(rejection("save_user_rules", {{"rulesJson", no_id}}), mivo::rules_from_json(no_id).error());
  // The rule without an id is refused as a whole and the rules saved earlier stay as they were.
  EXPECT_EQ(call("get_user_rules"), json::array({mine}));
}

// Follows one task from creation to removal and checks the answers for unknown ids on the way. The
// order matters: the counts from pause_all and resume_all depend on whether the task is still in
// the list.
TEST_F(CoreCommands, tasks_are_added_listed_viewed_and_removed) {
  const std::string id = call("add_custom_task", {{"manifestJson", R"({"version": 1, "files": []})"}});
  EXPECT_EQ(id.size(), 36u);
  ASSERT_TRUE(eventually([&] { return !events_of("TaskAdded").empty(); }));
  EXPECT_EQ(events_of("TaskAdded").front()["task_id"], id);

  json listed = call("list_tasks");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["task_id"], id);
  // A list entry is a short summary of three keys, while get_task answers with the full view of
  // eighteen.
  EXPECT_EQ(listed[0].size(), 3u);
  json view = call("get_task", {{"taskId", id}});
  EXPECT_EQ(view["task_id"], id);
  EXPECT_EQ(view["kind"], "Custom");
  EXPECT_EQ(view.size(), 18u);

  // An unknown id is mostly an ordinary answer: an empty object for the view and false for the
  // actions. Only set_task_ad_cut, of the commands tried here, rejects it.
  EXPECT_EQ(call("get_task", {{"taskId", "unknown"}}), json::object());
  EXPECT_EQ(call("pause_task", {{"taskId", "unknown"}}), false);
  EXPECT_EQ(call("resume_task", {{"taskId", "unknown"}}), false);
  EXPECT_EQ(call("reset_and_resume", {{"taskId", "unknown"}}), false);
  EXPECT_EQ(rejection("set_task_ad_cut", {{"taskId", "unknown"}, {"cut", true}}), "task not found");
  EXPECT_EQ(call("set_task_ad_cut", {{"taskId", id}, {"cut", true}}), json(nullptr));
  EXPECT_EQ(call("pause_all"), 1);
  EXPECT_EQ(call("pause_task", {{"taskId", id}}), true);
  // The job has no files and does not complete, so there is nothing to clear or to count as
  // completed.
  EXPECT_EQ(call("clear_completed"), 0);
  EXPECT_EQ(call("count_aged_completed", {{"since", 0}, {"until", mivo::unix_now() + 60}}), 0);

  EXPECT_EQ(call("remove_task", {{"taskId", id}, {"removeFiles", false}}), true);
  EXPECT_EQ(call("get_task", {{"taskId", id}}), json::object());
  EXPECT_EQ(call("list_tasks"), json::array());
  // Removing the same task twice is no error; the second call answers false because nothing was
  // left to remove.
  EXPECT_EQ(call("remove_task", {{"taskId", id}, {"removeFiles", false}}), false);
  EXPECT_EQ(call("resume_all"), 0);
}

TEST_F(CoreCommands, close_store_leaves_every_task_and_the_history_in_the_database_file_alone) {
  const std::string id = call("add_custom_task", {{"manifestJson", R"({"version": 1, "files": []})"}});
  // No wait follows this store call, so the row may still be queued when close_store runs. Closing
  // must therefore write out what is pending.
  ASSERT_TRUE(core().store(
      mivo::DbMsg::InsertHistory{"t1", "https://cdn.example/a.mp4", std::nullopt, "/dl/a.mp4", 10, 100, std::nullopt}));
  plugin_.close_store();
  plugin_.close_store();  // a second quit road finds it closed

  const fs::path alone = box_.path() / "copied" / "mivo.db";
  fs::create_directories(alone.parent_path());
  // Copies the main database file and nothing beside it. SQLite can keep recent commits in a side
  // file, so the rows are found in the copy only if closing has moved everything into the main
  // file.
  fs::copy_file(data_dir() / "mivo.db", alone);
  auto db = mivo::sqlite::Database::open(alone.string());
  ASSERT_TRUE(db);
  // Answers -1 when the statement cannot be prepared, stepped or read, so a failed query is never
  // mistaken for a count of 0 or 1.
  auto count = [&](const char* sql) {
    auto s = db->prepare(sql);
    return s && s->step().value_or(false) ? s->integer(0).value_or(-1) : -1;
  };
  // The joined SQL string is a temporary that lives until the end of the full expression, so the
  // pointer from c_str stays valid during the call.
  EXPECT_EQ(count(("SELECT count(*) FROM tasks WHERE id = '" + id + "'").c_str()), 1);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE task_id = 't1'"), 1);
  EXPECT_FALSE(core().store(mivo::DbMsg::DeleteHistory{"t1"})) << "refused once the store is closed";
}

TEST_F(CoreCommands, history_lists_filters_and_deletes_rows) {
  auto row = [&](std::string task, std::string url, std::string path, std::int64_t finished) {
    return mivo::DbMsg::InsertHistory{std::move(task), std::move(url), std::nullopt, std::move(path), 10,
                                      finished,        std::nullopt};
  };
  ASSERT_TRUE(core().store(row("t1", "https://cdn.example/a.mp4", "/dl/Clip One.mp4", 100)));
  ASSERT_TRUE(core().store(row("t2", "https://other.example/b.mp4", "/dl/b.mp4", 200)));
  // A second row for t2: history keeps one row per finished file here and does not replace the
  // earlier one with the same task id.
  ASSERT_TRUE(core().store(row("t2", "https://other.example/c.mp4", "/dl/c.mp4", 300)));
  ASSERT_TRUE(eventually([&] { return call("history")["entries"].size() == 3; }));

  json all = call("history");
  EXPECT_EQ(all["entries"][0]["path"], "/dl/c.mp4");  // newest first
  // The search ignores case, so "CLIP" finds "Clip One.mp4" and leaves out the two t2 rows.
  json filtered = call("history", {{"queryJson", R"({"search": "CLIP", "limit": 100})"}});
  ASSERT_EQ(filtered["entries"].size(), 1u);
  // The entry's id is the task id, its name is the last part of the path, and values that were not
  // stored appear as null instead of being left out.
  EXPECT_EQ(call_text("history", {{"queryJson", R"({"search": "CLIP", "limit": 100})"}}),
            R"({"entries":[{"completed_at":100,"error":null,"id":"t1","name":"Clip One.mp4","page_url":null,)"
            R"("path":"/dl/Clip One.mp4","size":10,"url":"https://cdn.example/a.mp4"}]})");
  // A query that cannot be parsed is treated as no filter: all three rows come back and the call
  // does not reject.
  EXPECT_EQ(call("history", {{"queryJson", "not json"}})["entries"].size(), 3u);

  // Deletes by task id, so both t2 rows go and one of the three remains.
  EXPECT_EQ(call("delete_history", {{"id", "t2"}}), json(nullptr));
  ASSERT_TRUE(eventually([&] { return call("history")["entries"].size() == 1; }));
  // The cutoff is inclusive: the remaining row finished at exactly 100 and is removed by a cutoff
  // of 100.
  EXPECT_EQ(call("delete_history_before", {{"cutoff", 100}}), json(nullptr));
  ASSERT_TRUE(eventually([&] { return call("history")["entries"].empty(); }));
}

TEST_F(CoreCommands, diagnostic_packs_are_listed_deleted_and_expire) {
  auto pack = [](std::string id, std::int64_t created) {
    mivo::DbMsg::InsertDiagnosticPack p;
    p.id = std::move(id);
    p.created_at = created;
    p.platform = "cdn.example";
    p.url = "https://cdn.example/v.m3u8";
    p.error_domain = "Http";
    p.error_kind = "Forbidden";
    p.error_code = 20403;
    p.error_message = "http status 403 Forbidden";
    p.http_status = 403;
    p.engine = "m3u8";
    p.os_type = "macos";
    return p;
  };
  const std::int64_t now = mivo::unix_now();
  EXPECT_EQ(call("list_diagnostic_packs"), json::array());
  // Four days old, 345600 seconds, which is past the age that cleanup keeps. The pack made 60
  // seconds ago is well within it.
  ASSERT_TRUE(core().store(pack("old", now - 4 * 86400)));
  ASSERT_TRUE(core().store(pack("new", now - 60)));
  ASSERT_TRUE(core().store(pack("gone", now - 30)));
  ASSERT_TRUE(eventually([&] { return call("list_diagnostic_packs").size() == 3; }));
  json listed = call("list_diagnostic_packs");
  // Packs are listed newest first: "gone" was created 30 seconds ago, ahead of "new" at 60
  // seconds.
  EXPECT_EQ(listed[0]["id"], "gone");
  EXPECT_EQ(listed[0]["http_status"], 403);
  EXPECT_FALSE(listed[0].contains("headers_json"));

  EXPECT_EQ(call("delete_diagnostic_pack", {{"id", "gone"}}), json(nullptr));
  // Deleting an id that does not exist resolves like any other deletion.
  EXPECT_EQ(call("delete_diagnostic_pack", {{"id", "never-there"}}), json(nullptr));
  EXPECT_EQ(call("cleanup_diagnostic_packs"), json(nullptr));
  // With "gone" deleted and "old" expired, one pack of the three is left.
  ASSERT_TRUE(eventually([&] { return call("list_diagnostic_packs").size() == 1; }));
  EXPECT_EQ(call("list_diagnostic_packs")[0]["id"], "new");
}

TEST_F(CoreCommands, respond_event_hands_the_answer_to_the_waiting_prompt_once) {
  EXPECT_EQ(call("respond_event", {{"id", "nobody-waits"}, {"payloadJson", "{}"}}), false);

  // emit_blocking does not return until the prompt is answered or given up, so it runs on its own
  // thread while this one plays the interface.
  auto asked = std::async(std::launch::async,
                          [&] { return core().emit_blocking(mivo::FileExistsPrompt{.path = "/d/x.bin"}, 10000); });
  ASSERT_TRUE(eventually([&] { return !events_of("Request").empty(); }));
  // The id that links an answer to its prompt is made by the core, so it has to be read from the
  // emitted event.
  json request = events_of("Request").front();
  EXPECT_EQ(request["name"], "file_exists");
  EXPECT_EQ(call("respond_event", {{"id", request["id"]}, {"payloadJson", R"({"accepted": true})"}}), true);
  auto answer = asked.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"accepted", true}}));
  // The first answer used up the prompt, so a second one with the same id finds nobody waiting.
  EXPECT_EQ(call("respond_event", {{"id", request["id"]}, {"payloadJson", "{}"}}), false);
}

TEST_F(CoreCommands, rule_files_are_loaded_and_hit_by_host) {
  fs::path dir = box_.path() / "plugin-rules";
  box_.write("plugin-rules/a.json",
             R"({"rules": [{"host": "example.com", "plugin_id": "p1", "rule_id": "r1"},
                           {"host": "video.example.com", "plugin_id": "p2", "rule_id": "r2", "require_extension": "mp4"}]})");
  // Before any rules are loaded, every lookup here would miss; a miss is an empty object and not
  // an error.
  EXPECT_EQ(call("rule_hit", {{"url", "https://video.example.com/x"}}), json::object());
  EXPECT_EQ(call("load_rules", {{"dir", dir.string()}}), true);
  // Both rules cover this host, since example.com also matches its subdomains as the cdn lookup
  // below shows. The rule for the longer host is the one returned.
  EXPECT_EQ(call_text("rule_hit", {{"url", "https://video.example.com/x"}}),
            R"({"plugin_id":"p2","require_extension":"mp4","rule_id":"r2"})");
  EXPECT_EQ(call_text("rule_hit", {{"url", "https://cdn.example.com/x"}}),
            R"({"plugin_id":"p1","require_extension":null,"rule_id":"r1"})");
  EXPECT_EQ(call_text("rule_hit", {{"url", "not a url"}}), "{}");

  box_.write("plugin-rules/b.json", "{broken");
  // One broken file makes the load fail, and the rules loaded before stay active: r1 still
  // answers.
  EXPECT_EQ(call("load_rules", {{"dir", dir.string()}}), false);
  EXPECT_EQ(call("rule_hit", {{"url", "https://example.com/"}})["rule_id"], "r1");
  // A folder that does not exist counts as an empty set of rules. The load succeeds and replaces
  // the old rules, so the same address no longer hits.
  EXPECT_EQ(call("load_rules", {{"dir", (box_.path() / "absent").string()}}), true);
  EXPECT_EQ(call("rule_hit", {{"url", "https://example.com/"}}), json::object());
}

TEST_F(CoreCommands, thumbnail_fetches_reads_and_stores_cached_images) {
  // The PNG signature followed by plain text. The length is given explicitly so that exactly its
  // eight bytes are taken.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "tiny image bytes";
  mivo_test::HttpServer server;
  server.on("/thumb.png", {.headers = {{"Content-Type", "image/png"}}, .body = png});
  const std::string url = server.url("/thumb.png");

  json fetched = call("thumbnail", {{"input", {{"mode", "path"}, {"url", url}}}});
  const std::string path = fetched.at("path");
  // The second request for the same address must answer with the same path, already cached.
  EXPECT_EQ(call_text("thumbnail", {{"input", {{"mode", "path"}, {"url", url}}}}), R"({"path":")" + path + R"("})");
  EXPECT_EQ(fs::path(path).parent_path(), data_dir() / "thumbnails");
  EXPECT_EQ(fs::path(path).extension(), ".png");
  EXPECT_EQ(mivo_test::Sandbox::read(path), png);

  // Cached now: the Base64 form needs no second request.
  EXPECT_EQ(call_text("thumbnail", {{"input", json::array({"base64", url})}}),
            R"({"base64":")" + mivo::base64_encode(png) + R"("})");
  // Three calls for this address, two for the path and one for Base64, caused a single request.
  EXPECT_EQ(server.count("/thumb.png"), 1u);

  // The added "!" makes these bytes differ from the fetched image, so reading them back proves
  // that this content was stored. The file extension must follow from the data URL or the bytes,
  // as no address is given.
  json stored = call(
      "thumbnail",
      {{"input", {{"mode", "store_base64"}, {"base64", "data:image/png;base64," + mivo::base64_encode(png + "!")}}}});
  EXPECT_EQ(fs::path(stored.at("path").get<std::string>()).extension(), ".png");
  EXPECT_EQ(mivo_test::Sandbox::read(stored.at("path").get<std::string>()), png + "!");

  EXPECT_EQ(rejection("thumbnail", {{"input", {{"mode", "path"}, {"url", server.url("/missing.png")}}}}),
            "http status 404 Not Found");
}

TEST_F(CoreCommands, preview_without_a_managed_runtime_answers_a_one_file_job) {
  const std::string url = "https://video.example/watch?v=42";
  const json job = {{"files", json::array({{{"url", url}}})}, {"version", 1}};
  EXPECT_EQ(call("preview", {{"url", url}}), job);
  // The headers are accepted and not used.
  EXPECT_EQ(call("preview", {{"url", url}, {"headersJson", R"([["Cookie","a=b"]])"}}), job);
}

TEST_F(CoreCommands, plugin_programs_run_from_the_loaded_list_and_stream_their_lines) {
  // Prints each argument on its own line, writes one line to stderr and exits with 3, so argument
  // splitting, both streams and the exit code can be told apart.
  fs::path script =
      box_.write("plugins/say.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\necho oops >&2\nexit 3\n");
  fs::permissions(script, fs::perms::owner_all);
  // The second entry has a relative cmd_path and is expected to fail validation without spoiling
  // the rest of the list.
  const json list = {
      {"plugins",
       json::array({{{"id", "say"}, {"type", "command"}, {"cmd_path", script.string()}, {"default_args", {"-v"}}},
                    {{"id", "rel"}, {"type", "command"}, {"cmd_path", "say.sh"}}})}};
  EXPECT_EQ(rejection("execute_plugin_cmd", {{"pluginId", "say"}, {"args", json::array()}}), "plugin not found");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("load_plugin_list", {{"pluginListJson", list.dump()}}), true);
  ::testing::internal::GetCapturedStderr();
  // A list that cannot be parsed answers false and leaves the loaded one in place, which the run
  // of "say" below relies on.
  EXPECT_EQ(call("load_plugin_list", {{"pluginListJson", "not json"}}), false);

  // The call resolves with the program's exit code, so a non-zero code is not a rejection. Default
  // arguments come before those of the call, and "a b" must arrive as one argument, giving two
  // stdout lines.
  EXPECT_EQ(call("execute_plugin_cmd", {{"pluginId", "say"}, {"args", {"a b"}}}), 3);
  ASSERT_TRUE(eventually([&] { return events_of("PluginStdout").size() == 2 && !events_of("PluginStderr").empty(); }));
  EXPECT_EQ(events_of("PluginStdout")[0], (json{{"type", "PluginStdout"}, {"plugin_id", "say"}, {"text", "-v"}}));
  EXPECT_EQ(events_of("PluginStdout")[1]["text"], "a b");
  // Lines from stderr carry the id "exec", unlike stdout lines, which carry the plugin's own id.
  EXPECT_EQ(events_of("PluginStderr")[0], (json{{"type", "PluginStderr"}, {"plugin_id", "exec"}, {"text", "oops"}}));
  ASSERT_TRUE(eventually([&] { return !events_of("PluginFailed").empty(); }));
  EXPECT_EQ(events_of("PluginFailed")[0]["code"], 50013);
  ASSERT_EQ(events_of("PluginValidationFailed").size(), 1u);
  EXPECT_EQ(events_of("PluginValidationFailed")[0]["plugin_id"], "rel");
  // The entry that failed validation was not kept, so its id is as unknown as one never listed.
  EXPECT_EQ(rejection("execute_plugin_cmd", {{"pluginId", "rel"}, {"args", json::array()}}), "plugin not found");
}

}  // namespace

namespace mivo_plugin_test {
namespace {

// Both commands check the address before anything is emitted. Only the http and https cases pass;
// local files, script and data addresses, browser pages, malformed text and an empty string are
// rejected with one shared message.
TEST_F(CoreCommands, open_url_and_fail_retry_hand_only_web_addresses_to_the_extension) {
  struct Case {
    std::string url;
    bool sent;
  } cases[] = {
      {"https://example.com/watch?v=1", true},
      {"http://127.0.0.1:8080/page", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"chrome://settings", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.sent) {
      EXPECT_EQ(call("open_url", {{"url", c.url}}), json(nullptr)) << c.url;
      EXPECT_EQ(call("fail_retry", {{"taskId", "t"}, {"url", c.url}, {"incognito", false}}), json(nullptr)) << c.url;
    } else {
      EXPECT_EQ(rejection("open_url", {{"url", c.url}}), "only http and https URLs can be opened") << c.url;
      EXPECT_EQ(rejection("fail_retry", {{"taskId", "t"}, {"url", c.url}, {"incognito", false}}),
                "only http and https URLs can be opened")
          << c.url;
    }
  }
  // Acts as an end marker. Events keep their order, so once this one arrives, anything emitted by
  // the cases above has arrived too: two accepted addresses plus this one make three.
  call("open_url", {{"url", "https://example.com/last"}});
  ASSERT_TRUE(eventually([&] { return events_of("OpenUrl").size() == 3; }));
  std::vector<std::string> opened;
  for (const auto& e : events_of("OpenUrl")) opened.push_back(e["url"]);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/watch?v=1", "http://127.0.0.1:8080/page",
                                              "https://example.com/last"}));
  EXPECT_EQ(events_of("FailRetry").size(), 2u);
}

TEST_F(CoreCommands, history_deletions_answer_once_the_rows_are_gone) {
  auto row = [&](std::string task, std::int64_t finished) {
    return mivo::DbMsg::InsertHistory{
        std::move(task), "https://cdn.example/v.mp4", std::nullopt, "/dl/v.mp4", 1, finished, std::nullopt};
  };
  // Repeated so that an answer sent before the deletion is applied has several chances to show up
  // as a wrong count.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(core().store(row("a", 100)));
    ASSERT_TRUE(core().store(row("b", 200)));
    ASSERT_TRUE(core().store(row("c", 300)));
    // Each answer comes after the worker did the deletion: no waiting here.
    EXPECT_EQ(call("delete_history", {{"id", "b"}}), json(nullptr));
    EXPECT_EQ(call("history")["entries"].size(), 2u) << round;
    // Rows at 100 and 300 are left, and the inclusive cutoff of 300 removes both.
    EXPECT_EQ(call("delete_history_before", {{"cutoff", 300}}), json(nullptr));
    EXPECT_EQ(call("history")["entries"].size(), 0u) << round;
  }
}

TEST_F(CoreCommands, count_aged_completed_counts_the_completed_tasks_still_listed) {
  for (std::int64_t finished : {100, 200, 300}) {
    const std::string id = "t" + std::to_string(finished);
    ASSERT_TRUE(core().store(mivo::DbMsg::UpsertTask{id, R"({"kind":"Url","url":"https://h/v.mp4"})", "Completed", 1.0,
                                                     "/dl/" + id + ".mp4", 10, finished}));
  }
  // Finished at 200, inside several of the ranges below, so it would raise their counts if the
  // status were ignored.
  ASSERT_TRUE(core().store(mivo::DbMsg::UpsertTask{"failed", R"({"kind":"Url","url":"https://h/f.mp4"})", "Failed", 0.5,
                                                   std::nullopt, 10, 200}));
  // The inserts are queued, so the counts are reliable only after the store has worked through
  // them.
  ASSERT_TRUE(core().wait_for_store(std::chrono::seconds(5)));
  struct Case {
    std::int64_t since, until;
    // The range leaves out since and includes until. With tasks at 100, 200 and 300, the range 100
    // to 300 counts 2, 99 to 100 counts 1, and 300 to 300 counts 0. A reversed range also counts
    // 0.
    int count;
  } cases[] = {{0, 1000, 3}, {100, 300, 2}, {99, 100, 1}, {300, 300, 0}, {400, 100, 0}, {301, 1000, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(call("count_aged_completed", {{"since", c.since}, {"until", c.until}}), c.count)
        << c.since << ".." << c.until;
}

}  // namespace
}  // namespace mivo_plugin_test
