// The subprocess bridge over a laid-out runtime: the real wrapper with
// Debian's yt-dlp against pages on 127.0.0.1, and canned wrappers for the
// outcomes a page cannot produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mivo/python_bridge.hpp"
#include "mivo/python_setup.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/refused_port.hpp"
#include "mivo_test/sandbox.hpp"
#include "runtime_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One runtime with yt-dlp for the whole suite: laying it out is the slow part.
class SubprocessBridgeTest : public ::testing::Test {
 protected:
  // The sandbox is static because gtest builds a new fixture object for each test, while the
  // runtime inside must outlive them all. The variable has to be set before lay_out_runtime, which
  // compares it with the folder it is given.
  static void SetUpTestSuite() {
    box_ = new mivo_test::Sandbox;
    ::setenv("MIVO_APP_DATA_DIR", (box_->path() / "appdata").c_str(), 1);
    mivo_python_test::lay_out_runtime(box_->path() / "appdata", "app.test", true);
    std::filesystem::create_directories(box_->path() / "site");
    // A one-second clip of 64x48 pixels. The command's result is dropped here because SetUp looks
    // for the file itself.
    auto made =
        mivo_test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10",
                                "-pix_fmt", "yuv420p", (box_->path() / "site/clip.mp4").string()});
    (void)made;
  }
  static void TearDownTestSuite() {
    ::unsetenv("MIVO_APP_DATA_DIR");
    delete box_;
    box_ = nullptr;
  }
  // A fatal failure in SetUp keeps gtest from running the test body, so a missing clip is reported
  // as such and not as a puzzling extraction error.
  void SetUp() override {
    ::setenv("MIVO_APP_DATA_DIR", (box_->path() / "appdata").c_str(), 1);
    ASSERT_TRUE(fs::exists(box_->path() / "site/clip.mp4")) << "ffmpeg made no clip";
  }

  // Dereferenced without a check, so it may be called only once the runtime is laid out and while
  // MIVO_APP_DATA_DIR points at it.
  static mivo::PythonEnv env() { return *mivo::PythonEnv::from_app_support("app.test"); }

  // A copy of the runtime's environment whose wrapper is `source`, compiled.
  mivo::PythonEnv canned(const std::string& source) {
    // Only the wrapper path changes; interpreter, home and site-packages stay those of the shared
    // runtime. The file name is fixed, so a second call in one test overwrites the first wrapper,
    // and a bridge made earlier would then run the newer source.
    mivo::PythonEnv e = env();
    e.wrapper_path = local_.path() / "canned.cpython-311.pyc";
    mivo_python_test::compile_python(source, e.wrapper_path);
    return e;
  }

  static mivo_test::Sandbox* box_;
  // New for each test, so canned wrappers and pid files do not carry over from one to the next.
  mivo_test::Sandbox local_;
};
mivo_test::Sandbox* SubprocessBridgeTest::box_ = nullptr;

TEST_F(SubprocessBridgeTest, resolves_a_local_page_with_the_real_ytdlp_and_sends_the_given_headers) {
  mivo_test::HttpServer server;
  server.on("/watch", {.headers = {{"Content-Type", "text/html"}},
                       .body = "<html><head><title>Local clip</title></head><body>"
                               "<video src=\"/clip.mp4\"></video></body></html>"});
  server.on("/clip.mp4", {.file = box_->path() / "site/clip.mp4"});

  auto bridge = mivo::default_bridge("app.test");
  ASSERT_NE(dynamic_cast<mivo::SubprocessBridge*>(bridge.get()), nullptr) << "a laid-out runtime gets the real bridge";
  auto out = bridge->resolve_job_with_headers(server.url("/watch"), {{"X-Mivo-Test", "one"}, {"Referer", "http://r/"}});
  ASSERT_TRUE(out) << out.error().display();
  json info = json::parse(*out);
  ASSERT_TRUE(info.contains("formats")) << *out;
  // The page names the clip by the relative path "/clip.mp4"; the result must hold the full
  // address on this server.
  EXPECT_EQ(info["formats"][0]["url"], server.url("/clip.mp4"));
  EXPECT_EQ(info["formats"][0]["ext"], "mp4");

  auto page = server.requests("/watch");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page[0].header("X-Mivo-Test"), "one");
  EXPECT_EQ(page[0].header("Referer"), "http://r/");
}

