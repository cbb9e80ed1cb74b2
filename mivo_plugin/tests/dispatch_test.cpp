/*
 * Calls dispatch and dispatch_json on a Plugin that has no host, core or Python bridge, and pins
 * how a call is looked up, decoded, checked for state and run. Most tests swap command bodies
 * through replace_body, so whether a body ran shows how far a call got. The order they hold is
 * name, arguments, state check, body: a bad argument is reported even when the core is missing
 * too. An Outcome has two layers: the outer one tells whether an answer came at all, the inner one
 * holds the JSON answer or the rejection text.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "fake_host.hpp"
#include "mivo_plugin/plugin.hpp"

namespace {

using mivo::plugin::Caller;
using mivo::plugin::CommandInfo;
using mivo::plugin::Needs;
using mivo::plugin::Outcome;
using mivo::plugin::Plugin;
using nlohmann::json;

// The near misses differ from get_task by case, by a trailing space or by the plugin prefix.
// has_command and dispatch must agree on each of them, so both are asked about the same name.
TEST(PluginCommands, names_match_exactly_and_others_are_not_taken) {
  Plugin plugin = mivo::plugin::init();
  EXPECT_TRUE(Plugin::has_command("get_task"));
  for (const char* name : {"getTask", "GET_TASK", "get_task ", "", "plugin:mivo|get_task"}) {
    EXPECT_FALSE(Plugin::has_command(name)) << name;
    Outcome out = plugin.dispatch(name, json{{"taskId", "t"}});
    // An unknown name still counts as an answer: the outer layer is filled and the inner one holds
    // the error. The ASSERTs end the test before error() is read from an Outcome that has none.
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(*out);
    // The name goes into the text unchanged, so the empty name leaves two spaces in a row between
    // "Command" and "not found".
    EXPECT_EQ(out->error(), fmt::format("Command {} not found", name));
  }
}

// The interface knows each answer's shape; only the page preview answers
// free-form JSON (the resolver's own description of the page).
TEST(PluginCommands, answers_are_declared_records_but_the_page_preview) {
  // Answer types that are pinned word for word, by command name. A command that is not listed here
  // is held only to the looser check in the loop below.
  const std::map<std::string, std::string> typed = {
      {"history", "HistoryList"},
      {"rule_hit", "Partial<RuleHit>"},
      {"thumbnail", "ThumbnailFile | ThumbnailData"},
      {"init_python", "PythonInitResult"},
      {"ensure_ytdlp", "YtdlpVersion"},
      {"check_ytdlp_update", "UpdateCheckResult"},
      {"python_status", "PythonStatus"},
      {"ffmpeg_status", "FfmpegStatus"},
      {"install_ffmpeg", "FfmpegInstalled"},
      {"resolve_url", "MediaInfo"},
      {"preview", "unknown"},
  };
  for (const auto& command : mivo::plugin::detail::command_table()) {
    mivo::json::TypeScript ts;
    const std::string answer = command.wire_types(ts).answer;
    auto expected = typed.find(command.info.name);
    if (expected != typed.end()) {
      EXPECT_EQ(answer, expected->second) << command.info.name;
    } else {
      // The search covers the whole type text, so an unknown nested inside a larger type fails as
      // well. The preview command never comes here, because its entry in the map expects exactly
      // unknown.
      EXPECT_EQ(answer.find("unknown"), std::string::npos) << command.info.name << ": " << answer;
    }
  }
}

// The text a call is rejected with; fails the test when it resolves.
std::string rejection(const Plugin& plugin, const std::string& command, const json& args) {
  Outcome out = plugin.dispatch(command, args);
  // The outer layer has to be tested before *out is read. Both markers stand in angle brackets, so
  // they match none of the expected rejection texts and a failed comparison prints what came
  // instead.
  if (!out) return "<no answer>";
  if (*out) return "<resolved " + (*out)->text() + ">";
  return out->error();
}

// Arguments are decoded in a fixed order and the first bad one is reported. remove_task with
// taskId 1 and removeFiles "yes" is rejected over taskId; once taskId is a string, the same "yes"
// is rejected over removeFiles.
TEST(ArgumentDecoding, rejects_with_the_frameworks_texts_before_the_body_runs) {
  Plugin plugin = mivo::plugin::init();
  // Each body is replaced by one that counts its runs, so the zero checked at the end shows that
  // no rejected call ran one.
  std::atomic<int> body_runs{0};
  for (const auto& c : Plugin::commands())
    plugin.replace_body(c.name, [&](const json&, const Caller&) {
      ++body_runs;
      return mivo::Result<json>(json("ran"));
    });
  // The python slot is empty, so only decoding can fail resolve_url before
  // its state check; every core command has no core either.
  struct Case {
    std::string command;
    // nlohmann reads a brace list as an object when each element is a pair that starts with a
    // string, and as an array otherwise: {"a", 2} is the array ["a", 2]. Arrays that are empty or
    // hold one string are spelled with json::array to leave no doubt.
    json args;
    // The wording separates kind from range: 1.5 is an invalid type for i64, while 300 and -1 are
    // integers and so an invalid value for u8, which ends at 255. An array given for a struct is
    // rejected over its length, not its type.
    std::string message;
  } cases[] = {
      {"get_task", json::object(),
       "invalid args `taskId` for command `get_task`: command get_task missing required key taskId"},
      {"get_task",
       {{"taskId", 5}},
       "invalid args `taskId` for command `get_task`: invalid type: integer `5`, expected a string"},
      {"get_task",
       {{"taskId", nullptr}},
       "invalid args `taskId` for command `get_task`: invalid type: null, expected a string"},
      {"get_task",
       {{"task_id", "t"}},
       "invalid args `taskId` for command `get_task`: command get_task missing required key taskId"},
      {"remove_task",
       {{"taskId", "t"}},
       "invalid args `removeFiles` for command `remove_task`: command remove_task missing required key removeFiles"},
      {"remove_task",
       {{"taskId", 1}, {"removeFiles", "yes"}},
       "invalid args `taskId` for command `remove_task`: invalid type: integer `1`, expected a string"},
      {"remove_task",
       {{"taskId", "t"}, {"removeFiles", "yes"}},
       "invalid args `removeFiles` for command `remove_task`: invalid type: string \"yes\", expected a boolean"},
      {"count_aged_completed",
       {{"since", 1.5}, {"until", 2}},
       "invalid args `since` for command `count_aged_completed`: invalid type: floating point `1.5`, expected i64"},
      {"count_aged_completed",
       {{"since", 0}, {"until", "2"}},
       "invalid args `until` for command `count_aged_completed`: invalid type: string \"2\", expected i64"},
      {"set_file_tag",
       {{"path", "/x"}, {"color", 300}},
       "invalid args `color` for command `set_file_tag`: invalid value: integer `300`, expected u8"},
      {"set_file_tag",
       {{"path", "/x"}, {"color", -1}},
       "invalid args `color` for command `set_file_tag`: invalid value: integer `-1`, expected u8"},
      {"execute_plugin_cmd",
       {{"pluginId", "p"}, {"args", "a b"}},
       "invalid args `args` for command `execute_plugin_cmd`: invalid type: string \"a b\", expected a sequence"},
      {"execute_plugin_cmd",
       {{"pluginId", "p"}, {"args", {"a", 2}}},
       "invalid args `args` for command `execute_plugin_cmd`: invalid type: integer `2`, expected a string"},
      {"add_url_task",
       {{"url", "https://h/v.m3u8"}, {"headersJson", json::array()}},
       "invalid args `headersJson` for command `add_url_task`: invalid type: sequence, expected a string"},
      {"history",
       {{"queryJson", json::object()}},
       "invalid args `queryJson` for command `history`: invalid type: map, expected a string"},
      {"init_core", json::object(),
       "invalid args `args` for command `init_core`: command init_core missing required key args"},
      {"init_core",
       {{"args", "{}"}},
       "invalid args `args` for command `init_core`: invalid type: string \"{}\", expected struct InitArgs"},
      {"init_core",
       {{"args", {{"db_path", "/d/mivo.db"}, {"data_dir", "/d/"}, {"concurrent_limit", -1}}}},
       "invalid args `args` for command `init_core`: invalid value: integer `-1`, expected u64"},
      {"thumbnail",
       {{"input", {{"mode", "Path"}, {"url", "u"}}}},
       "invalid args `input` for command `thumbnail`: unknown variant `Path`, expected one of `path`, `base64`, "
       "`store_base64`"},
      {"start_ws_server",
       {{"args", json::array()}},
       "invalid args `args` for command `start_ws_server`: invalid length 0, expected struct WsStartArgs with 3 "
       "elements"},
      {"init_python",
       {{"args", json::array({"app.corvalent.mivo"})}},
       "invalid args `args` for command `init_python`: invalid length 1, expected struct PythonInitArgs with 2 "
       "elements"},
      {"resolve_url",
       {{"url", false}},
       "invalid args `url` for command `resolve_url`: invalid type: boolean `false`, expected a string"},
      {"path_exists", json::array({"/x"}),
       "invalid args `path` for command `path_exists`: command path_exists missing required key path"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(plugin, c.command, c.args), c.message) << c.command << " " << c.args;
  EXPECT_EQ(body_runs.load(), 0);
}

TEST(ArgumentDecoding, optional_keys_may_be_absent_or_null) {
  Plugin plugin = mivo::plugin::init();
  json seen;
  plugin.replace_body("path_exists", [&](const json& args, const Caller&) {
    seen = args;
    return mivo::Result<json>(json(true));
  });
  plugin.replace_body("resolve_url", [](const json&, const Caller&) { return mivo::Result<json>(json(true)); });
  // Commands without arguments ignore what they are given.
  EXPECT_EQ(**plugin.dispatch("python_status", json{{"anything", 1}}), (json{{"initialized", false}}));
  Outcome out = plugin.dispatch("path_exists", json{{"path", "/p"}, {"extra", 1}});
  ASSERT_TRUE(out && *out);
  // The body gets the argument object as it was sent. Decoding checks the declared keys but
  // neither rejects nor strips the extra one.
  EXPECT_EQ(seen, (json{{"path", "/p"}, {"extra", 1}}));
}

// The shell hands over the argument object as the page's text; it is read
// from that text, each argument from its member's text.
TEST(ArgumentDecoding, the_argument_object_is_read_from_the_text_the_page_sent) {
  Plugin plugin = mivo::plugin::init();
  // One text covers whatever makes the JSON unreadable: a cut-off object, something after its end,
  // a trailing comma, a lone surrogate escape or a byte that is not UTF-8. It names the command
  // with its plugin prefix, while the decoding errors use the bare name.
  const std::string invalid = "invalid JSON arguments for command plugin:mivo|path_exists";
  struct Case {
    // The real path_exists runs here, so true or false tells which path was read. When the key
    // comes twice the last one counts: "/no/such/place" followed by "/" answers true, the reverse
    // order false.
    std::string text;
    std::string answer;  // the answer's text, or the rejection
  } cases[] = {
      {R"({"path":"/"})", "true"},
      {R"( { "path" : "\/" , "extra" : [1, {"x": null}] } )", "true"},
      {R"({"path":"/no/such/place","path":"/"})", "true"},
      {R"({"path":"/","path":"/no/such/place"})", "false"},
      {R"([{"path":"/"}])",
       "invalid args `path` for command `path_exists`: command path_exists missing required key path"},
      {R"({"path":7})", "invalid args `path` for command `path_exists`: invalid type: integer `7`, expected a string"},
      {R"({"path":)", invalid},
      {R"({"path":"/"} x)", invalid},
      {R"({"path":"/",})", invalid},
      {R"({"path":"\ud800"})", invalid},
      {"{\"path\":\"\xff\"}", invalid},
  };
  for (const auto& c : cases) {
    Outcome out = plugin.dispatch_json("path_exists", c.text);
    ASSERT_TRUE(out.has_value()) << c.text;
    EXPECT_EQ(*out ? (*out)->text() : out->error().text, c.answer) << c.text;
  }
}

// Arguments that decode for every type in the command list.
json valid_arguments(const CommandInfo& c) {
  // Starts as an empty object, so a command without required arguments is sent {} and not null.
  json args = json::object();
  for (const auto& a : c.arguments) {
    // Leaving optional arguments out makes each call that uses these samples also show that they
    // may be absent.
    if (a.optional) continue;
    // The types are matched by their declared names. A type without a branch ends in ADD_FAILURE,
    // so a command with a new argument type needs a sample here. The 1 used for integers fits both
    // i64 and u8.
    if (a.type == "text")
      args[a.key] = "x";
    else if (a.type == "boolean")
      args[a.key] = true;
    else if (a.type == "i64" || a.type == "u8")
      args[a.key] = 1;
    else if (a.type == "array of text")
      args[a.key] = {"a"};
    else if (a.type == "ThumbnailIn")
      args[a.key] = {{"mode", "path"}, {"url", "https://i/x.png"}};
    else if (a.type == "WsStartArgs")
      args[a.key] = {{"app_version", "0.1.0"}, {"device_id", "dev-device"}};
    else if (a.type == "PythonInitArgs")
      args[a.key] = {{"bundle_id", "app.corvalent.mivo"}};
    else if (a.type == "InitArgs")
      args[a.key] = {{"db_path", "/d/mivo.db"},
                     {"data_dir", "/d/"},
                     {"concurrent_limit", 3},
                     {"throttle_ms", 500},
                     {"progress_delta", 0.01}};
    else
      ADD_FAILURE() << "no sample for " << a.type;
  }
  return args;
}

// The names, keys and types themselves are pinned by the interface's
// generated declarations (their test fails when they drift); here each name
// of the table must reach a command of its own.
TEST(PluginCommands, each_name_of_the_table_dispatches_to_its_own_command) {
  Plugin plugin = mivo::plugin::init();
  std::set<std::string> names;
  std::string last_body;
  for (const auto& c : Plugin::commands()) {
    names.insert(c.name);
    // Each body keeps its own copy of the name it was installed under. If two table entries led to
    // the same body, last_body would differ from the name that was called.
    plugin.replace_body(c.name, [&last_body, name = c.name](const json&, const Caller&) {
      last_body = name;
      return mivo::Result<json>(json(nullptr));
    });
  }
  // The count is fixed, so adding or removing a command means changing it here, along with the
  // count for its kind in the state check tests.
  EXPECT_EQ(Plugin::commands().size(), 50u);
  // The set drops repeated names, so a name listed twice makes it smaller than the table.
  EXPECT_EQ(names.size(), Plugin::commands().size()) << "a name is registered twice";
  for (const auto& c : Plugin::commands()) {
    EXPECT_TRUE(Plugin::has_command(c.name)) << c.name;
    // Cleared before each call, so a call that runs no body cannot pass on the name left by the
    // one before.
    last_body.clear();
    Outcome out = plugin.dispatch(c.name, valid_arguments(c));
    ASSERT_TRUE(out.has_value()) << c.name;
    if (*out) {
      EXPECT_EQ(last_body, c.name);
    } else {
      // Commands that need the core or the Python bridge stop at that check.
      EXPECT_NE(c.needs, Needs::nothing) << c.name << ": " << out->error();
      EXPECT_NE(out->error(), fmt::format("Command {} not found", c.name));
    }
  }
}

TEST(StateChecks, every_core_command_fails_without_a_core_and_runs_no_body) {
  Plugin plugin = mivo::plugin::init();
  std::atomic<int> body_runs{0};
  int core_commands = 0;
  for (const auto& c : Plugin::commands()) {
    // Bodies are replaced before the filter below, so start_ws_server and resolve_url, which it
    // skips, are counted too when they are called after the loop.
    plugin.replace_body(c.name, [&](const json&, const Caller&) {
      ++body_runs;
      return mivo::Result<json>(json("ran"));
    });
    if (c.needs != Needs::core) continue;
    ++core_commands;
    EXPECT_EQ(rejection(plugin, c.name, valid_arguments(c)), "core not initialized") << c.name;
  }
  EXPECT_EQ(core_commands, 33);
  EXPECT_EQ(body_runs.load(), 0);

  // These two commands have texts of their own that say which call has to come first, so they are
  // checked apart from the loop. The arguments decode although WsStartArgs has 3 elements and only
  // two are given.
  EXPECT_EQ(rejection(plugin, "start_ws_server", json{{"args", {{"app_version", "0.1.0"}, {"device_id", "d"}}}}),
            "core not initialized — call init_core first");
  EXPECT_EQ(rejection(plugin, "resolve_url", json{{"url", "https://site/watch"}}),
            "Python bridge not initialized — call init_python first");
  EXPECT_EQ(body_runs.load(), 0);
  // The rejected calls must not have created a core or a server handle on the way.
  EXPECT_FALSE(plugin.state()->core.holds());
  EXPECT_FALSE(plugin.state()->ws_handle.holds());
}

TEST(StateChecks, commands_that_need_nothing_reach_their_body_before_init_core) {
  Plugin plugin = mivo::plugin::init();
  std::vector<std::string> ran;
  std::mutex m;
  for (const auto& c : Plugin::commands())
    plugin.replace_body(c.name, [&, name = c.name](const json&, const Caller&) {
      std::lock_guard lock(m);
      ran.push_back(name);
      return mivo::Result<json>(json(nullptr));
    });
  std::vector<std::string> expected;
  for (const auto& c : Plugin::commands()) {
    if (c.needs != Needs::nothing) continue;
    expected.push_back(c.name);
    Outcome out = plugin.dispatch(c.name, valid_arguments(c));
    ASSERT_TRUE(out.has_value()) << c.name;
    // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
    // call that succeeded.
    EXPECT_TRUE(*out) << c.name << ": " << out->error();
  }
  // Comparing whole lists shows that each body ran exactly once and in the order of the calls.
  EXPECT_EQ(ran, expected);
  // With the 33 core commands this makes 48 of 50; the other two are start_ws_server, which has
  // its own core check, and resolve_url, which needs the Python bridge.
  EXPECT_EQ(expected.size(), 15u);
}

TEST(Dispatch, runs_calls_at_the_same_time_on_their_callers_threads) {
  Plugin plugin = mivo::plugin::init();
  constexpr int kCalls = 6;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  // Each body waits until every call is inside one: a dispatch that
  // serialised calls would never get there.
  plugin.replace_body("path_exists", [&](const json& args, const Caller&) {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    // Waiting releases the mutex, which lets the other bodies in. The sixth call brings inside to
    // 6 and wakes the rest; the count never goes down, so the condition still holds for a thread
    // that wakes late. If calls ran one after another, the first would time out with inside at 1
    // and fail with "alone".
    bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kCalls; });
    return all ? mivo::Result<json>(args["path"]) : mivo::Result<json>(mivo::fail("alone"));
  });
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never moves its storage.
  std::vector<Outcome> outcomes(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] { outcomes[i] = plugin.dispatch("path_exists", json{{"path", std::to_string(i)}}); });
  // Joining first makes the outcomes complete and visible to this thread, and keeps the locals
  // captured by reference alive while bodies use them.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(outcomes[i] && *outcomes[i]) << i;
    // Each caller must get back the path it sent, which shows that calls running together do not
    // mix their arguments or answers.
    EXPECT_EQ(**outcomes[i], json(std::to_string(i)));
  }
}

}  // namespace
