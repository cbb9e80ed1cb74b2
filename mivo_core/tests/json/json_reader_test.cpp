// Reading JSON texts: the message kinds, their wording and their positions.
#include "mivo/json_reader.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace {

using mivo::json::parse_value;
using mivo::json::read;

// The message is compared as a whole, so wording, line and column are all part of what is pinned
// down.
struct Case {
  std::string text;
  std::string message;
};

// Accepted input returns a marker that matches no expected message, so a text wrongly let through
// shows up as a plain mismatch instead of an access to an error that isn't there.
template <class T>
std::string error_of(const std::string& text) {
  auto r = read<T>(text);
  return r ? std::string("<accepted>") : r.error().text;
}

// The column is the number of bytes consumed on the current line. An offending character that was
// read is therefore counted, and empty input reports column 0.
TEST(JsonSyntax, messages_name_the_problem_and_its_position) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      // Columns restart after each line feed; a consumed line feed leaves column 0.
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const auto& c : cases) {
    auto r = parse_value(c.text);
    // Must hold before error() is read on the next line.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
}

// Prefs has no "theme" member, so each of these values goes through the skipping path. In the
// first text the unexpected brace is byte 13: nine bytes for the opening brace, key and colon,
// then [, 1, the comma and the brace.
TEST(JsonSyntax, skipped_values_are_checked_for_syntax) {
  // Unknown keys are skipped, but their values must still be JSON.
  const Case cases[] = {
      {"{\"theme\":[1,}", "expected value at line 1 column 13"},
      {"{\"theme\":{\"a\" 1}}", "expected `:` at line 1 column 15"},
      {"{\"theme\":[1 2]}", "expected `,` or `]` at line 1 column 13"},
      {"{\"theme\":01}", "invalid number at line 1 column 11"},
      {"{\"theme\":\"\\q\"}", "invalid escape at line 1 column 12"},
      {"{\"theme\":[", "EOF while parsing a list at line 1 column 10"},
      {"{\"theme\":[[1]", "EOF while parsing a list at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::Prefs>(c.text), c.message) << c.text;

  // The skipped list holds nested containers, an exponent and an escaped quote. If skipping ended
  // too early at any of them, "limit" wouldn't be found.
  auto skipped = read<sample::Prefs>(R"({"theme":[1,{"a":[],"b":{"c":null}},-2.5e3,"x\"y"],"limit":5})");
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->limit, 5u);
}

// The limit lies between 127 and 128 open containers, and the error carries the column of the
// bracket that goes over it.
TEST(JsonSyntax, nesting_stops_at_the_recursion_limit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok));
  auto deep = parse_value(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way instead of exhausting the stack.
  auto very_deep = parse_value(std::string(100000, '{'));
  // A run of braces fails at its second byte, where a key is due, so this input doesn't get as far
  // as the depth limit.
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error().text, "key must be a string at line 1 column 2");
  // This run consists of open lists, which may nest directly, so here the depth limit applies. The
  // error at column 128 shows that parsing stops there, however long the rest is.
  auto objects = parse_value(std::string(100000, '['));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().text, "recursion limit exceeded at line 1 column 128");
  // A skipped value is walked without recursion, however deep it is.
  std::string skipped = "{\"theme\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"limit\":5}";
  // Both runs of 100000 brackets pass, far beyond the limit for parsed values, and the member
  // after them must still be found.
  auto prefs = read<sample::Prefs>(skipped);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->limit, 5u);
  // Typed records count their levels too.
  auto nested = read<std::vector<std::vector<int>>>(std::string(200, '['));
  // The third bracket stands where an i32 is due, so the type error comes long before depth
  // matters. The bracket is looked at but not consumed, which is why the column is 2.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text, "invalid type: sequence, expected i32 at line 1 column 2");
}