TEST_F(SubprocessBridgeTest, a_page_ytdlp_cannot_resolve_is_an_execution_error_with_its_output) {
  mivo_test::HttpServer server;
  mivo_test::HttpReply gone;
  gone.status = 404;
  gone.body = "no";
  server.on("/gone", gone);
  mivo::SubprocessBridge bridge(env());
  ::testing::internal::CaptureStderr();
  // The bridge writes its log line to this process's own stderr, so the capture has to surround
  // the call.
  auto out = bridge.resolve_job(server.url("/gone"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), mivo::PyError::Kind::Execution);
  EXPECT_EQ(out.error().code(), 1);
  EXPECT_THAT(out.error().detail(), HasSubstr("404"));
  EXPECT_THAT(log, StartsWith("[yt-dlp] Exit code: Some(1), stderr: "));
}

// What yt-dlp said went wrong with a page on 127.0.0.1 becomes the kind of
// the failure, read once at the bridge: the server's status with its code,
// a port nobody listens on, an answer that never comes, a page without a
// video. The text stays yt-dlp's.
TEST_F(SubprocessBridgeTest, the_real_ytdlps_failures_carry_the_kind_its_words_name) {
  mivo_test::HttpServer server;
  server.on("/gone", {.status = 404, .body = "no"});
  server.on("/forbidden", {.status = 403, .body = "no"});
  server.on("/text", {.headers = {{"Content-Type", "text/html"}}, .body = "<html><body><p>words</p></body></html>"});
  const mivo_test::RefusedPort refused;
  struct Case {
    std::string url;
    mivo::FailureKind kind;
    // Empty where the failure is not about an HTTP status. "/text" is answered by the server, yet
    // NotAVideo carries no code.
    std::optional<std::uint16_t> status;
  } cases[] = {
      {server.url("/gone"), mivo::FailureKind::HttpStatus, 404},
      {server.url("/forbidden"), mivo::FailureKind::HttpStatus, 403},
      {refused.url("/watch"), mivo::FailureKind::CannotConnect, std::nullopt},
      {server.url("/text"), mivo::FailureKind::NotAVideo, std::nullopt},
  };
  mivo::SubprocessBridge bridge(env());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ::testing::internal::CaptureStderr();
    // The capture around this call only keeps the bridge's log line out of the test's output; the
    // text is thrown away.
    auto out = bridge.resolve_job(c.url);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out);
    const mivo::Failure failure = out.error().failure();
    EXPECT_EQ(failure.kind, c.kind) << failure.text;
    EXPECT_EQ(failure.http_status, c.status);
    // Classifying a failure must not reword it: its text is the same string that display() gives.
    EXPECT_EQ(failure.text, out.error().display());
  }
}

TEST_F(SubprocessBridgeTest, canned_wrappers_give_each_outcome_its_error) {
  struct Case {
    const char* label;
    std::string source;
    std::string display;  // the whole error text, or "" for success
    std::string log;      // the start of the stderr line, when one is written
  };
  // A non-zero exit puts both streams into the error, stderr first, with the newline of print
  // kept. Death by a signal leaves no exit code, so the error says -1 and the log says None. Exit
  // 0 with nothing on stdout is still an error, but one without a log line.
  const std::vector<Case> cases = {
      {"exit 2", "import sys\nsys.stderr.write('bad page')\nprint('partial')\nsys.exit(2)\n",
       "execution error (code 2): stderr: bad page, stdout: partial\n",
       "[yt-dlp] Exit code: Some(2), stderr: bad page"},
      {"signal", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
       "execution error (code -1): stderr: ", "[yt-dlp] Exit code: None"},
      {"empty", "import sys\nsys.stderr.write('said nothing')\n",
       "execution error (code 0): Empty output, stderr: said nothing", ""},
      {"record", "print('{\"title\": \"t\"}')\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, after canned() has replaced the compiled wrapper.
    mivo::SubprocessBridge bridge(canned(c.source));
    ::testing::internal::CaptureStderr();
    auto out = bridge.resolve_job("https://example.invalid/v");
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.display.empty()) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(*out, "{\"title\": \"t\"}\n") << "output comes back untrimmed";
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), c.display);
    }
    // Compared exactly when no line is expected, so a stray log line on success or on empty output
    // fails the case.
    if (c.log.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_THAT(log, StartsWith(c.log));
  }
}

