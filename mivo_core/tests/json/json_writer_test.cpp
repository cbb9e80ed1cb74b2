// Writing JSON: compact and pretty layouts byte for byte, key order, number
// and string forms, and round trips through the reader.
#include "mivo/json_writer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "mivo/json_reader.hpp"
#include "sample_records.hpp"

namespace {

using mivo::json::write;
using mivo::json::write_pretty;
using nlohmann::json;

// Keys come out in shape order, not sorted: tag stands before sites. An empty list stays "[]" on
// one line even in the pretty layout, and no newline follows the last brace.
TEST(JsonWriter, settings_like_record_pretty_layout) {
  sample::Prefs p;
  EXPECT_EQ(write_pretty(p),
            "{\n"
            "  \"dir\": \"\",\n"
            "  \"limit\": 3,\n"
            "  \"notify\": true,\n"
            "  \"retries\": 3,\n"
            "  \"tag\": 0,\n"
            "  \"sites\": []\n"
            "}");
  p.dir = "/Users/é/Downloads";
  p.sites = {"a.example", "b\"c"};
  EXPECT_EQ(write_pretty(p),
            "{\n"
            "  \"dir\": \"/Users/é/Downloads\",\n"
            "  \"limit\": 3,\n"
            "  \"notify\": true,\n"
            "  \"retries\": 3,\n"
            "  \"tag\": 0,\n"
            "  \"sites\": [\n"
            "    \"a.example\",\n"
            "    \"b\\\"c\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write(p),
            R"({"dir":"/Users/é/Downloads","limit":3,"notify":true,"retries":3,"tag":0,"sites":["a.example","b\"c"]})");
}

TEST(JsonWriter, rule_list_pretty_layout) {
  // The second rule has no pattern, so the urlPattern key disappears altogether. Its isDefault
  // equals the member's initial value and is still written: or_default affects what the reader may
  // miss, not what the writer leaves out.
  std::vector<sample::Rule> rules = {{"default-m3u8", "*", "*.m3u8", true, true},
                                     {"user-1", "example.com", std::nullopt, false, false}};
  EXPECT_EQ(write_pretty(rules),
            "[\n"
            "  {\n"
            "    \"id\": \"default-m3u8\",\n"
            "    \"domain\": \"*\",\n"
            "    \"urlPattern\": \"*.m3u8\",\n"
            "    \"enabled\": true,\n"
            "    \"isDefault\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"user-1\",\n"
            "    \"domain\": \"example.com\",\n"
            "    \"enabled\": false,\n"
            "    \"isDefault\": false\n"
            "  }\n"
            "]");
  EXPECT_EQ(write_pretty(std::vector<sample::Rule>{}), "[]");
  EXPECT_EQ(write(std::vector<sample::Rule>{}), "[]");
}

TEST(JsonWriter, generic_values_sort_keys_and_nest) {
  // nlohmann::json turns a braced list of pairs that each begin with a string into an object, and
  // {1, 2} into an array. The keys are given out of order so that the sorted output can be told
  // from the input.
  json v = {{"b", {1, 2}}, {"a", json::object()}, {"c", json::array()}, {"d", {{"z", nullptr}, {"y", -1}}}};
  EXPECT_EQ(write(v), R"({"a":{},"b":[1,2],"c":[],"d":{"y":-1,"z":null}})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"y\": -1,\n"
            "    \"z\": null\n"
            "  }\n"
            "}");
  // Going through a generic value loses the shape's order. Here sites comes before tag, while
  // writing the record directly puts tag first.
  EXPECT_EQ(write(mivo::json::to_value(sample::Prefs{})),
            R"({"dir":"","limit":3,"notify":true,"retries":3,"sites":[],"tag":0})");
}

