// The plugin table filled from plugin lists and the two ways of running a
// plugin, with small scripts as plugins.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <sys/stat.h>

#include <fmt/format.h>

#include "mivo/plugin_host.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// Drives a plugin host with small shell scripts written to a per-test sandbox, and checks both
// what a call returns and what events the host sends. Events reach the recorder through its sink,
// are kept as parsed JSON and are taken out in batches, so a check sees just what came since the
// last take. A mutex guards the list, so the sink can also be called from another thread. The run
// tests write scripts, load a list naming them, drop the load events and then run a plugin.
struct Recorder {
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  mivo::EventSink sink() {
    // The lambda holds a pointer to this recorder, so the recorder must stay in place and outlive
    // whatever holds the sink.
    return [this](mivo::Event e) {
      std::lock_guard lock(mutex);
      events.push_back(nlohmann::json::parse(mivo::event_json(e)));
    };
  }
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

class PluginHostTest : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = sandbox.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string b3sum(const fs::path& file) {
    return mivo_test::run_command({"b3sum", "--no-names", file.string()}).out.substr(0, 64);
  }
  void load(const std::string& list) {
    // A failed assertion leaves just this helper, so the test that called it goes on to its own
    // checks.
    ASSERT_TRUE(host.load_plugin_list_json(list));
    recorder.take();
  }

  mivo_test::Sandbox sandbox;
  Recorder recorder;
  // Declared last so that it is built after the recorder its sink points to and destroyed before
  // it.
  mivo::PluginHost host{recorder.sink()};
};

TEST_F(PluginHostTest, loading_a_list_announces_each_entry_and_keeps_the_valid_ones) {
  const fs::path tool = script("tool.sh", "exit 0\n");
  const std::string list = fmt::format(
      R"([{{"id":"a","cmd_path":"{0}","version":"1.2"}},{{"id":"b","cmd_path":"rel/tool.sh"}},
          {{"id":"c","type":"python"}},{{"id":"a","cmd_path":"{0}","type":"js","script_path":"{0}"}}])",
      tool.string());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(host.load_plugin_list_json(list));
  const std::string err = testing::internal::GetCapturedStderr();
  const auto events = recorder.take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(
      events[0],
      (nlohmann::json{{"type", "PluginLoaded"}, {"plugin_id", "a"}, {"plugin_type", "command"}, {"version", "1.2"}}));
  EXPECT_EQ(events[1], (nlohmann::json{{"type", "PluginValidationFailed"},
                                       {"plugin_id", "b"},
                                       {"reason", "cmd_path must be absolute: rel/tool.sh"}}));
  EXPECT_EQ(events[2]["plugin_type"], "python");
  EXPECT_EQ(events[3]["plugin_type"], "javascript");
  EXPECT_EQ(events[3]["version"], "unknown");
  EXPECT_EQ(err, "Plugin validation failed for b: cmd_path must be absolute: rel/tool.sh\n");
  EXPECT_EQ(host.find("a")->type, mivo::PluginType::JavaScript) << "a later entry of the same id replaces the first";
  EXPECT_FALSE(host.find("b"));

  auto bad = host.load_plugin_list_json("{oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(host.find("a")) << "an unreadable list changes nothing";
  EXPECT_TRUE(recorder.take().empty());
  ASSERT_TRUE(host.load_plugin_list_json("[]"));
  EXPECT_FALSE(host.find("a")) << "an empty list empties the table";
}

TEST_F(PluginHostTest, streamed_run_sends_lines_and_answers_the_exit_code) {
  // The first line ends in CR LF and the second in LF alone. The script also prints its first two
  // arguments to show their order: the entry's default_args come before those of the call, giving
  // "first second".
  const fs::path tool = script("t.sh", "printf 'one\\r\\ntwo\\n'\necho oops >&2\necho \"$1 $2\"\nexit 3\n");
  load(fmt::format(R"([{{"id":"t","cmd_path":"{}","default_args":["first"]}}])", tool.string()));
  auto code = host.execute_cmd("t", {"second"});
  ASSERT_TRUE(code) << code.error();
  // A nonzero exit is still a value here; the failure is told by an event.
  EXPECT_EQ(*code, 3);
  const auto events = recorder.take();
  std::vector<std::string> out;
  std::vector<nlohmann::json> other;
  // Standard output is sorted out from the rest because the order between lines of two pipes is
  // not fixed.
  for (const auto& e : events) {
    if (e["type"] == "PluginStdout") {
      EXPECT_EQ(e["plugin_id"], "t");
      out.push_back(e["text"]);
    } else {
      other.push_back(e);
    }
  }
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "first second"}));
  ASSERT_EQ(other.size(), 2u);
  // Lines from standard error carry the id exec, not the plugin's own.
  EXPECT_EQ(other[0], (nlohmann::json{{"type", "PluginStderr"}, {"plugin_id", "exec"}, {"text", "oops"}}));
  EXPECT_EQ(other[1]["type"], "PluginFailed");
  // The code fits 50010 plus the exit status: 3 gives 50013 here, and 1 gives 50011 in the JSON
  // test.
  EXPECT_EQ(other[1]["code"], 50013);
  EXPECT_EQ(other[1]["message"], "plugin t exited with 3");
}