// The URL comes on standard input, never on the command line, which every
// local user can read in the process list.
TEST_F(SubprocessBridgeTest, the_child_gets_the_runtime_environment_the_url_on_its_input_and_ordered_headers) {
  // This wrapper reports what it was given as one line of JSON, then writes a lone 0xFF byte,
  // which is not valid UTF-8 anywhere.
  mivo::SubprocessBridge bridge(
      canned("import json, os, sys\n"
             "print(json.dumps({'argv': sys.argv[1:], 'home': os.environ.get('PYTHONHOME'),"
             " 'path': os.environ.get('PYTHONPATH'), 'headers': os.environ.get('MIVO_HTTP_HEADERS'),"
             " 'stdin': sys.stdin.read()}))\n"
             // The text layer holds its line until flushed (unless the caller's
             // environment has PYTHONUNBUFFERED); the raw byte must come after it.
             "sys.stdout.flush()\n"
             "sys.stdout.buffer.write(b'\\xff')\n"));
  // Looks like a command-line option and holds shell syntax, so it would show up in argv or come
  // back altered if it passed through an argument list or a shell.
  const std::string url = "--exec=touch /tmp/x; $(id) \"q\"";
  // User-Agent is given twice: the later value "c" wins, and the names come out sorted, which
  // gives Accept before User-Agent.
  auto out = bridge.resolve_job_with_headers(url, {{"User-Agent", "a"}, {"Accept", "b"}, {"User-Agent", "c"}});
  ASSERT_TRUE(out) << out.error().display();
  // The single byte 0xFF becomes U+FFFD, which takes three bytes in UTF-8, hence the last three
  // characters.
  EXPECT_EQ(out->substr(out->size() - 3), "\xEF\xBF\xBD") << "invalid UTF-8 is replaced";
  // json.dumps escapes line breaks inside strings, so the first newline is the end of the record;
  // the replaced byte after it would not parse.
  json seen = json::parse(out->substr(0, out->find('\n')));
  // The wrapper leaves out sys.argv[0], so an empty array means that nothing follows the script on
  // the command line.
  EXPECT_EQ(seen["argv"], json::array());
  EXPECT_EQ(seen["home"], env().python_home.string());
  EXPECT_EQ(seen["path"], env().site_packages.string());
  EXPECT_EQ(seen["headers"], R"({"Accept":"b","User-Agent":"c"})");
  EXPECT_EQ(seen["stdin"], url);

  auto plain = bridge.resolve_job("u");
  ASSERT_TRUE(plain);
  // os.environ.get gives None for an unset variable, which arrives as null; a variable set to an
  // empty string would arrive as "" and fail here.
  EXPECT_EQ(json::parse(plain->substr(0, plain->find('\n')))["headers"], nullptr) << "no headers: no variable";
}