// Generic objects and maps let a later key replace an earlier one, whereas the record tests treat
// a repeated key as an error.
TEST(JsonSyntax, generic_values_keep_the_last_of_repeated_keys) {
  auto v = parse_value(R"({"a":1,"b":{"x":true,"x":false},"a":[2]})");
  ASSERT_TRUE(v) << v.error();
  // The later "a" replaces the number with a list, so even the kind of the value changes; the same
  // rule holds in the inner object.
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":[2],"b":{"x":false}})"));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A pair is read from a list of exactly two. One element too few is noticed at the closing
  // bracket, byte 6.
  EXPECT_EQ(error_of<Headers>(R"([["A"]])"), "invalid length 1, expected a tuple of size 2 at line 1 column 6");
  // One element too many is noticed at its first byte, 11, as soon as the pair is complete.
  EXPECT_EQ(error_of<Headers>(R"([["A","1","x"]])"), "trailing characters at line 1 column 11");
  auto m = read<std::map<std::string, int>>(R"({"k":1,"k":2})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->at("k"), 2);
}

TEST(JsonSyntax, numbers_keep_their_kind) {
  // The reader picks the kind from the text. Whole numbers become unsigned or, when negative,
  // signed integers; a fraction or an exponent makes a double, and so does a whole number that
  // fits neither 64-bit type. The last element is 2^64, one more than the largest uint64_t.
  auto v = parse_value("[0, 18446744073709551615, -1, -9223372036854775808, -0, 1.5, 1e3, 18446744073709551616]");
  ASSERT_TRUE(v) << v.error();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // nlohmann's is_number_integer is also true for unsigned numbers, so the second test is needed
  // to prove the value is signed.
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // Negative zero becomes a double because an integer would lose the sign checked on the next
  // line.
  ASSERT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  EXPECT_EQ(a[5].get<double>(), 1.5);
  ASSERT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[6].get<double>(), 1000.0);
  ASSERT_TRUE(a[7].is_number_float());
  EXPECT_EQ(a[7].get<double>(), 18446744073709551616.0);
  // Too small a number rounds to 0.0 without an error, while 1e400 in the syntax table is refused.
  // The others sit at the edges of the double range: the smallest subnormal, a value just below
  // the smallest normal number, and the maximum.
  auto tiny = parse_value("[1e-400, 4.9e-324, 2.2250738585072011e-308, 1.7976931348623157e308]");
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_EQ((*tiny)[0].get<double>(), 0.0);
  EXPECT_EQ((*tiny)[1].get<double>(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ((*tiny)[2].get<double>(), 2.2250738585072011e-308);
  EXPECT_EQ((*tiny)[3].get<double>(), std::numeric_limits<double>::max());
}

TEST(JsonSyntax, strings_decode_escapes_and_keep_utf8) {
  auto v = parse_value(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中😀"])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)[0], "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "é中😀");
  EXPECT_EQ((*v)[2], "é中😀");
}

// White space around the object is allowed, and an empty object equals a default-constructed
// record.
TEST(JsonRecord, settings_like_record_fills_absent_keys_with_defaults) {
  auto empty = read<sample::Prefs>(" {} ");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, sample::Prefs{});

  auto some = read<sample::Prefs>(R"({"limit":5,"theme":"dark","sites":["a","b"]})");
  ASSERT_TRUE(some) << some.error();
  // Starting from the defaults makes the comparison cover the members absent from the text as
  // well. The unknown "theme" must leave no trace.
  sample::Prefs want;
  want.limit = 5;
  want.sites = {"a", "b"};
  EXPECT_EQ(*some, want);

  // The array form holds the fields in order; missing ones default.
  auto seq = read<sample::Prefs>(R"(["d", 7])");
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->dir, "d");
  EXPECT_EQ(seq->limit, 7u);
  // The list ended before this member, so it holds its default of true.
  EXPECT_TRUE(seq->notify);
}

