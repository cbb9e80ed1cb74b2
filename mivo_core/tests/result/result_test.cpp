/*
 * Checks that a result is either a value or an error text, told apart by its bool conversion, for
 * plain, move-only and valueless results.
 */
#include "mivo/result.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace {

mivo::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return mivo::fail(std::string("not a digit: ") + c);
  return c - '0';
}

TEST(Result, carries_value_or_error_text) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, holds_move_only_values_and_void) {
  mivo::Result<std::unique_ptr<int>> p = std::make_unique<int>(3);
  ASSERT_TRUE(p);
  // The unique_ptr cannot be copied, so value() on the moved result has to hand it out by move.
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 3);

  mivo::Status done;
  EXPECT_TRUE(done);
  mivo::Status failed = mivo::fail("disk full");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "disk full");
}

}  // namespace