// Both halves run the same hanging wrapper and pass the path of a pid file in place of a URL. The
// wrapper reads that path from its input and writes its helper's process id there, which lets the
// test check that the helper died along with the wrapper.
TEST_F(SubprocessBridgeTest, a_resolution_ends_at_its_time_out_or_when_cancelled_with_its_helpers) {
  // The wrapper starts a helper of its own and waits for ever.
  const std::string hang =
      "import subprocess, sys, time\n"
      "p = subprocess.Popen(['sleep', '300'])\n"
      "open(sys.stdin.read(), 'w').write(str(p.pid))\n"
      "time.sleep(300)\n";
  const mivo::PythonEnv e = canned(hang);
  // Polls up to 500 times with 10 ms between tries, so a helper gets at least 5 s to vanish. A
  // missing or empty pid file gives false, because then nothing has been shown about the helper.
  auto helper_gone = [](const fs::path& pid_file) {
    if (!fs::exists(pid_file)) return false;
    const std::string text = mivo_test::Sandbox::read(pid_file);
    // open() creates the file before the id is written into it, so empty text is possible, and
    // std::stoi would throw on it.
    if (text.empty()) return false;
    const pid_t pid = std::stoi(text);
    for (int i = 0; i < 500; ++i) {
      // Signal 0 delivers nothing; the call only tells whether the process can still be found.
      if (::kill(pid, 0) != 0) return true;
      // A killed helper may linger as a zombie until init reaps it.
      auto state = mivo_test::run_command({"ps", "-o", "stat=", "-p", std::to_string(pid)});
      // ps prints nothing for a process that went away since the kill call, and the state of a
      // zombie begins with Z.
      if (state.out.empty() || state.out[0] == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  {
    // The wrapper sleeps for 300 s, so within this test only the one-second limit can end it.
    mivo::SubprocessBridge bridge(e, std::chrono::seconds(1));
    EXPECT_EQ(bridge.timeout(), std::chrono::seconds(1));
    const fs::path pid_file = local_.path() / "timeout.pid";
    auto out = bridge.resolve_job(pid_file.string());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "timeout after 1 seconds");
    EXPECT_EQ(out.error().failure(), mivo::Failure(mivo::FailureKind::TimedOut, "timeout after 1 seconds"));
    // On a loaded machine the time-out may come before the helper started.
    if (fs::exists(pid_file)) {
      EXPECT_TRUE(helper_gone(pid_file)) << "the whole process group is killed";
    }
  }
  {
    // Without a second argument the limit is 60 s, long enough for the cancel flag to come first.
    mivo::SubprocessBridge bridge(e);
    EXPECT_EQ(bridge.timeout(), std::chrono::seconds(60));
    const fs::path pid_file = local_.path() / "cancel.pid";
    std::atomic<bool> cancel{false};
    // Waits for the pid file so that the cancel meets a running helper. After 6000 tries of 10 ms,
    // about 60 s, it raises the flag anyway, so the thread ends even if the wrapper never gets
    // that far.
    std::thread raise([&] {
      for (int i = 0; i < 6000 && !fs::exists(pid_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto out = bridge.resolve_cancellable(pid_file.string(), {}, &cancel);
    // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
    // that is still joinable calls std::terminate.
    raise.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "bridge error: cancelled");
    EXPECT_TRUE(out.error().failure().is_cancelled());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(55)) << "well before the 60 s time-out";
    EXPECT_TRUE(helper_gone(pid_file));
  }
}

// Resolver and command children run under an address-space limit. Mapping
// 3 GiB of address space costs no memory, so the canned children look for
// the limit that way before they allocate past it.
TEST_F(SubprocessBridgeTest, children_run_under_the_memory_limit_and_passing_it_is_told_as_such) {
  // Opening shared by both children. 3 << 30 is 3,221,225,472 bytes, above the limit of 2048 MiB
  // (2,147,483,648), so the mapping has to fail. If it succeeds, the child prints its limits and
  // exits with 0, and the unexpected success shows that text in the assertion message.
  const std::string limited =
      "import mmap, resource, sys\n"
      "soft, hard = resource.getrlimit(resource.RLIMIT_AS)\n"
      "try:\n"
      "    mmap.mmap(-1, 3 << 30)\n"
      "except OSError:\n"
      "    pass\n"
      "else:\n"
      "    print('no limit: %d %d' % (soft, hard)); sys.exit(0)\n";
  {
    // The real wrapper's own exit code for a MemoryError.
    mivo::SubprocessBridge bridge(canned(limited + "try:\n"
                                                   "    bytearray(3 << 30)\n"
                                                   "except MemoryError:\n"
                                                   "    sys.exit(12)\n"));
    ::testing::internal::CaptureStderr();
    auto out = bridge.resolve_job("https://example.invalid/v");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out) << *out;
    // The child catches its MemoryError and writes nothing to stderr, so the exit code 12 alone
    // has to lead to this text.
    EXPECT_EQ(out.error().display(),
              "execution error (code 12): the page's description needs more memory than allowed (2048 MiB)");
  }
  {
    // Here nothing catches the MemoryError, so Python prints a traceback and exits with its
    // general code 1. The memory text must therefore appear without the code 12, and the traceback
    // stays in the error.
    const fs::path script = local_.write("allocate.py", limited + "bytearray(3 << 30)\n");
    const mivo::SubprocessBridge bridge(env());
    auto out = bridge.execute_cmd("/usr/bin/python3", {script.string()});
    // An exception to how execute_cmd treats exit codes: other non-zero codes come back as
    // results, but running out of memory is an error.
    ASSERT_FALSE(out) << out->stdout_text;
    EXPECT_THAT(
        out.error().display(),
        StartsWith("execution error (code 1): the command needs more memory than allowed (2048 MiB), stderr: "));
    EXPECT_THAT(out.error().display(), HasSubstr("MemoryError"));
    // Within the limit a command runs as before.
    auto small = bridge.execute_cmd("/usr/bin/python3", {"-c", "print(len(bytearray(64 << 20)))"});
    ASSERT_TRUE(small) << small.error().display();
    // 64 << 20 is 67,108,864 bytes, far below the limit; print adds the newline.
    EXPECT_EQ(small->stdout_text, std::to_string(64 << 20) + "\n");
  }
}

// A page that inflates past the limit (a compressed bomb: some megabytes on
// the wire, gigabytes unpacked) ends the real wrapper with the memory text
// instead of taking the machine's memory.
TEST_F(SubprocessBridgeTest, a_page_that_inflates_past_the_limit_fails_with_the_memory_text) {
  // Gzip members of 64 MiB of zeros each, 20 in a row: 1.25 GiB unpacked,
  // which yt-dlp holds twice over while it joins the pieces.
  std::string member;
  {
    const fs::path zeros = local_.path() / "zeros";
    // The stream is a temporary, closed at the end of this statement, so gzip reads a complete
    // file.
    std::ofstream(zeros, std::ios::binary) << std::string(64u << 20, '\0');
    auto packed = mivo_test::run_command({"gzip", "-c", "-1", zeros.string()});
    ASSERT_TRUE(packed.ok());
    member = packed.out;
  }
  std::string bomb;
  // Gzip members placed one after another form a valid stream that unpacks to their joined
  // contents, so one packed member is enough. Held twice, 20 x 64 MiB comes to 2560 MiB, over the
  // 2048 MiB allowed.
  for (int i = 0; i < 20; ++i) bomb += member;
  mivo_test::HttpServer server;
  // Content-Encoding makes the client unpack the body while it reads the page.
  server.on("/bomb", {.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, .body = bomb});
  mivo::SubprocessBridge bridge(env());
  ::testing::internal::CaptureStderr();
  auto out = bridge.resolve_job(server.url("/bomb"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "execution error (code 12): the page's description needs more memory than allowed (2048 MiB)")
      << log;
}

TEST_F(SubprocessBridgeTest, without_a_runtime_or_an_interpreter_that_starts_it_fails_before_running) {
  mivo::PythonEnv missing = env();
  // The rest of the environment is intact, so a missing wrapper alone is enough for the setup
  // error. Making the bridge succeeds; the error comes with the first resolve.
  missing.wrapper_path = local_.path() / "none.pyc";
  auto setup = mivo::SubprocessBridge(missing).resolve_job("u");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().display(), "setup error: Python environment not initialized");

  // The wrapper exists this time, which gets the call past the setup check and on to starting the
  // interpreter.
  mivo::PythonEnv unstartable = canned("print(1)\n");
  // Written without the execute bit, so the system refuses to start it with EACCES, number 13 on
  // Linux.
  unstartable.python_bin = local_.write("python3.11", "not a program");
  auto spawn = mivo::SubprocessBridge(unstartable).resolve_job("u");
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().display(), "spawn error: Permission denied (os error 13)");

  // Fails even though the runtime is complete.
  EXPECT_EQ(mivo::SubprocessBridge(env()).execute_script("x").error().display(),
            "bridge error: execute_script not implemented");
}

TEST_F(SubprocessBridgeTest, execute_cmd_runs_allowed_programs_with_their_arguments_as_data) {
  const mivo::SubprocessBridge bridge(env());
  const fs::path home = env().python_home;
  // A program below the runtime's own home is allowed too, whatever its name.
  const fs::path own = home / "bin" / "own-tool";
  std::ofstream(own) << "#!/bin/sh\nprintf 'inside %s' \"$1\"\n";
  fs::permissions(own, fs::perms::owner_all);
  // Spaces, quotes and command substitutions come back unchanged only if the argument is handed
  // over whole, with no extra shell in between.
  const std::string arg = "two words; $(id) `id` \"q\"";
  // In the first case "sh" becomes $0 and arg becomes $1. Its stderr shows that the child sees
  // NSUnbufferedIO as YES. "read x" returns only on a line or at the end of input, so a child left
  // waiting on an open input would never reach "exit 3".
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out, err;
    int code;
  } cases[] = {
      {"/bin/sh",
       {"-c", "printf '%s' \"$1\"; printf '%s' \"$NSUnbufferedIO\" >&2; read x; exit 3", "sh", arg},
       arg,
       "YES",
       3},
      {"/bin/echo", {"a", "b"}, "a b\n", "", 0},
      {"/bin/sh", {"-c", "kill -9 $$"}, "", "", -1},
      {own.string(), {"x"}, "inside x", "", 0},
  };
  for (const auto& c : cases) {
    auto out = bridge.execute_cmd(c.program, c.args);
    // Unlike resolve_job, a non-zero exit or death by a signal is a result here: codes 3 and -1
    // arrive inside a successful value.
    ASSERT_TRUE(out) << c.program << ": " << out.error().display();
    EXPECT_EQ(out->stdout_text, c.out) << c.program;
    EXPECT_EQ(out->stderr_text, c.err) << c.program;
    EXPECT_EQ(out->exit_code, c.code) << c.program;
  }
  auto ffprobe = bridge.execute_cmd("/usr/bin/ffprobe", {"-version"});
  ASSERT_TRUE(ffprobe) << ffprobe.error().display();
  EXPECT_THAT(ffprobe->stdout_text, StartsWith("ffprobe version"));

  // In order: a program not on the list, a relative path, a trailing space, a path that climbs out
  // of the home through "..", a sibling folder whose name merely starts with the home's path, and
  // the home itself without and with a closing slash. A plain comparison of leading characters
  // would let the climbing path and the sibling through.
  for (const std::string& refused : {std::string("/bin/ls"), std::string("bin/sh"), std::string("/bin/sh "),
                                     (home / ".." / ".." / "bin" / "sh").string(), home.string() + "x/bin/sh",
                                     home.string(), (home / "").string()}) {
    auto out = bridge.execute_cmd(refused, {"-c", "touch /tmp/refused"});
    ASSERT_FALSE(out) << refused;
    EXPECT_EQ(out.error().display(),
              "spawn error: Command not allowed: " + refused + ". Only allowlisted absolute paths are permitted.");
  }
  // This path is on the list but names no file, so it passes the check and fails only at the
  // start, with ENOENT (2) instead of the refusal text.
  auto missing = bridge.execute_cmd("/opt/homebrew/bin/ffmpeg", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "spawn error: No such file or directory (os error 2)");
}

// The stub takes the same call as the real bridge, here with no headers and a null cancel flag,
// and answers with the setup error that a bridge without its wrapper gives.
TEST(StubBridgeForDownloads, reports_the_missing_runtime_instead_of_a_one_file_job) {
  const mivo::StubBridge stub;
  auto out = stub.resolve_cancellable("https://v/x", {}, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "setup error: Python environment not initialized");
  EXPECT_EQ(mivo::headers_json({}), "{}");
  // Names are sorted, so "a" comes before "b" despite the order given, and quotes inside a value
  // are escaped to keep the JSON valid.
  EXPECT_EQ(mivo::headers_json({{"b", "\"q\""}, {"a", "1"}}), R"({"a":"1","b":"\"q\""})");
}

}  // namespace
