/*
 * Feeds made-up time points to a one-second throttle, so nothing sleeps. A passing call returns
 * how many were held back since the last pass, and a held one returns nullopt.
 */
#include "mivo/log_throttle.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = mivo::LogThrottle::Clock;

TEST(LogThrottle, lets_one_line_a_second_through_and_counts_the_rest) {
  mivo::LogThrottle throttle(1s);
  const Clock::time_point t0{};
  EXPECT_EQ(throttle.pass(t0 + 5s), 0u);
  EXPECT_EQ(throttle.pass(t0 + 5s + 1ms), std::nullopt);
  EXPECT_EQ(throttle.pass(t0 + 5s + 999ms), std::nullopt);
  EXPECT_EQ(throttle.pass(t0 + 6s), 2u) << "the two held back since the last line";
  EXPECT_EQ(throttle.pass(t0 + 60s), 0u);
}

}  // namespace
