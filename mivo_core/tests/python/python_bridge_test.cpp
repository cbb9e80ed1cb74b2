/*
 * Checks the Python bridge's error type, its stub and the choice between stub and real runtime,
 * without starting Python. Errors are compared both as display text and as the Failure passed on
 * to callers. The environment tests point MIVO_APP_DATA_DIR at a sandbox just while the object
 * under test is made, so its paths must be settled at that moment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mivo/python_bridge.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::PyError;

TEST(PyError, each_kind_has_its_display_text) {
  // A negative exit code such as -1 is printed as it is. The io text joins the system's message
  // with the error number, so ENOENT ends in "(os error 2)".
  const std::vector<std::pair<PyError, std::string>> cases = {
      {PyError::bridge("b"), "bridge error: b"},
      {PyError::setup("Python environment not initialized"), "setup error: Python environment not initialized"},
      {PyError::spawn("No such file"), "spawn error: No such file"},
      {PyError::execution(2, "stderr: e, stdout: o"), "execution error (code 2): stderr: e, stdout: o"},
      {PyError::execution(-1, "killed"), "execution error (code -1): killed"},
      {PyError::timeout(60), "timeout after 60 seconds"},
      {PyError::io(std::error_code(ENOENT, std::system_category())),
       "io error: No such file or directory (os error 2)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  EXPECT_EQ(PyError::execution(2, "x").code(), 2);
  EXPECT_EQ(PyError::spawn("x").kind(), PyError::Kind::Spawn);
}

// As a failure the error keeps its display text and says what it was: a
// time-out, a cancel, what yt-dlp named; nothing else is guessed.
TEST(PyError, as_a_failure_it_keeps_its_text_with_the_kind_it_was) {
  using mivo::Failure;
  using mivo::FailureKind;
  // The kind comes from how the error was made, not from its words: cancelled() and
  // bridge("cancelled") display the same text, yet the second becomes a plain Failure. Likewise
  // "HTTP Error 404" in stderr gives a status just when said() attached it.
  const std::vector<std::pair<PyError, Failure>> cases = {
      {PyError::timeout(60), Failure(FailureKind::TimedOut, "timeout after 60 seconds")},
      {PyError::cancelled(), Failure(FailureKind::Cancelled, "bridge error: cancelled")},
      {PyError::bridge("cancelled"), Failure("bridge error: cancelled")},
      {PyError::execution(1, "stderr: HTTP Error 404").said(FailureKind::HttpStatus, 404),
       Failure::http(404, "execution error (code 1): stderr: HTTP Error 404")},
      {PyError::execution(1, "stderr: Connection refused"),
       Failure("execution error (code 1): stderr: Connection refused")},
      {PyError::setup("Python environment not initialized"),
       Failure("setup error: Python environment not initialized")},
  };
  for (const auto& [error, failure] : cases) EXPECT_EQ(error.failure(), failure) << error.display();
  EXPECT_EQ(PyError::cancelled().display(), PyError::bridge("cancelled").display());
}

TEST(StubBridge, answers_a_one_file_job_without_running_anything) {
  const mivo::StubBridge stub;
  EXPECT_EQ(*stub.resolve_job("https://v/a"), R"({"files":[{"url":"https://v/a"}],"version":1})");
  // Quotes and backslashes in the address must be escaped, or the job would not be valid JSON.
  EXPECT_EQ(*stub.resolve_job(R"(https://v/"q"\)"), R"({"files":[{"url":"https://v/\"q\"\\"}],"version":1})");
  // The headers leave no trace in the stub's answer.
  EXPECT_EQ(*stub.resolve_job_with_headers("u", {{"Cookie", "x"}}), R"({"files":[{"url":"u"}],"version":1})");
  EXPECT_EQ(*stub.resolve_yt("u"), *stub.resolve_job("u"));
  // /bin/sh exists and the command would succeed, so the failure shows that the stub does not try
  // it.
  auto cmd = stub.execute_cmd("/bin/sh", {"-c", "true"});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().display(), "setup error: Python environment not initialized");
  auto script = stub.execute_script("print(1)");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().display(), "bridge error: execute_script not implemented");
}

TEST(PythonEnv, lives_in_the_support_folder_and_needs_interpreter_wrapper_and_site_packages) {
  mivo_test::Sandbox sandbox;
  ::setenv("MIVO_APP_DATA_DIR", sandbox.path().c_str(), 1);
  auto env = mivo::PythonEnv::from_app_support("app.test");
  ::unsetenv("MIVO_APP_DATA_DIR");
  ASSERT_TRUE(env);
  const fs::path home = sandbox.path() / "app.test" / "python";
  EXPECT_EQ(env->python_home, home);
  EXPECT_EQ(env->python_bin, home / "bin" / "python3.11");
  EXPECT_EQ(env->site_packages, home / "lib" / "python3.11" / "site-packages");
  EXPECT_EQ(env->wrapper_path, env->site_packages / "yt_dlp_wrapper.cpython-311.pyc");
  EXPECT_FALSE(env->is_initialized());
  // Empty files are enough: is_initialized looks at whether the parts exist, not at what they
  // hold. With interpreter and site-packages in place it stays false until the wrapper is added.
  sandbox.write("app.test/python/bin/python3.11", "");
  fs::create_directories(env->site_packages);
  EXPECT_FALSE(env->is_initialized()) << "no wrapper yet";
  sandbox.write("app.test/python/lib/python3.11/site-packages/yt_dlp_wrapper.cpython-311.pyc", "");
  EXPECT_TRUE(env->is_initialized());
}

TEST(DefaultBridge, without_a_runtime_is_the_stub) {
  mivo_test::Sandbox sandbox;
  ::setenv("MIVO_APP_DATA_DIR", sandbox.path().c_str(), 1);
  auto bridge = mivo::default_bridge("app.test");
  ::unsetenv("MIVO_APP_DATA_DIR");
  ASSERT_NE(bridge, nullptr);
  // The address echoed back as a one-file job is the stub's answer, which identifies the bridge
  // without a type check.
  EXPECT_EQ(*bridge->resolve_job("https://v/x"), R"({"files":[{"url":"https://v/x"}],"version":1})");
}

}  // namespace
