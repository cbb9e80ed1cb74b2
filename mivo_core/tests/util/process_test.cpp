// Child processes against real programs: /bin/sh scripts, printf, env and
// cat, started, fed, read to their end and stopped.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mivo/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mivo::ChildOutput;
using mivo::ProcessSpec;

ProcessSpec sh(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

mivo::ProcessResult run(ProcessSpec spec) {
  auto result = mivo::run_process(std::move(spec));
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

// True once `pid` names no live process (gone, or a zombie nobody reaped).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Process, collects_both_streams_to_their_end_with_the_exit_code) {
  // Far more than a pipe holds, on both streams at once: neither may stall.
  auto result = run(sh("printf out; printf err >&2; head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3"));
  EXPECT_FALSE(result.exit.signaled);
  EXPECT_EQ(result.exit.code, 3);
  EXPECT_FALSE(result.exit.success());
  EXPECT_EQ(result.out.size(), 3u + 3000000u);
  EXPECT_EQ(result.err.size(), 3u + 2000000u);
  EXPECT_EQ(result.out.substr(0, 3), "out");
  EXPECT_EQ(result.err.substr(0, 3), "err");

  auto quiet = sh("printf gone; printf gone >&2");
  quiet.out = ChildOutput::Discard;
  quiet.err = ChildOutput::Discard;
  auto discarded = run(quiet);
  EXPECT_TRUE(discarded.exit.success());
  EXPECT_EQ(discarded.out, "");
  EXPECT_EQ(discarded.err, "");
}

TEST(Process, arguments_reach_the_program_verbatim_without_a_shell) {
  ProcessSpec spec;
  spec.program = "/usr/bin/printf";
  spec.args = {"[%s]", "a b", "$HOME", "*", "; rm -rf x", "'q'", ""};
  auto result = run(spec);
  EXPECT_TRUE(result.exit.success());
  EXPECT_EQ(result.out, "[a b][$HOME][*][; rm -rf x]['q'][]");
}

TEST(Process, environment_additions_replace_and_extend_the_inherited_one) {
  ::setenv("MIVO_PROCESS_TEST_OLD", "parent", 1);
  ProcessSpec spec;
  spec.program = "/usr/bin/env";
  spec.env = {{"MIVO_PROCESS_TEST_OLD", "child"}, {"MIVO_PROCESS_TEST_NEW", "a=b"}};
  auto result = run(spec);
  ::unsetenv("MIVO_PROCESS_TEST_OLD");
  EXPECT_NE(result.out.find("\nMIVO_PROCESS_TEST_OLD=child\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("MIVO_PROCESS_TEST_OLD=parent"), std::string::npos);
  EXPECT_NE(result.out.find("\nMIVO_PROCESS_TEST_NEW=a=b\n"), std::string::npos);
  EXPECT_NE(result.out.find("PATH="), std::string::npos) << "the rest is inherited";
}

TEST(Process, a_program_that_cannot_start_is_an_error_with_the_system_text) {
  mivo_test::Sandbox box;
  const fs::path plain = box.write("plain", "#!/bin/sh\nexit 0\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    const char* error;
  } cases[] = {
      {box.path() / "missing", "No such file or directory (os error 2)"},
      {plain, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    auto result = mivo::run_process(spec);
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(Process, a_signal_ends_the_child_even_when_this_process_blocks_or_ignores_it) {
  // Blocked and ignored signals are inherited across exec unless the child
  // gets them back: then the child would outlive its own kill.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* script;
    int signal;
  } cases[] = {{"kill -TERM $$; sleep 5; exit 0", SIGTERM}, {"kill -PIPE $$; sleep 5; exit 0", SIGPIPE}};
  for (const auto& c : cases) {
    auto result = run(sh(c.script));
    EXPECT_TRUE(result.exit.signaled) << c.script;
    EXPECT_EQ(result.exit.code, c.signal) << c.script;
    EXPECT_FALSE(result.exit.success());
  }
  std::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

TEST(Process, the_time_out_kills_the_child_and_its_group) {
  // The shell's sleep holds its output open: without the group the stream
  // would stay open after the shell's death.
  auto spec = sh("sleep 60 & echo $!; wait");
  spec.timeout = 300ms;
  spec.own_process_group = true;
  auto result = run(spec);
  EXPECT_TRUE(result.exit.timed_out);
  EXPECT_FALSE(result.exit.cancelled);
  EXPECT_TRUE(result.exit.signaled);
  EXPECT_EQ(result.exit.code, SIGKILL);
  const pid_t sleeper = static_cast<pid_t>(std::stol(result.out));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!process_gone(sleeper) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(sleeper)) << "the group was not stopped";

  // A child that leaves a program of its own holding the stream: the wait
  // still ends once the child is gone.
  auto leaky = sh("sleep 60 & echo $!; exec sleep 60");
  leaky.timeout = 300ms;
  auto ended = run(leaky);
  EXPECT_TRUE(ended.exit.timed_out);
  ::kill(static_cast<pid_t>(std::stol(ended.out)), SIGKILL);
}

TEST(Process, cancel_stops_the_child_with_the_grace_it_is_given) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds grace;
    bool signaled;
    int code;
    const char* printed;
  } cases[] = {
      {"term handled", "trap 'echo term; exit 7' TERM; echo ready; while :; do sleep 0.05; done", 60s, false, 7,
       "ready\nterm\n"},
      {"term ignored", "trap '' TERM; echo ready; while :; do sleep 0.05; done", 200ms, true, SIGKILL, "ready\n"},
      {"no grace", "echo ready; exec sleep 60", 0ms, true, SIGKILL, "ready\n"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> cancel{false};
    std::string printed;
    auto spec = sh(c.script);
    spec.cancel = &cancel;
    spec.kill_grace = c.grace;
    spec.own_process_group = true;
    // Streamed, not collected; the first line raises the flag.
    spec.on_out = [&](std::string_view chunk) {
      printed += chunk;
      cancel = true;
    };
    auto result = run(spec);
    EXPECT_TRUE(result.exit.cancelled) << c.name;
    EXPECT_FALSE(result.exit.timed_out) << c.name;
    EXPECT_EQ(result.exit.signaled, c.signaled) << c.name;
    EXPECT_EQ(result.exit.code, c.code) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

TEST(Process, input_is_fed_ended_and_can_be_interrupted) {
  ProcessSpec cat;
  cat.program = "/bin/cat";
  cat.input = true;
  auto child = mivo::ChildProcess::start(cat);
  ASSERT_TRUE(child) << child.error();
  // Small enough for the output pipe: nothing reads it before wait().
  EXPECT_TRUE(child->write_input("hello "));
  EXPECT_TRUE(child->write_input(std::string(32 << 10, 'x')));
  auto result = child->wait();  // ends the input first
  EXPECT_TRUE(result.exit.success());
  EXPECT_EQ(result.out.size(), 6u + (32u << 10));
  EXPECT_EQ(result.out.substr(0, 6), "hello ");
  EXPECT_FALSE(child->write_input("late"));

  // A child that never reads: the writer blocks until interrupted.
  auto idle = sh("exec sleep 60");
  idle.input = true;
  auto sleeper = mivo::ChildProcess::start(idle);
  ASSERT_TRUE(sleeper) << sleeper.error();
  std::atomic<bool> written{true};
  std::thread writer([&] { written = sleeper->write_input(std::string(16 << 20, 'y')); });
  sleeper->interrupt_input();
  writer.join();
  EXPECT_FALSE(written);
  EXPECT_FALSE(sleeper->write_input("more"));
  auto stopped = sleeper->stop();
  EXPECT_TRUE(stopped.exit.signaled);
}

// A file's bytes go to the child's input straight from the file; a child
// that has stopped reading makes the write fail, never a SIGPIPE that ends
// this process (which does not ignore it).
TEST(Process, a_file_is_sent_to_the_input_and_a_gone_reader_raises_no_signal) {
  mivo_test::Sandbox box;
  std::string content(300 << 10, 'f');
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + (i / 4096) % 26);
  box.write("data", content);
  const int fd = ::open((box.path() / "data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "this test needs SIGPIPE's default action";

  // The child keeps what it reads in a file, so it takes its input to the end with no reader of
  // its output: wait() ends the input, so it may come only after the last send.
  const fs::path kept = box.path() / "kept";
  ProcessSpec cat = sh("exec cat > \"$0\"");
  cat.args.push_back(kept.string());
  cat.input = true;
  auto child = mivo::ChildProcess::start(cat);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->send_file_input(fd, 1000, 200 << 10));
  EXPECT_TRUE(child->send_file_input(fd, 0, 10));
  child->close_input();
  EXPECT_TRUE(child->wait().exit.success());
  const std::string out = mivo_test::Sandbox::read(kept);
  EXPECT_TRUE(out == content.substr(1000, 200 << 10) + content.substr(0, 10)) << out.size();
  EXPECT_FALSE(child->send_file_input(fd, 0, 10)) << "after the end of the input";

  ProcessSpec quits = sh("exec true");
  quits.input = true;
  auto quitter = mivo::ChildProcess::start(quits);
  ASSERT_TRUE(quitter) << quitter.error();
  // Far more than the socket holds: once the reader has gone, EPIPE.
  bool sent = true;
  for (int i = 0; i < 64 && sent; ++i) sent = quitter->send_file_input(fd, 0, content.size());
  EXPECT_FALSE(sent);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the raised SIGPIPE was taken off";
  EXPECT_TRUE(quitter->wait().exit.success());
  ::close(fd);
}

// With an address-space limit the child is started by fork and exec: it
// gets the limit (soft and hard), and everything else as a spawned child.
TEST(Process, a_limited_child_gets_its_address_space_limit_and_all_else_as_any_child) {
  auto limited = [](ProcessSpec spec) {
    spec.address_space_limit = std::uint64_t{1} << 30;
    return spec;
  };
  auto shown = run(limited(sh("ulimit -S -v; ulimit -H -v; printf e >&2; exit 4")));
  ASSERT_EQ(shown.out, "1048576\n1048576\n");
  EXPECT_EQ(shown.err, "e");
  EXPECT_EQ(shown.exit.code, 4);
  EXPECT_NE(run(sh("ulimit -S -v")).out, "1048576\n") << "a child without one keeps this process's";

  // Past the limit an allocation fails in the child.
  auto big = run(limited(sh("exec /usr/bin/python3 -c 'bytearray(2 << 30)'")));
  EXPECT_NE(big.err.find("MemoryError"), std::string::npos) << big.err;

  // Input, environment, the null device for input, its own process group.
  ProcessSpec cat = limited({});
  cat.program = "/bin/cat";
  cat.input = true;
  auto child = mivo::ChildProcess::start(cat);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->write_input("fed"));
  EXPECT_EQ(child->wait().out, "fed");
  ProcessSpec env = limited(sh("printf '%s ' \"$MIVO_PROCESS_TEST\"; cat; ps -o pgid= -p $$ | tr -d ' '; echo $$"));
  env.env = {{"MIVO_PROCESS_TEST", "set"}};
  env.own_process_group = true;
  auto grouped = run(env);
  const std::string out = grouped.out;
  ASSERT_TRUE(out.starts_with("set ")) << out;
  const auto line_break = out.find('\n');
  EXPECT_EQ(out.substr(4, line_break - 4), out.substr(line_break + 1, out.size() - line_break - 2)) << out;

  // A program that cannot start gives the system's text.
  ProcessSpec missing = limited({});
  missing.program = "/nonexistent/program";
  auto failed = mivo::run_process(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "No such file or directory (os error 2)");

  // Signals this process blocks or ignores are the child's again.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  auto old_term = std::signal(SIGTERM, SIG_IGN);
  auto killed = run(limited(sh("kill -TERM $$; sleep 5; exit 0")));
  std::signal(SIGTERM, old_term);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  EXPECT_TRUE(killed.exit.signaled);
  EXPECT_EQ(killed.exit.code, SIGTERM);
}

TEST(Process, dropping_a_running_child_stops_and_reaps_it) {
  auto spec = sh("exec sleep 60");
  spec.out = ChildOutput::Discard;
  pid_t pid = -1;
  {
    auto child = mivo::ChildProcess::start(spec);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped, so the id names nothing any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Before an exec of its own: descriptors stay usable until the exec (other
// threads may still be using them) and none reaches the new program.
TEST(Process, descriptors_marked_close_on_exec_stay_open_until_an_exec) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // without close-on-exec, as a library may open one
  // Made before the fork: the child only makes async-signal-safe calls.
  const std::string script =
      "test ! -e /proc/self/fd/" + std::to_string(ends[0]) + " && test ! -e /proc/self/fd/" + std::to_string(ends[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    mivo::close_on_exec_from(3);
    // Still open and writable here...
    if (::write(ends[1], "x", 1) != 1) ::_exit(10);
    // ...and gone in the program the exec starts.
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(11);
  }
  ::close(ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the descriptor was closed at once; 1: it reached the new program";
  char byte = 0;
  EXPECT_EQ(::read(ends[0], &byte, 1), 1);
  ::close(ends[0]);
}

TEST(Process, find_on_path_takes_the_first_runnable_file) {
  mivo_test::Sandbox box;
  const fs::path not_runnable = box.write("a/tool", "#!/bin/sh\n");
  fs::permissions(not_runnable, fs::perms::owner_read);
  fs::create_directories(box.path() / "b" / "tool");  // a folder of that name
  const fs::path runnable = box.write("c/tool", "#!/bin/sh\n");
  fs::permissions(runnable, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  const std::string dirs =
      (box.path() / "a").string() + "::" + (box.path() / "b").string() + ":" + (box.path() / "c").string();
  ::setenv("PATH", dirs.c_str(), 1);
  EXPECT_EQ(mivo::find_on_path("tool"), runnable);
  EXPECT_EQ(mivo::find_on_path("missing"), std::nullopt);
  EXPECT_EQ(mivo::find_on_path(""), std::nullopt);
  EXPECT_EQ(mivo::find_on_path(runnable.string()), runnable) << "a path is taken as given";
  EXPECT_EQ(mivo::find_on_path(not_runnable.string()), std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