TEST(JsonWriter, events_write_tag_first_and_skip_absent_members) {
  struct Case {
    sample::Event event;
    std::string text;
  };
  // One nested record serves as the error of a failed task. Its values follow the member order:
  // domain, code, message, http_status.
  sample::Report report{sample::Domain::Http, 20404, "http status 404", 404};
  // Absent members are treated in two ways, as the shape says. file_url and error vanish when
  // empty, while name, thumbnail and filename are written as null. The member type decides the
  // number form: progress is a double, so 1 becomes 1.0, but the integer speed of 10 stays 10.
  const Case cases[] = {
      {sample::TaskStarted{"t1"}, R"({"type":"TaskStarted","task_id":"t1"})"},
      {sample::Progress{"t", 0.5, 10, 3, std::nullopt},
       R"({"type":"Progress","task_id":"t","progress":0.5,"speed":10,"eta":3})"},
      {sample::Progress{"t", 1, 0, 0, "http://h/f"},
       R"({"type":"Progress","task_id":"t","progress":1.0,"speed":0,"eta":0,"file_url":"http://h/f"})"},
      {sample::TaskMetaUpdated{"t", std::nullopt, std::nullopt, 5},
       R"({"type":"TaskMetaUpdated","task_id":"t","name":null,"thumbnail":null,"size":5})"},
      {sample::TaskFailed{"t", -1, "boom", std::nullopt},
       R"({"type":"TaskFailed","task_id":"t","code":-1,"message":"boom"})"},
      {sample::TaskFailed{"t", 20404, "m", report},
       R"({"type":"TaskFailed","task_id":"t","code":20404,"message":"m","error":{"domain":"Http","code":20404,"message":"http status 404","http_status":404}})"},
      {sample::Request{"r", "n", json::object()}, R"({"type":"Request","id":"r","name":"n","payload":{}})"},
      {sample::BrowserRequest{"j", {}, std::nullopt, false},
       R"({"type":"BrowserRequest","job_id":"j","headers":[],"filename":null,"incognito":false})"},
      {sample::BrowserRequest{"j", {{"A", "1"}, {"B", "2"}}, "f", true},
       R"({"type":"BrowserRequest","job_id":"j","headers":[["A","1"],["B","2"]],"filename":"f","incognito":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.event), c.text);
    // append must add to what the string already holds, so it starts with a prefix that has to
    // survive.
    std::string appended = "prefix:";
    mivo::json::append(appended, c.event);
    EXPECT_EQ(appended, "prefix:" + c.text);
  }
}

TEST(JsonWriter, an_adjacently_tagged_choice_writes_its_name_and_payload_and_a_flattened_one_stands_in_place) {
  EXPECT_EQ(write(sample::Question(sample::Install{})), R"({"name":"install","payload":{"title":"Install"}})");
  // The question member's own name does not appear. Its name and payload keys stand where the
  // field is declared, between id and urgent.
  EXPECT_EQ(write(sample::Ask{"r1", sample::Confirm{"u"}, true}),
            R"({"id":"r1","name":"confirm","payload":{"url":"u"},"urgent":true})");
  EXPECT_EQ(write_pretty(sample::Ask{"r2", sample::Install{}, false}),
            "{\n  \"id\": \"r2\",\n  \"name\": \"install\",\n  \"payload\": {\n    \"title\": \"Install\"\n  },\n"
            "  \"urgent\": false\n}");
}

TEST(JsonWriter, numbers_use_the_shortest_round_trip_form) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain decimals are used from 0.00001 up to 1e15; 1e16 and 0.000001 already switch to an
  // exponent. A whole number keeps ".0", so it is still floating point when read back. Zero keeps
  // its sign, and NaN and the infinities become null because JSON has no form for them.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.01, "0.01"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.text) << c.value;
  // This value needs 64 bits and a double holds 53, so integers have to be written without passing
  // through one. The smallest int64 checks the other end, whose magnitude has no positive int64
  // counterpart.
  EXPECT_EQ(write(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(write(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // std::uint8_t is normally a character type, so this checks that it is written as a number and
  // not as a character.
  EXPECT_EQ(write(std::uint8_t{255}), "255");
  EXPECT_EQ(write(json(3.0)), "3.0");
}

TEST(JsonWriter, strings_escape_only_quotes_backslashes_and_controls) {
  struct Case {
    std::string value;
    const char* text;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/<>&'", "\"\x7f/<>&'\""},
      {"é中😀", "\"é中😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.text);
}

TEST(JsonWriter, a_list_skipped_while_empty_is_left_out_and_reads_back_empty) {
  struct Case {
    sample::Track track;
    std::string text;
  } cases[] = {
      {{"en", {}}, R"({"lang":"en"})"},
      {{"en", {"a", "b"}}, R"({"lang":"en","fragments":["a","b"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.track), c.text);
    // With an empty list the text has no fragments key at all, so this also shows that the reader
    // accepts the gap and gives back an empty list equal to the original.
    auto back = mivo::json::read<sample::Track>(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.track) << c.text;
  }
}

TEST(JsonWriter, records_round_trip_through_the_reader) {
  sample::Playlist p;
  p.base_url = "http://h/a/index.m3u8?t=1";
  // The key holds the smallest and largest byte values. Byte lists are written as arrays of
  // numbers, [0,1,255], and the empty iv stays as [] because its field is not skipped.
  p.encryption = sample::Encryption{"AES-128", {0, 1, 255}, std::nullopt, {}};
  p.segments.push_back({0, "http://h/a/init.mp4", 0, true, std::nullopt, 0});
  // 0.1 + 0.2 is not exactly 0.3 as a double; it needs all 17 digits, 0.30000000000000004, to come
  // back as the same value.
  p.segments.push_back({1, "http://h/a/1.ts", 0.1 + 0.2, false, p.encryption, 1});
  p.segments.push_back({2, "http://h/a/2.ts", 1e300, false, std::nullopt, 1});
  // Next to 1e300 the small addend is lost in rounding, so the expected total is plainly 1e300.
  p.total_duration = 0.1 + 0.2 + 1e300;
  p.has_discontinuity = true;
  std::string text = write(p);
  EXPECT_EQ(
      text,
      R"({"base_url":"http://h/a/index.m3u8?t=1","segments":[)"
      R"({"index":0,"url":"http://h/a/init.mp4","duration":0.0,"is_init":true,"encryption":null,"discontinuity_index":0},)"
      R"({"index":1,"url":"http://h/a/1.ts","duration":0.30000000000000004,"is_init":false,)"
      R"("encryption":{"method":"AES-128","key":[0,1,255],"key_url":null,"iv":[]},"discontinuity_index":1},)"
      R"({"index":2,"url":"http://h/a/2.ts","duration":1e300,"is_init":false,"encryption":null,"discontinuity_index":1}],)"
      R"("encryption":{"method":"AES-128","key":[0,1,255],"key_url":null,"iv":[]},"total_duration":1e300,)"
      R"("has_discontinuity":true})");
  auto back = mivo::json::read<sample::Playlist>(text);
  ASSERT_TRUE(back) << back.error();
  // The comparison goes through the defaulted operator== of Playlist, which in turn compares each
  // segment and the encryption, so one changed member anywhere fails the test.
  EXPECT_EQ(*back, p);
  // The reader has to skip the pretty layout's line breaks and indentation and arrive at the same
  // record.
  auto back_pretty = mivo::json::read<sample::Playlist>(write_pretty(p));
  ASSERT_TRUE(back_pretty) << back_pretty.error();
  EXPECT_EQ(*back_pretty, p);

  std::string every_byte;
  // Single bytes are added up to 0x7f only, because a lone byte from 0x80 upwards is not valid
  // UTF-8. Longer characters are appended whole after the loop. NUL is left out here.
  for (int c = 1; c < 256; ++c)
    if (c < 0x80) every_byte += static_cast<char>(c);
  every_byte += "é中😀";
  auto s = mivo::json::read<std::string>(write(every_byte));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, every_byte);

  // The reader must pick the alternative from the type tag; std::get throws if it picked another
  // one.
  auto ev = mivo::json::read<sample::Event>(write(sample::Event{sample::Progress{"t", 0.25, 1, 2, "u"}}));
  ASSERT_TRUE(ev) << ev.error();
  const auto& progress = std::get<sample::Progress>(*ev);
  EXPECT_EQ(progress.progress, 0.25);
  EXPECT_EQ(progress.file_url, "u");

  for (double d : {0.1, 1e-7, 5e-324, 1.7976931348623157e308, -0.0, 123456789.125}) {
    auto r = mivo::json::read<double>(write(d));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, d);
    // -0.0 == 0.0 holds, so the equality above would not notice a lost sign. The sign bit is
    // compared on its own.
    EXPECT_EQ(std::signbit(*r), std::signbit(d));
  }
}

}  // namespace
