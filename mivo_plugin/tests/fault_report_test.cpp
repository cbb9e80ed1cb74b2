/*
 * Raises faults in a command body, on a detached thread and by a direct report, and checks that
 * each reaches the host as a mivo-error-report event with a message and a context. The fixture
 * hands a FakeHost to the plugin in SetUp and reads the events back from it. Tests that check the
 * log line start capturing stderr before the fault, since the line is written while it is being
 * handled.
 */
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_host.hpp"
#include "mivo/fault.hpp"
#include "mivo_plugin/plugin.hpp"

namespace {

using mivo::plugin::Caller;
using mivo::plugin::Outcome;
using mivo::plugin::Plugin;
using mivo_plugin_test::FakeHost;
using nlohmann::json;
using ::testing::HasSubstr;

class FaultReport : public ::testing::Test {
 protected:
  void SetUp() override { plugin_.setup(host_); }
  // The hook is set through a free function and does not belong to the fixture, so it is cleared
  // here to keep one test's hook out of the next.
  void TearDown() override { mivo::set_fault_hook(nullptr); }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  Plugin plugin_ = mivo::plugin::init();
};

TEST_F(FaultReport, a_throwing_body_is_reported_and_later_calls_still_work) {
  plugin_.replace_body("path_exists", [](const json&, const Caller&) -> mivo::Result<json> {
    throw std::runtime_error("index out of range: 7");
  });

  ::testing::internal::CaptureStderr();
  Outcome out = plugin_.dispatch("path_exists", json{{"path", "/"}});
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(out.has_value()) << "a faulted call gets no answer";
  auto report = host_->wait_for_event("mivo-error-report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload["message"], "index out of range: 7");
  const std::string context = report->payload["context"];
  // The context has the form file:line:column and names command_table.cpp, although the throw
  // stands in this test: it tells where the command is run, not where the exception began.
  EXPECT_TRUE(std::regex_match(context, std::regex(R"(.+command_table\.cpp:[0-9]+:[0-9]+)"))) << context;
  EXPECT_EQ(report->payload.size(), 2u);
  EXPECT_THAT(err, HasSubstr("[mivo] PANIC: index out of range: 7 at " + context + "\n"));

  // The same process and state serve the next calls.
  Outcome status = plugin_.dispatch("python_status", json::object());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (json{{"initialized", false}}));
  Outcome rejected = plugin_.dispatch("get_task", json{{"taskId", "t"}});
  ASSERT_TRUE(rejected && !*rejected);
  EXPECT_EQ(rejected->error(), "core not initialized");
  // The throwing body is still installed, so this call faults again and shows that the first fault
  // did not switch reporting off.
  EXPECT_FALSE(plugin_.dispatch("path_exists", json{{"path", "/"}}).has_value());
  int reports = 0;
  for (const auto& e : host_->events()) reports += e.name == "mivo-error-report";
  // The two path_exists calls account for both. The rejected get_task adds none, because a
  // rejection is an answer and not a fault.
  EXPECT_EQ(reports, 2);
}

TEST_F(FaultReport, a_fault_without_text_reports_unknown_panic) {
  // An int is not a std::exception and has no what() to read, so the report falls back to a fixed
  // text.
  plugin_.replace_body("focus_window", [](const json&, const Caller&) -> mivo::Result<json> { throw 42; });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(plugin_.dispatch("focus_window", json::object()).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  auto report = host_->wait_for_event("mivo-error-report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload["message"], "Unknown panic");
  EXPECT_THAT(err, HasSubstr("[mivo] PANIC: Unknown panic at "));
}

TEST_F(FaultReport, faults_of_threads_the_plugin_did_not_start_are_reported_too) {
  ::testing::internal::CaptureStderr();
  mivo::spawn_detached("src/lib/store/worker.cpp:41:9",
                       [] { throw std::runtime_error("open sqlite: disk I/O error"); });
  // A detached thread cannot be joined, so the event is the sign that the fault was handled.
  // Stderr is read only afterwards, which relies on the log line being written before the event is
  // sent.
  auto report = host_->wait_for_event("mivo-error-report");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report);
  // Compared as text because the parsed payload sorts its keys and would put context before
  // message.
  EXPECT_EQ(report->text, R"({"message":"open sqlite: disk I/O error","context":"src/lib/store/worker.cpp:41:9"})")
      << "the page gets message first, then context";
  EXPECT_THAT(err, HasSubstr("[mivo] PANIC: open sqlite: disk I/O error at src/lib/store/worker.cpp:41:9\n"));
}

TEST_F(FaultReport, a_message_that_is_not_utf8_still_reaches_the_interface) {
  ::testing::internal::CaptureStderr();
  mivo::report_unexpected_fault("bad name \xff\xfe.mp4", "x.cpp:1:2");
  ::testing::internal::GetCapturedStderr();
  auto report = host_->wait_for_event("mivo-error-report");
  ASSERT_TRUE(report);
  // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8; the rest of the
  // message is kept.
  EXPECT_EQ(report->payload["message"], "bad name \xEF\xBF\xBD\xEF\xBF\xBD.mp4");
  EXPECT_NO_THROW((void)report->payload.dump());
}

}  // namespace
