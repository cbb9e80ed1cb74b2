// Reading embedded values (command arguments, entries of a list): the same
// message kinds without a position, arrays too long counted, and the keys of
// an already-parsed object taken in their sorted order.
#include "mivo/json_reader.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace {

using mivo::json::read_embedded;
using nlohmann::json;

// One input and the exact message it must be refused with; the table tests below share it.
struct Case {
  json value;
  std::string message;
};

// Reads v as T and returns the message text. A value that is accepted gives "<accepted>", so a
// case that should have failed shows up as a readable mismatch and error() is not asked of a
// successful result.
template <class T>
std::string error_of(const json& v) {
  auto r = read_embedded<T>(v);
  return r ? std::string("<accepted>") : r.error().text;
}

// The smallest valid object: the five required keys without bundle_id. Each call builds a new
// value, so a test may change or erase keys freely.
json init_args() {
  return json{{"db_path", "/d/mivo.db"},
              {"data_dir", "/d/"},
              {"concurrent_limit", 3},
              {"throttle_ms", 500},
              {"progress_delta", 0.01}};
}

// Two kinds of refusal are kept apart. "invalid type" means the JSON kind is wrong, "invalid
// value" that an integer was found but does not fit: 256 is one above the largest u8, and
// 9223372036854775808 is 2^63, one above the largest i64.
TEST(JsonValue, plain_values_name_what_was_found) {
  EXPECT_EQ(error_of<std::string>(json(5)), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of<std::uint32_t>(json("x")), "invalid type: string \"x\", expected u32");
  EXPECT_EQ(error_of<std::uint32_t>(json(-1)), "invalid value: integer `-1`, expected u32");
  // A whole number written as floating point is still refused for an integer target. The reverse
  // is accepted further down, where the integer 1 is read as the double 1.0.
  EXPECT_EQ(error_of<std::uint32_t>(json(3.0)), "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(error_of<std::int32_t>(json(3000000000u)), "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(error_of<std::int64_t>(json(9223372036854775808u)),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error_of<std::uint8_t>(json(256)), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of<bool>(json(nullptr)), "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of<std::vector<std::string>>(json::object()), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of<std::string>(json::array()), "invalid type: sequence, expected a string");
  EXPECT_EQ(error_of<std::string>(json(false)), "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(error_of<std::uint32_t>(json("a\"b\\c\n\x01")),
            "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected u32");
  EXPECT_EQ(*read_embedded<std::uint32_t>(json(7)), 7u);
  EXPECT_EQ(*read_embedded<std::int64_t>(json(-7)), -7);
  EXPECT_EQ(*read_embedded<double>(json(1)), 1.0);
  EXPECT_EQ(*read_embedded<std::optional<std::string>>(json(nullptr)), std::nullopt);
  EXPECT_EQ(mivo::json::invalid_type(json(1.5), "a string"), "invalid type: floating point `1.5`, expected a string");
}

TEST(JsonValue, init_args_read_from_object_or_array) {
  auto plain = read_embedded<sample::InitArgs>(init_args());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->db_path, "/d/mivo.db");
  EXPECT_EQ(plain->concurrent_limit, 3u);
  EXPECT_EQ(plain->progress_delta, 0.01);
  EXPECT_FALSE(plain->bundle_id);

  // A null and a missing bundle_id both end as an empty optional. The unknown key "extra" is
  // passed over because the shape of InitArgs does not deny unknown fields.
  json with_null = init_args();
  with_null["bundle_id"] = nullptr;
  with_null["extra"] = "ignored";
  EXPECT_FALSE(read_embedded<sample::InitArgs>(with_null)->bundle_id);

  json whole_delta = init_args();
  whole_delta["progress_delta"] = 1;
  EXPECT_EQ(read_embedded<sample::InitArgs>(whole_delta)->progress_delta, 1.0);

  // An array fills the fields in the order of the field() calls in the shape, so that order is
  // part of the accepted format. Five elements are enough because the sixth field, bundle_id, is
  // marked or_default.
  auto five = read_embedded<sample::InitArgs>(json::array({"/d/mivo.db", "/d/", 3, 500, 0.01}));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->throttle_ms, 500u);
  EXPECT_FALSE(five->bundle_id);
  auto six = read_embedded<sample::InitArgs>(json::array({"/d/mivo.db", "/d/", 3, 500, 0.01, "app.id"}));
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->bundle_id, "app.id");
}

