// Plugin lists, their validation with BLAKE3 checksums (checked against the
// b3sum tool), and programs run without a shell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mivo/plugin_entry.hpp"
#include "mivo/plugin_process.hpp"
#include "mivo_test/poll.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks plugin handling in separate steps: parsing a plugin list, validating an entry, comparing
// a file's BLAKE3 checksum, and running a program with its output streamed by line or collected
// whole. Small shell scripts in a sandbox serve as the programs, and the b3sum tool supplies the
// expected digests. The two cancel tests set a shared flag from a second thread once the script
// has written a child's pid to a file, then look that pid up in /proc to see that the child is
// gone.
fs::path script(const mivo_test::Sandbox& sandbox, const std::string& name, const std::string& body) {
  const fs::path path = sandbox.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A process that exists and is not a zombie.
bool running(const std::string& pid) {
  // A pid that is gone has no such file, so the line stays empty and the answer is false.
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The state letter follows the program name, which stands in parentheses and may itself hold
  // blanks or a closing parenthesis, so the search goes from the end. In "4321 (sleep) S 1" the
  // letter S is two characters after the match.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// True once a script has written a whole line (its child's pid) to `file`.
bool pid_written(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The shell creates the file before echo fills it, so its existence is not enough; the closing
  // newline shows that the pid is complete.
  return !text.empty() && text.back() == '\n';
}

std::string b3sum(const fs::path& file) {
  auto result = mivo_test::run_command({"b3sum", "--no-names", file.string()});
  EXPECT_TRUE(result.ok()) << result.err;
  return result.out.substr(0, 64);
}

TEST(PluginList, shapes_of_a_list) {
  const std::string entries = R"([{"id":"a","cmd_path":"/bin/true"},{"id":"b","type":"js","enabled":false}])";
  auto bare = mivo::parse_plugin_list(entries);
  auto wrapped = mivo::parse_plugin_list(R"({"plugins":)" + entries + "}");
  ASSERT_TRUE(bare) << bare.error();
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(*bare, *wrapped);
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_EQ((*bare)[1].type, mivo::PluginType::JavaScript);
  EXPECT_FALSE((*bare)[1].enabled);

  // An object without a plugins array is an empty list, while a bare number or string is an error
  // below.
  for (const char* empty : {R"({"plugins":5})", "{}", R"({"other":[]})"}) {
    auto list = mivo::parse_plugin_list(empty);
    ASSERT_TRUE(list) << empty;
    EXPECT_TRUE(list->empty()) << empty;
  }
  struct Bad {
    const char* text;
    const char* error_start;
  };
  // One bad entry fails the whole list: in the third case the entry before it is valid. Type names
  // are case-sensitive, so JS is refused where js is accepted, and an explicit null for enabled
  // does not count as a missing field.
  for (
      const Bad& c :
      {Bad{"5", "Expected array or object with 'plugins' field"},
       Bad{R"("x")", "Expected array or object with 'plugins' field"},
       Bad{R"([{"id":"a"},{"name":"no id"}])", "Failed to parse plugin entry: missing field `id`"},
       Bad{R"([{"id":"a","type":"JS"}])",
           "Failed to parse plugin entry: unknown variant `JS`, expected one of `command`, `javascript`, `js`, `python`"},
       Bad{R"([{"id":"a","enabled":null}])", "Failed to parse plugin entry: invalid type: null"},
       Bad{"[", "EOF while parsing a list"}}) {
    auto list = mivo::parse_plugin_list(c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_TRUE(list.error().text.starts_with(c.error_start)) << c.text << " -> " << list.error();
  }
}

TEST(PluginList, entry_with_only_an_id_takes_every_default_and_a_repeated_key_keeps_its_last_value) {
  auto list = mivo::parse_plugin_list(R"([{"id":"x"},{"id":"y","version":"1","version":"2"}])");
  ASSERT_TRUE(list) << list.error();
  const mivo::PluginEntry& e = (*list)[0];
  EXPECT_EQ(e.type, mivo::PluginType::Command);
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.as_downloader || e.handle_stdout || e.handle_stderr);
  EXPECT_TRUE(e.default_args.empty() && e.protocols.empty());
  EXPECT_FALSE(e.cmd_path);
  EXPECT_EQ((*list)[1].version, "2");
}

TEST(PluginValidation, each_check_gives_its_reason) {
  mivo_test::Sandbox sandbox;
  const fs::path tool = script(sandbox, "tool.sh", "echo hi\n");
  const std::string digest = b3sum(tool);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto command = [](std::optional<std::string> path, std::optional<std::string> checksum = std::nullopt) {
    mivo::PluginEntry e;
    e.id = "p";
    e.cmd_path = std::move(path);
    e.cmd_checksum = std::move(checksum);
    return e;
  };
  mivo::PluginEntry script_entry;
  script_entry.id = "p";
  script_entry.type = mivo::PluginType::JavaScript;
  mivo::PluginEntry python;
  python.id = "p";
  python.type = mivo::PluginType::Python;

  struct Case {
    const char* name;
    mivo::PluginEntry entry;
    bool python_available;
    std::optional<std::string> error;
  };
  auto js = [&](std::optional<std::string> path, std::optional<std::string> checksum = std::nullopt) {
    mivo::PluginEntry e = script_entry;
    e.script_path = std::move(path);
    e.script_checksum = std::move(checksum);
    return e;
  };
  // A command path has to be given, absolute and existing. A directory passes while no checksum is
  // given, because existence is enough, but with one the read fails. Hex digits match in either
  // case, yet a digest that lacks a digit or has a blank in front counts as a plain mismatch.
  const std::vector<Case> cases = {
      {"no cmd_path", command(std::nullopt), true, "cmd_path required for command plugin"},
      {"relative path that exists", command("tool.sh"), true, "cmd_path must be absolute: tool.sh"},
      {"missing program", command("/no/such/tool"), true, "Command not found: /no/such/tool"},
      {"no checksum", command(tool.string()), true, std::nullopt},
      {"a directory", command(sandbox.path().string()), true, std::nullopt},
      {"matching checksum", command(tool.string(), digest), true, std::nullopt},
      {"upper-case checksum", command(tool.string(), upper), true, std::nullopt},
      {"63 digits", command(tool.string(), digest.substr(1)), true,
       "Checksum verification failed for: " + tool.string()},
      {"surrounding blank", command(tool.string(), " " + digest), true,
       "Checksum verification failed for: " + tool.string()},
      {"checksum of a directory", command(sandbox.path().string(), digest), true,
       "Read error during checksum: Is a directory (os error 21)"},
      {"script without path", js(std::nullopt), true, "script_path required for javascript plugin"},
      {"missing script", js("/no/such.js"), true, "Script not found: /no/such.js"},
      {"script with wrong checksum", js(tool.string(), std::string(64, '0')), true,
       "Script checksum verification failed for: " + tool.string()},
      {"python with bridge", python, true, std::nullopt},
      {"python without bridge", python, false, "Python bridge not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = mivo::validate_plugin(c.entry, c.python_available);
    EXPECT_EQ(v.id, "p");
    EXPECT_EQ(v.valid, !c.error.has_value());
    EXPECT_EQ(v.error, c.error);
  }
}

TEST(PluginChecksum, matches_b3sum_for_empty_and_multi_block_files) {
  mivo_test::Sandbox sandbox;
  // The size is 24593 bytes, three blocks of 8192 and 17 over, so the content does not end on a
  // block boundary.
  std::string big(8192 * 3 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (const auto& content : {std::string(), big}) {
    const fs::path file = sandbox.write("f.bin", content);
    const std::string digest = b3sum(file);
    // The fallbacks are opposite: a read error becomes false here and true below, so it fails
    // either check.
    EXPECT_TRUE(mivo::verify_file_checksum(file, digest).value_or(false));
    std::string other = digest;
    other[10] = other[10] == '0' ? '1' : '0';
    EXPECT_FALSE(mivo::verify_file_checksum(file, other).value_or(true));
  }
  // A file that cannot be opened is an error, kept apart from the false of a mismatch.
  auto missing = mivo::verify_file_checksum(sandbox.path() / "nope", std::string(64, '0'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Cannot open file for checksum: No such file or directory (os error 2)");
}

TEST(ProgramRun, streams_lines_of_both_pipes_lossily_and_reports_the_exit_code) {
  mivo_test::Sandbox sandbox;
  // The first two lines end in CR LF, and both characters are cut from what the callback gets.
  // Octal 377, the byte 0xFF, is not valid UTF-8 and arrives as U+FFFD. The last line has no
  // newline and must still be delivered.
  const fs::path tool = script(sandbox, "t.sh",
                               "printf 'one\\r\\ntwo\\r\\n'\n"
                               "printf 'bad \\377 byte\\n' >&2\n"
                               "printf 'tail without newline'\n"
                               "exit 3\n");
  std::vector<std::string> out;
  std::vector<std::string> err;
  auto end = mivo::run_program_streamed(
      tool.string(), {}, [&](std::string l) { out.push_back(std::move(l)); },
      [&](std::string l) { err.push_back(std::move(l)); });
  ASSERT_TRUE(end) << end.error();
  EXPECT_FALSE(end->signaled);
  EXPECT_EQ(end->code, 3);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "tail without newline"}));
  EXPECT_EQ(err, (std::vector<std::string>{"bad \xEF\xBF\xBD byte"}));
}

TEST(ProgramRun, arguments_reach_the_program_unchanged_without_a_shell) {
  mivo_test::Sandbox sandbox;
  const fs::path tool = script(sandbox, "args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  // A shell would split the first at the blank, run the command in the second, end a command at
  // the semicolon and expand the star to file names.
  const std::vector<std::string> args = {"a b", "$(touch pwned)", "; rm -rf /", "*"};
  auto run = mivo::run_program_collected(tool.string(), args);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "a b\n$(touch pwned)\n; rm -rf /\n*\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(ProgramRun, both_pipes_are_drained_while_the_program_writes_more_than_a_pipe_holds) {
  mivo_test::Sandbox sandbox;
  // The program writes all of its standard output first and standard error second. Both amounts
  // exceed a Linux pipe's usual 64 KiB, so a reader that waited for the end of one pipe before
  // turning to the other would leave the program blocked in a write and never see that end.
  const fs::path tool = script(sandbox, "loud.sh", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2\n");
  auto run = mivo::run_program_collected(tool.string(), {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->exit.success());
  EXPECT_EQ(run->out.size(), 1000000u);
  EXPECT_EQ(run->err.size(), 700000u);
}

TEST(ProgramRun, ending_by_a_signal_is_not_a_success) {
  mivo_test::Sandbox sandbox;
  const fs::path tool = script(sandbox, "die.sh", "kill -9 $$\n");
  auto run = mivo::run_program_collected(tool.string(), {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->exit.signaled);
  // When signaled is set, code holds the signal number, not an exit status.
  EXPECT_EQ(run->exit.code, 9);
  EXPECT_FALSE(run->exit.success());
}

TEST(ProgramRun, cancel_terminates_then_kills_a_program_that_ignores_sigterm) {
  mivo_test::Sandbox sandbox;
  const fs::path pidfile = sandbox.path() / "child.pid";
  // The program and a child of its own both ignore SIGTERM.
  const fs::path tool = script(sandbox, "stubborn.sh",
                               "trap '' TERM\nsleep 60 &\necho $! > '" + pidfile.string() + "'\nwait\nsleep 60\n");
  std::atomic<bool> cancel{false};
  mivo::ProcessOptions options;
  options.cancel = &cancel;
  options.kill_grace = 200ms;
  // Cancel once the trap is set and the child has started (its pid written).
  std::thread trigger([&] {
    (void)mivo_test::poll_until([&] { return pid_written(pidfile); });
    cancel = true;
  });
  // Blocks until the program has ended, which is why the flag is set from another thread.
  auto run = mivo::run_program_collected(tool.string(), {}, options);
  // Joined before the assertions: an early return with the thread still joinable would call
  // std::terminate.
  trigger.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->exit.cancelled);
  EXPECT_TRUE(run->exit.signaled);
  // Signal 9 shows that the kill ended it; SIGTERM would give 15.
  EXPECT_EQ(run->exit.code, 9);
  const std::string child = mivo_test::Sandbox::read(pidfile);
  ASSERT_FALSE(child.empty());
  const std::string pid = child.substr(0, child.find('\n'));
  EXPECT_TRUE(mivo_test::poll_until([&] { return !running(pid); }, 5s)) << "the program's child outlived the cancel";
}

TEST(ProgramRun, cancel_also_kills_what_a_program_that_obeyed_sigterm_left_in_its_group) {
  mivo_test::Sandbox sandbox;
  // The exec in the script turns the subshell into sleep itself, so the pid written here is that
  // of the sleeping process, and an ignored signal stays ignored across exec. The program loops
  // over short sleeps because a shell runs its trap only when the foreground command returns.
  const fs::path pidfile = sandbox.path() / "left.pid";
  // The program ends on SIGTERM at once; the child it leaves ignores
  // SIGTERM and holds none of its pipes, so nothing else would stop it.
  const fs::path tool = script(sandbox, "obedient.sh",
                               "trap 'exit 0' TERM\n(trap '' TERM; exec sleep 60) >/dev/null 2>&1 &\necho $! > '" +
                                   pidfile.string() + "'\nwhile :; do sleep 0.05; done\n");
  std::atomic<bool> cancel{false};
  mivo::ProcessOptions options;
  options.cancel = &cancel;
  options.kill_grace = 30s;  // longer than the test may take
  std::thread trigger([&] {
    (void)mivo_test::poll_until([&] { return pid_written(pidfile); });
    cancel = true;
  });
  auto run = mivo::run_program_collected(tool.string(), {}, options);
  trigger.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->exit.cancelled);
  EXPECT_FALSE(run->exit.signaled) << "the program ended by its own trap";
  const std::string left = mivo_test::Sandbox::read(pidfile);
  ASSERT_FALSE(left.empty());
  const std::string pid = left.substr(0, left.find('\n'));
  EXPECT_TRUE(mivo_test::poll_until([&] { return !running(pid); }, 5s)) << "the program's child outlived the cancel";
  // Reached even when the check above fails, so the sleep is not left behind for the rest of its
  // minute.
  if (running(pid)) ::kill(std::stoi(pid), SIGKILL);
}

// The program reads the application's own standard input, not /dev/null.
TEST(ProgramRun, standard_input_is_inherited) {
  mivo_test::Sandbox sandbox;
  const fs::path tool = script(sandbox, "stdin.sh", "cat\n");
  const fs::path input = sandbox.write("input.txt", "typed by the user\n");
  // This process's standard input becomes the file for the run.
  const int saved = ::dup(STDIN_FILENO);
  const int file = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, STDIN_FILENO);
  ::close(file);
  // The child takes over descriptor 0 as it is now. The original is put back before the
  // assertions, which may return early and would leave later tests reading the file.
  auto run = mivo::run_program_collected(tool.string(), {});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "typed by the user\n");
}

TEST(ProgramRun, a_program_that_cannot_start_gives_the_system_text) {
  auto run = mivo::run_program_collected("/no/such/program", {});
  // A program that never started has no exit status, so the failure is the call's error and not a
  // code in the result.
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, "No such file or directory (os error 2)");
}

}  // namespace