TEST_F(PluginHostTest, runs_that_cannot_happen_are_errors) {
  // $0 is the script's own path, so a run would leave t.sh.ran beside it.
  const fs::path tool = script("t.sh", "echo ran > \"$0.ran\"\n");
  const fs::path gone = script("gone.sh", "exit 0\n");
  // At this point the digest still matches and gone.sh still exists, so both entries can pass
  // validation. The disabled entry is kept in the table too, which is why running it says disabled
  // and not plugin not found.
  load(fmt::format(
      R"([{{"id":"off","cmd_path":"{0}","enabled":false}},{{"id":"sum","cmd_path":"{0}","cmd_checksum":"{1}"}},
                       {{"id":"gone","cmd_path":"{2}"}},{{"id":"py","type":"python"}}])",
      tool.string(), b3sum(tool), gone.string()));
  // Changed after the list was loaded: the checksum is checked again.
  sandbox.write("t.sh", "#!/bin/sh\necho changed > \"$0.ran\"\n");
  fs::remove(gone);

  struct Case {
    const char* id;
    std::string error;
    std::optional<int> failed_code;
    // A program that is not there says so by the failure's kind.
    mivo::FailureKind kind = mivo::FailureKind::Other;
  };
  for (const Case& c :
       {Case{"nobody", "plugin not found", std::nullopt}, Case{"py", "plugin has no cmd_path", std::nullopt},
        Case{"off", "plugin off is disabled", std::nullopt},
        Case{"sum", "Checksum verification failed for: " + tool.string(), 50001},
        Case{"gone", "No such file or directory (os error 2)", 50002, mivo::FailureKind::NotFound}}) {
    SCOPED_TRACE(c.id);
    auto code = host.execute_cmd(c.id, {});
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text, c.error);
    EXPECT_EQ(code.error().kind, c.kind);
    const auto events = recorder.take();
    if (c.failed_code) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["code"], *c.failed_code);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  // Both versions of t.sh write this marker, so it would show a run of the disabled or the changed
  // plugin alike.
  EXPECT_FALSE(fs::exists(tool.string() + ".ran")) << "a refused plugin must not run";
}

TEST_F(PluginHostTest, json_run_reads_standard_output_as_one_value) {
  // Octal 377 is the byte 0xFF, which UTF-8 never uses; it is read as U+FFFD, the bytes EF BF BD.
  // The noise on standard error must not get into the parsed value.
  const fs::path answer = script("answer.sh", "printf '{\"segments\":[],\"name\":\"\\377\"}'\necho noise >&2\n");
  const fs::path silent = script("silent.sh", "exit 0\n");
  // Prints valid JSON and then fails, which shows that good output does not make up for a nonzero
  // exit status.
  const fs::path failing = script("failing.sh", "echo '{}'\nexit 1\n");
  const fs::path killed = script("killed.sh", "kill -9 $$\n");
  load(fmt::format(R"([{{"id":"answer","cmd_path":"{}"}},{{"id":"silent","cmd_path":"{}"}},
                       {{"id":"failing","cmd_path":"{}"}},{{"id":"killed","cmd_path":"{}"}}])",
                   answer.string(), silent.string(), failing.string(), killed.string()));
  auto value = host.execute_plugin_json("answer", {});
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["name"], "\xEF\xBF\xBD") << "output that is not UTF-8 is decoded lossily";
  EXPECT_TRUE(recorder.take().empty()) << "no line events for a JSON run";

  auto empty = host.execute_plugin_json("silent", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "EOF while parsing a value at line 1 column 0");

  auto exit1 = host.execute_plugin_json("failing", {});
  ASSERT_FALSE(exit1);
  EXPECT_EQ(exit1.error().text, "plugin failing exited with 1");
  // Nothing was taken since the silent run, so an event from that run would stand first here.
  EXPECT_EQ(recorder.take().at(0)["code"], 50011);

  // A program ended by a signal did not succeed, in either kind of run.
  auto signaled = host.execute_plugin_json("killed", {});
  ASSERT_FALSE(signaled);
  EXPECT_EQ(signaled.error().text, "plugin killed ended by signal 9");
  EXPECT_EQ(recorder.take().at(0)["code"], 50009);
  auto streamed = host.execute_cmd("killed", {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text, "plugin killed ended by signal 9");
}

}  // namespace