TEST(JsonValue, init_args_rejections) {
  // Returns a fresh valid object with one key replaced, or added as with bundle_id, so each case
  // has a single reason to fail.
  auto with = [](const char* key, json v) {
    json args = init_args();
    args[key] = std::move(v);
    return args;
  };
  // Two required keys are missing but one message comes back. Missing fields are looked for in
  // shape order, so db_path is named and not throttle_ms.
  json missing_two = init_args();
  missing_two.erase("db_path");
  missing_two.erase("throttle_ms");
  // Keys are examined in sorted order: concurrent_limit comes before db_path.
  json two_bad = with("concurrent_limit", -1);
  two_bad["db_path"] = 5;
  // In the array cases the expected count is that of the whole record, 6, although 5 would pass.
  // Four elements stop short of progress_delta, and seven are refused for the surplus; the null in
  // sixth place is valid for bundle_id. Text that happens to contain JSON is not parsed again: it
  // counts as a string.
  const Case cases[] = {
      {with("concurrent_limit", -1), "invalid value: integer `-1`, expected u64"},
      {with("throttle_ms", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {with("db_path", 5), "invalid type: integer `5`, expected a string"},
      {with("bundle_id", 5), "invalid type: integer `5`, expected a string"},
      {with("progress_delta", "0.1"), "invalid type: string \"0.1\", expected f64"},
      {missing_two, "missing field `db_path`"},
      {two_bad, "invalid value: integer `-1`, expected u64"},
      {json::array({"a", "b", 3, 500, 0.01, nullptr, 7}), "invalid length 7, expected fewer elements in array"},
      {json::array({"a", "b", 3, 500}), "invalid length 4, expected struct InitArgs with 6 elements"},
      {json::array(), "invalid length 0, expected struct InitArgs with 6 elements"},
      {json("{\"db_path\":\"x\"}"), "invalid type: string \"{\\\"db_path\\\":\\\"x\\\"}\", expected struct InitArgs"},
      {json(3), "invalid type: integer `3`, expected struct InitArgs"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::InitArgs>(c.value), c.message) << c.value.dump();
}

// As an object, the record may leave resources_dir out because the member is optional. As an array
// it may not: without or_default the slot must be there, though null may fill it. Compare
// bundle_id in InitArgs, whose or_default lets the array end early.
TEST(JsonValue, optional_field_without_default_must_fill_its_array_slot) {
  auto obj = read_embedded<sample::PythonInitArgs>(json{{"bundle_id", "b"}});
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_FALSE(obj->resources_dir);
  auto pair = read_embedded<sample::PythonInitArgs>(json::array({"b", nullptr}));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_FALSE(pair->resources_dir);
  EXPECT_EQ(error_of<sample::PythonInitArgs>(json::array({"b"})),
            "invalid length 1, expected struct PythonInitArgs with 2 elements");
  EXPECT_EQ(error_of<sample::PythonInitArgs>(json::object()), "missing field `bundle_id`");
}

TEST(JsonValue, tagged_thumbnail_requests) {
  auto obj = read_embedded<sample::ThumbnailIn>(json{{"mode", "path"}, {"url", "U"}});
  // In array form the first element is the tag and the remaining ones are the fields of the
  // alternative it names.
  auto arr = read_embedded<sample::ThumbnailIn>(json::array({"path", "U"}));
  ASSERT_TRUE(obj) << obj.error();
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(std::get<sample::ThumbPath>(*obj).url, "U");
  EXPECT_EQ(std::get<sample::ThumbPath>(*arr).url, "U");
  auto store = read_embedded<sample::ThumbnailIn>(json{{"mode", "store_base64"}, {"base64", "QQ=="}, {"x", 1}});
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(std::get<sample::ThumbStore>(*store).base64, "QQ==");

  // Lengths are counted after the tag has been taken off: ["path"] is reported as length 0 and
  // ["path","U","V"] as length 2. Tags are matched exactly, so "Path", the name used in
  // descriptions, is not accepted as input. An empty array reports the missing tag, just as an
  // object without mode does.
  const Case cases[] = {
      {json{{"mode", "store_base64"}, {"url", "U"}}, "missing field `base64`"},
      {json{{"mode", "Path"}, {"url", "U"}},
       "unknown variant `Path`, expected one of `path`, `base64`, `store_base64`"},
      {json{{"url", "U"}}, "missing field `mode`"},
      {json::array(), "missing field `mode`"},
      {json{{"mode", 5}}, "invalid type: integer `5`, expected variant identifier"},
      {json::array({"path"}), "invalid length 0, expected struct variant ThumbnailIn::Path with 1 element"},
      {json::array({"store_base64"}),
       "invalid length 0, expected struct variant ThumbnailIn::StoreBase64 with 1 element"},
      {json::array({"path", "U", "V"}), "invalid length 2, expected 1 element in sequence"},
      {json{{"mode", "path"}, {"url", 1}}, "invalid type: integer `1`, expected a string"},
      {json("path"), "invalid type: string \"path\", expected internally tagged enum ThumbnailIn"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::ThumbnailIn>(c.value), c.message) << c.value.dump();
}

TEST(JsonValue, enumerations_and_denied_keys) {
  EXPECT_EQ(*read_embedded<sample::Domain>(json("Http")), sample::Domain::Http);
  // A variant may also come as a map with one key, the name, whose value must be null. The cases
  // below refuse a value other than null and a map with no key.
  EXPECT_EQ(*read_embedded<sample::Domain>(json{{"Unknown", nullptr}}), sample::Domain::Unknown);
  const Case cases[] = {
      {json("http"), "unknown variant `http`, expected one of `Network`, `Http`, `Unknown`"},
      {json(1), "invalid type: integer `1`, expected string or map"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {json{{"Http", 1}}, "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<sample::Domain>(c.value), c.message) << c.value.dump();
  // The keys a and b are valid and the record is complete, so the surplus key c alone causes the
  // refusal. Other records here would ignore it.
  EXPECT_EQ(error_of<sample::Strict>(json{{"a", 1}, {"b", 2}, {"c", 3}}), "unknown field `c`, expected `a` or `b`");
}

TEST(JsonValue, pairs_and_maps) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The arrays are spelled out with json::array because a braced list of pairs that each begin
  // with a string would be taken by nlohmann::json as an object.
  auto h = read_embedded<Headers>(json::array({json::array({"A", "1"}), json::array({"B", "2"})}));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, (Headers{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(error_of<Headers>(json::array({json::array({"A"})})), "invalid length 1, expected a tuple of size 2");
  // The elements are read in turn, so the wrong type of the first is reported before the missing
  // second is noticed. The line above, with a valid first element, gets the length message
  // instead.
  EXPECT_EQ(error_of<Headers>(json::array({json::array({5})})), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of<Headers>(json::array({json::array({"A", "1", "x"})})),
            "invalid length 3, expected fewer elements in array");
  using IntMap = std::map<std::string, int>;
  // An empty array is not taken for an empty map, although neither has entries.
  EXPECT_EQ(error_of<IntMap>(json::array()), "invalid type: sequence, expected a map");
}

}  // namespace
