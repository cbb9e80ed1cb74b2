/*
 * Checks how an exception that leaves a guarded or detached body is turned into a report with a
 * message and a place. Each report goes to the installed hook and to standard error. The fixture's
 * hook puts reports into a queue, which lets a test wait for those that come from another thread.
 */
#include "mivo/fault.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "mivo/sync.hpp"

namespace {

using namespace std::chrono_literals;

// Installs a hook that forwards each report to a queue for the test to read,
// and removes it again at the end of the test.
class FaultHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures the shared pointer, not the fixture, so the queue lives as long as the
    // hook does.
    auto reports = reports_;
    mivo::set_fault_hook([reports](const mivo::FaultReport& r) { reports->push(r); });
  }
  // The hook is not tied to the fixture and would otherwise go on collecting reports in later
  // tests.
  void TearDown() override { mivo::set_fault_hook({}); }

  // Waits because a detached body reports in its own time; an empty result means nothing came
  // within ten seconds.
  std::optional<mivo::FaultReport> next_report() { return reports_->pop_for(10s); }

  std::shared_ptr<mivo::MpscQueue<mivo::FaultReport>> reports_ = std::make_shared<mivo::MpscQueue<mivo::FaultReport>>();
};

TEST_F(FaultHookTest, exception_in_a_spawned_body_reaches_the_hook_and_ends_only_that_body) {
  std::atomic<bool> after_throw{false};
  mivo::spawn_detached("worker.cpp:10:3", [&] {
    throw std::runtime_error("disk on fire");
    after_throw = true;  // never reached
  });
  auto report = next_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "disk on fire");
  EXPECT_EQ(report->where, "worker.cpp:10:3");
  EXPECT_FALSE(after_throw);

  // The process goes on: another body runs to its end.
  auto [tx, rx] = mivo::one_shot<int>();
  mivo::spawn_detached("worker.cpp:20:3",
                       [tx = std::make_shared<mivo::OneShotSender<int>>(std::move(tx))] { tx->send(7); });
  EXPECT_EQ(rx.wait_for(10s), 7);
  // Read after the second body has answered, so a report made before its send would be found.
  EXPECT_FALSE(reports_->try_pop());
}

// Neither the local struct nor the int derives from std::exception, so there is no text to take;
// an empty message is treated alike.
TEST_F(FaultHookTest, fault_without_text_is_an_unknown_panic) {
  struct NotAnException {};
  mivo::spawn_detached("a.cpp:1:1", [] { throw NotAnException{}; });
  auto report = next_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "Unknown panic");

  mivo::spawn_detached("b.cpp:2:2", [] { throw 42; });
  report = next_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "Unknown panic");
  EXPECT_EQ(report->where, "b.cpp:2:2");

  mivo::report_unexpected_fault("", "c.cpp:3:3");
  report = next_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "Unknown panic");
}

// A throwing body makes run_guarded return false, and both lines are already written when the
// calls return, in call order.
TEST_F(FaultHookTest, writes_the_panic_line_to_standard_error) {
  testing::internal::CaptureStderr();
  bool ok = mivo::run_guarded("store.cpp:42:7", [] { throw std::runtime_error("open sqlite: unable to open"); });
  mivo::report_unexpected_fault("", "x.cpp:1:2");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err,
            "[mivo] PANIC: open sqlite: unable to open at store.cpp:42:7\n"
            "[mivo] PANIC: Unknown panic at x.cpp:1:2\n");
}

TEST_F(FaultHookTest, guarded_body_that_returns_reports_nothing) {
  int runs = 0;
  EXPECT_TRUE(mivo::run_guarded([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reports_->try_pop());
}

TEST_F(FaultHookTest, default_site_is_the_callers_file_line_and_column) {
  // Captured only to keep the expected panic line out of the test's output.
  testing::internal::CaptureStderr();
  // The guarded call must stay on the very next line, or the expected number is wrong.
  const int line = __LINE__ + 1;
  mivo::run_guarded([] { throw std::logic_error("bad state"); });
  testing::internal::GetCapturedStderr();
  auto report = next_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "bad state");
  const std::string expected_prefix = std::string(__FILE__) + ":" + std::to_string(line) + ":";
  // With a start of 0, rfind matches at the beginning only. The column after the last colon is
  // left open; the next check just requires something there.
  EXPECT_EQ(report->where.rfind(expected_prefix, 0), 0u) << report->where;
  EXPECT_GT(report->where.size(), expected_prefix.size());
}

TEST_F(FaultHookTest, replaced_or_removed_hook_is_not_called_and_a_throwing_hook_is_contained) {
  auto old_reports = reports_;
  auto fresh = std::make_shared<mivo::MpscQueue<mivo::FaultReport>>();
  // Takes the place of the fixture's hook, whose queue must therefore stay empty.
  mivo::set_fault_hook([fresh](const mivo::FaultReport& r) { fresh->push(r); });
  testing::internal::CaptureStderr();
  mivo::report_unexpected_fault("one", "a:1:1");
  mivo::set_fault_hook({});
  // Without a hook the report still reaches standard error.
  mivo::report_unexpected_fault("two", "a:2:1");
  mivo::set_fault_hook([](const mivo::FaultReport&) { throw std::runtime_error("hook broke"); });
  // The hook's exception must not leave this call, and the line for the original report is still
  // written.
  mivo::report_unexpected_fault("three", "a:3:1");
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(old_reports->try_pop());
  auto got = fresh->try_pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "one");
  EXPECT_FALSE(fresh->try_pop());
  EXPECT_NE(err.find("[mivo] PANIC: two at a:2:1\n"), std::string::npos);
  EXPECT_NE(err.find("[mivo] PANIC: three at a:3:1\n"), std::string::npos);
}

}  // namespace