TEST(JsonRecord, type_and_value_errors_reject_the_whole_text) {
  // A number of the wrong kind is an invalid type, one of the right kind but outside the range an
  // invalid value. So 3.0 is refused for a u32 although it is whole, and -0 is refused because it
  // was read as a double. Null isn't taken as absent. For a repeated key, white space after it is
  // consumed before the error, moving column 18 to 19. In the list form a seventh element is too
  // many.
  const Case cases[] = {
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"tag":256})", "invalid value: integer `256`, expected u8 at line 1 column 10"},
      {R"({"retries":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 14"},
      {R"({"retries":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 14"},
      {R"({"retries":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"retries":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {R"({"limit":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
      {R"({"dir":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"dir":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"dir":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {R"({"notify":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 15"},
      {R"({"notify":null})", "invalid type: null, expected a boolean at line 1 column 14"},
      {R"({"sites":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"sites":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {R"({"sites":[1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"sites":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"limit":1,"limit":2})", "duplicate field `limit` at line 1 column 18"},
      {R"({"limit":1,"limit" :2})", "duplicate field `limit` at line 1 column 19"},
      {"\"x\"", "invalid type: string \"x\", expected struct Prefs at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct Prefs at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"dir\":\"a\\nb\"", "EOF while parsing an object at line 1 column 13"},
      {R"(["d", 7, true, 1, 0, [], 9])", "trailing characters at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::Prefs>(c.text), c.message) << c.text;
}

// Shows the three sorts of member side by side: id and domain must be present, an optional one may
// be null, and a defaulted one may be left out but not be null.
TEST(JsonRecord, required_optional_and_defaulted_fields) {
  // A missing member is noticed at the closing brace, and with several missing the message names
  // id before domain. The list form can't be cut short before a required member, hence the invalid
  // length.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"a"})", "missing field `domain` at line 1 column 10"},
      {R"({"domain":"d","name":"x"})", "missing field `id` at line 1 column 25"},
      {R"({"id":"a","domain":"d","enabled":null})", "invalid type: null, expected a boolean at line 1 column 37"},
      {R"({"id":"a","domain":"d","urlPattern":7})", "invalid type: integer `7`, expected a string at line 1 column 37"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"(["a"])", "invalid length 1, expected struct Rule with 5 elements at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::Rule>(c.text), c.message) << c.text;

  auto plain = read<sample::Rule>(R"({"id":"a","domain":"d","urlPattern":null})");
  ASSERT_TRUE(plain) << plain.error();
  // The extra parentheses keep the macro from splitting the braced list at its commas. The last
  // two members show their defaults, true and false.
  EXPECT_EQ(*plain, (sample::Rule{"a", "d", std::nullopt, true, false}));

  // A list fails as a whole when one element fails; the position is in the list.
  EXPECT_EQ(error_of<std::vector<sample::Rule>>(R"([{"id":"a","domain":"d"},{"domain":"d"}])"),
            "missing field `id` at line 1 column 39");
  // The opening brace is only looked at, not consumed, so the error is at column 0.
  EXPECT_EQ(error_of<std::vector<sample::Rule>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonRecord, denied_unknown_keys_name_the_accepted_ones) {
  // The error is raised at the end of the key, byte 10, before its value is read.
  EXPECT_EQ(error_of<sample::Strict>(R"({"a":1,"x":1})"), "unknown field `x`, expected `a` or `b` at line 1 column 10");
  // Members may come in any order in the object form.
  auto ok = read<sample::Strict>(R"({"b":2,"a":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->a, 1);
  EXPECT_EQ(ok->b, 2);
}

TEST(JsonRecord, integer_widths_accept_their_range_only) {
  // These are the outermost values each width accepts; the tables below go one step beyond them.
  EXPECT_EQ(*read<std::uint8_t>("255"), 255);
  EXPECT_EQ(*read<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(*read<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(*read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*read<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(*read<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*read<std::int64_t>("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*read<std::uint32_t>(" 0 "), 0u);

  // The column is that of the last digit, since the number is read in full before its range is
  // checked.
  const Case u8[] = {{"256", "invalid value: integer `256`, expected u8 at line 1 column 3"}};
  const Case u16[] = {{"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"}};
  // Neither an exponent nor quotes are converted: 1e3 and "5" are refused even though they denote
  // whole numbers in range.
  const Case u32[] = {
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"\"5\"", "invalid type: string \"5\", expected u32 at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"[5]", "invalid type: sequence, expected u32 at line 1 column 0"},
  };
  // Both numbers still fit 64 bits, so they are known to be integers and fail on range, not on
  // type.
  const Case i32[] = {
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
  };
  // The two messages differ because 9223372036854775808 fits a uint64_t and remains an integer,
  // while the negative number fits no 64-bit type and has already turned into a double.
  const Case i64[] = {
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
  };
  for (const auto& c : u8) EXPECT_EQ(error_of<std::uint8_t>(c.text), c.message);
  for (const auto& c : u16) EXPECT_EQ(error_of<std::uint16_t>(c.text), c.message);
  for (const auto& c : u32) EXPECT_EQ(error_of<std::uint32_t>(c.text), c.message) << c.text;
  for (const auto& c : i32) EXPECT_EQ(error_of<std::int32_t>(c.text), c.message);
  for (const auto& c : i64) EXPECT_EQ(error_of<std::int64_t>(c.text), c.message);

  // Doubles take every number; integers become their value.
  EXPECT_EQ(*read<double>("1"), 1.0);
  EXPECT_EQ(*read<double>("-7"), -7.0);
  EXPECT_EQ(*read<double>("1e3"), 1000.0);
  // The sign of zero survives, which an integer on the way would have lost.
  EXPECT_TRUE(std::signbit(*read<double>("-0")));
  EXPECT_EQ(error_of<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
}

TEST(JsonEnumeration, variants_read_by_name) {
  EXPECT_EQ(*read<sample::Domain>("\"Http\""), sample::Domain::Http);
  // The object form has the variant's name as its single key and null as the value.
  EXPECT_EQ(*read<sample::Domain>(R"({"Network":null})"), sample::Domain::Network);
  // Names are case-sensitive. A value other than null is an invalid type, and after the null the
  // object must close: the comma in the last text is refused, with the column still at 12, the end
  // of null.
  const Case cases[] = {
      {"\"http\"", "unknown variant `http`, expected one of `Network`, `Http`, `Unknown` at line 1 column 6"},
      {"5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"Http":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"Http":null,"x":1})", "expected value at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::Domain>(c.text), c.message) << c.text;
  // With two variants the message joins them with "or"; the three of Domain are introduced by "one
  // of".
  EXPECT_EQ(error_of<sample::Order>("\"Top\""), "unknown variant `Top`, expected `top` or `bottom` at line 1 column 5");

  // Inside a record, an enumeration error carries the record's position.
  EXPECT_EQ(error_of<sample::Report>(R"({"domain":"Nope","code":1,"message":"m"})"),
            "unknown variant `Nope`, expected one of `Network`, `Http`, `Unknown` at line 1 column 16");
}

TEST(JsonTagged, alternatives_read_from_text) {
  // The tag stands after the member here, so its position in the object must not matter.
  auto path = read<sample::ThumbnailIn>(R"({"url":"u","mode":"path"})");
  ASSERT_TRUE(path) << path.error();
  ASSERT_EQ(path->index(), 0u);
  EXPECT_EQ(std::get<sample::ThumbPath>(*path).url, "u");
  // In the list form the tag has to come first, followed by the members of the alternative.
  auto seq = read<sample::ThumbnailIn>(R"(["store_base64","QQ=="])");
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(std::get<sample::ThumbStore>(*seq).base64, "QQ==");

  // Errors in the tag are reported at once, such as column 14 for "nope". Errors in the members
  // appear at the end of the object: the 5 is byte 22, but the message says column 23, the closing
  // brace, because which members are expected depends on a tag that may come last. Lengths of the
  // list form leave out the tag, so ["path"] has length 0.
  const Case cases[] = {
      {R"({"mode":"path","url":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"mode":"nope"})",
       "unknown variant `nope`, expected one of `path`, `base64`, `store_base64` at line 1 column 14"},
      {R"({"mode":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"url":"u"})", "missing field `mode` at line 1 column 11"},
      {R"({"mode":"path","mode":"path"})", "duplicate field `mode` at line 1 column 21"},
      {R"({"mode":"store_base64","url":"u"})", "missing field `base64` at line 1 column 33"},
      {"[]", "missing field `mode` at line 1 column 2"},
      {R"(["path"])", "invalid length 0, expected struct variant ThumbnailIn::Path with 1 element at line 1 column 8"},
      {R"(["path","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 16"},
      {"\"path\"", "invalid type: string \"path\", expected internally tagged enum ThumbnailIn at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::ThumbnailIn>(c.text), c.message) << c.text;
}

TEST(JsonTagged, events_read_back_with_optional_members) {
  auto ev = read<sample::Event>(R"({"type":"TaskMetaUpdated","task_id":"t","name":null,"thumbnail":"th","size":9})");
  ASSERT_TRUE(ev) << ev.error();
  const auto& meta = std::get<sample::TaskMetaUpdated>(*ev);
  EXPECT_EQ(meta.task_id, "t");
  // A null name is the same as no name.
  EXPECT_FALSE(meta.name);
  EXPECT_EQ(meta.thumbnail, "th");
  EXPECT_EQ(meta.size, 9u);
  // Unlike name, size has no fallback; its absence is noticed at the closing brace, byte 40.
  EXPECT_EQ(error_of<sample::Event>(R"({"type":"TaskMetaUpdated","task_id":"t"})"),
            "missing field `size` at line 1 column 40");
}

// The members beside a tag are read by the same record rules as any other
// text: a repeated key inside an alternative's nested record fails, and so
// does a value that only a generic JSON value would accept.
TEST(JsonTagged, members_beside_the_tag_follow_the_record_rules) {
  // The repeated key is tried with the tag first, with the tag last and in the list form. Each
  // time the column is that of the last byte of the whole text, 116, 121 and 84, not that of the
  // nested key.
  const Case cases[] = {
      {R"({"type":"TaskFailed","task_id":"t","code":1,"message":"m",)"
       R"("error":{"domain":"Http","code":2,"code":3,"message":"x"}})",
       "duplicate field `code` at line 1 column 116"},
      {R"({"task_id":"t","code":1,"message":"m","error":{"domain":"Http","code":2,"message":"x","message":"y"},)"
       R"("type":"TaskFailed"})",
       "duplicate field `message` at line 1 column 121"},
      {R"(["TaskFailed","t",1,"m",{"domain":"Http","code":2,"message":"x","domain":"Network"}])",
       "duplicate field `domain` at line 1 column 84"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::Event>(c.text), c.message) << c.text;

  // The nested record comes before the tag that says how to read it, so its content has to be kept
  // until the tag is known.
  auto failed = read<sample::Event>(
      R"({"error":{"domain":"Http","code":2,"message":"x","http_status":404},"task_id":"t","code":1,)"
      R"("type":"TaskFailed","message":"m"})");
  ASSERT_TRUE(failed) << failed.error();
  // Refers into the result above, which must stay alive while it is used.
  const auto& report = std::get<sample::TaskFailed>(*failed).error;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->domain, sample::Domain::Http);
  EXPECT_EQ(report->http_status, 404);
}

TEST(JsonRecord, a_lenient_record_keeps_the_keys_of_the_asked_types_only) {
  // Expected values for one text: a member of the wrong type is treated as absent instead of
  // failing the read. One number among the strings is enough to drop the whole list of langs,
  // including its valid "en".
  struct Expect {
    std::string text;
    bool accepted;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> langs;
  } cases[] = {
      {R"({"accepted":true,"name":"n","langs":["en","de"]})", true, "n", std::vector<std::string>{"en", "de"}},
      {R"({"accepted":"true","name":5,"langs":["en",1]})", false, std::nullopt, std::nullopt},
      {R"({"accepted":null,"name":null,"langs":"en","other":{"x":[1]}})", false, std::nullopt, std::nullopt},
      {"{}", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = read<sample::Answer>(c.text);
    // Wrong types must not turn into errors here, so each read has to succeed before its members
    // are compared.
    ASSERT_TRUE(answer) << c.text << ": " << answer.error();
    EXPECT_EQ(answer->accepted, c.accepted) << c.text;
    EXPECT_EQ(answer->name, c.name) << c.text;
    EXPECT_EQ(answer->langs, c.langs) << c.text;
  }
  // What is no JSON at all still fails, and so does a repeated key.
  EXPECT_EQ(error_of<sample::Answer>(R"({"accepted":tru})"), "expected ident at line 1 column 16");
  // Leniency covers the type of a value, not the structure: the second key is refused at its
  // closing quote, byte 18.
  EXPECT_EQ(error_of<sample::Answer>(R"({"name":"a","name":"b"})"), "duplicate field `name` at line 1 column 18");
}

// Both members named "a" are kept, so the caller sees repeated keys that a generic object would
// merge.
TEST(JsonSyntax, an_objects_members_are_the_texts_of_its_values_in_written_order) {
  const std::string text = R"( {"a": 1, "b" :{"c":[2, "x"]}, "a":"\u00e9"} )";
  auto members = mivo::json::object_members(text);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].text, "1");
  EXPECT_EQ((*members)[1].key, "b");
  // White space around a value is cut off, while the space inside it stays.
  EXPECT_EQ((*members)[1].text, R"({"c":[2, "x"]})");
  // The quotes and the escape are still there: the text is handed out as written, not decoded.
  EXPECT_EQ((*members)[2].text, R"("\u00e9")");
  // Valid JSON that isn't an object succeeds with no members. The last text is a string that
  // merely contains braces.
  for (const char* other : {"[1]", "5", "null", R"("{}")"}) {
    auto none = mivo::json::object_members(other);
    ASSERT_TRUE(none) << other;
    EXPECT_TRUE(none->empty()) << other;
  }
  // The whole text is checked, even where no members could result: "[1,]" fails although "[1]"
  // gives an empty list.
  for (const char* broken : {"", "{", R"({"a":})", R"({"a":1} x)", R"({"a":1,})", "[1,]", R"({1:2})"})
    EXPECT_FALSE(mivo::json::object_members(broken)) << broken;
}

TEST(JsonRecord, nested_playlist_checks_key_bytes) {
  std::string base = R"({"base_url":"http://h/p.m3u8","segments":[{"index":0,"url":"http://h/0.ts","duration":4.5,)"
                     R"("is_init":false,"discontinuity_index":0}],"total_duration":4.5,"has_discontinuity":false,)"
                     R"("encryption":{"method":"AES-128","key":[1,2,255],"iv":[]}})";
  auto p = read<sample::Playlist>(base);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->segments.size(), 1u);
  // The segment has no encryption of its own; the one in this text belongs to the playlist, and
  // the two must not be mixed up.
  EXPECT_FALSE(p->segments[0].encryption);
  ASSERT_TRUE(p->encryption);
  // 255 is the largest value a key byte can have, and the replacement below goes just past it.
  EXPECT_EQ(p->encryption->key, (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_FALSE(p->encryption->key_url);

  std::string bad_key = base;
  // The replacement has the same length, so all positions stay put and the error falls on the last
  // digit of 256, byte 226.
  bad_key.replace(bad_key.find("255"), 3, "256");
  EXPECT_EQ(error_of<sample::Playlist>(bad_key), "invalid value: integer `256`, expected u8 at line 1 column 226");
  // The error comes from the inner record at its own closing brace, byte 39, before the rest of
  // the playlist is read.
  EXPECT_EQ(error_of<sample::Playlist>(
                R"({"base_url":"b","segments":[{"index":0}],"total_duration":0,"has_discontinuity":false})"),
            "missing field `url` at line 1 column 39");
  // An empty list of segments is accepted, so the complaint is about the missing flag, found at
  // the final brace.
  EXPECT_EQ(error_of<sample::Playlist>(R"({"base_url":"b","segments":[],"total_duration":0})"),
            "missing field `has_discontinuity` at line 1 column 49");
}

}  // namespace
