/*
 * Checks generated UUIDs and RFC 3339 timestamps, first by fixed tables and then on live values.
 * Random ids and the current time have no fixed expected text, so those tests check shape,
 * uniqueness and agreement with other clock readings. The order of the clock calls matters,
 * because the earlier and later readings bracket the one under test.
 */
#include <chrono>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mivo/time.hpp"
#include "mivo/uuid.hpp"

namespace {

using namespace std::chrono;

TEST(Uuid, is_lower_case_version_4_with_the_rfc_variant_and_unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = mivo::uuid_v4();
    // Stops the test on a malformed id, before the fixed positions below are indexed.
    ASSERT_TRUE(mivo::is_uuid(id)) << id;
    // The version digit opens the third group: 8 + 1 + 4 + 1 = 14. The variant digit opens the
    // fourth, at 14 + 4 + 1 = 19; its top bits are binary 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, is_uuid_accepts_only_the_hyphenated_lower_case_form) {
  // Only the form is judged: the all-zero id passes although its version digit is 0.
  const std::pair<const char*, bool> cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},   {"00000000-0000-0000-0000-000000000000", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},  {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},   {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5b_d9cb-469f-a165-70867728950e", false},  {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950}", false}, {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mivo::is_uuid(text), expected) << text;
}

TEST(Rfc3339, writes_utc_with_a_fraction_only_when_not_zero) {
  // Trailing zeros of the fraction are dropped (250 ms gives .25) but leading ones are kept (100
  // ns gives .0000001). One nanosecond before the epoch must round down to the earlier second,
  // giving 59.999999999, not a negative fraction of second 0.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{seconds{1709208000}}, "2024-02-29T12:00:00Z"},
      {system_clock::time_point{seconds{1709622489} + milliseconds{250}}, "2024-03-05T07:08:09.25Z"},
      {system_clock::time_point{seconds{1709622489} + nanoseconds{123456789}}, "2024-03-05T07:08:09.123456789Z"},
      {system_clock::time_point{seconds{1709622489} + nanoseconds{100}}, "2024-03-05T07:08:09.0000001Z"},
      {system_clock::time_point{nanoseconds{-1}}, "1969-12-31T23:59:59.999999999Z"},
      {system_clock::time_point{seconds{951782400}}, "2000-02-29T00:00:00Z"},
      {system_clock::time_point{seconds{4102444799}}, "2099-12-31T23:59:59Z"},
  };
  for (const auto& [when, expected] : cases) EXPECT_EQ(mivo::rfc3339_utc(when), expected);
}

TEST(Rfc3339, now_has_the_shape_and_agrees_with_the_unix_clock) {
  std::int64_t before = mivo::unix_now();
  std::int64_t before_ms = mivo::unix_now_millis();
  std::string now = mivo::rfc3339_utc_now();
  std::int64_t after = mivo::unix_now();
  // Up to eight digits and then a non-zero one: a fraction of one to nine digits without a
  // trailing zero.
  static const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)");
  EXPECT_TRUE(std::regex_match(now, shape)) << now;
  // The millisecond reading was taken between the two second readings, so cut to whole seconds it
  // can't fall outside them.
  EXPECT_GE(before_ms / 1000, before);
  EXPECT_LE(before_ms / 1000, after);
  // The whole-second part lies between the two Unix readings.
  std::string expected_before = mivo::rfc3339_utc(system_clock::time_point{seconds{before}});
  std::string expected_after = mivo::rfc3339_utc(system_clock::time_point{seconds{after}});
  // The first 19 characters run through the seconds, which drops the fraction. Fixed-width fields
  // with the largest unit first make string order the same as time order below.
  std::string whole = now.substr(0, 19) + "Z";
  EXPECT_GE(whole, expected_before);
  EXPECT_LE(whole, expected_after);
}

}  // namespace
