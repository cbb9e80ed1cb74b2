/*
 * Checks how JSON arguments become argument records, through read_embedded alone and without
 * running a command. Accepted input is checked by the values read, rejected input by the whole
 * error text, so a change of wording fails too. Together the tests fix three rules: objects are
 * matched by key and arrays by position, optional fields may be null, and the thumbnail
 * alternative is picked by its mode.
 */
#include "mivo_plugin/args.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo/json_reader.hpp"

namespace {

using mivo::json::read_embedded;
using mivo::plugin::InitArgs;
using mivo::plugin::PythonInitArgs;
using mivo::plugin::ThumbnailBase64;
using mivo::plugin::ThumbnailIn;
using mivo::plugin::ThumbnailPath;
using mivo::plugin::ThumbnailStoreBase64;
using mivo::plugin::WsStartArgs;
using nlohmann::json;

json init_object() {
  // nlohmann reads a brace list of pairs that each begin with a string as an object; the array
  // cases name json::array to rule that reading out.
  return {{"db_path", "/d/mivo.db"},
          {"data_dir", "/d/"},
          {"concurrent_limit", 3},
          {"throttle_ms", 500},
          {"progress_delta", 0.01}};
}

TEST(InitArgsRead, accepts_object_and_array_forms_with_optional_bundle_id) {
  const InitArgs without{"/d/mivo.db", "/d/", 3, 500, 0.01, std::nullopt};
  InitArgs with = without;
  with.bundle_id = "app.corvalent.mivo";

  json named = init_object();
  json named_null = init_object();
  // A null counts as left out: it must read as nullopt, not as an empty text or an error.
  named_null["bundle_id"] = nullptr;
  json named_with = init_object();
  named_with["bundle_id"] = "app.corvalent.mivo";
  named_with["unknown"] = {1, 2};  // unknown keys are ignored

  struct Case {
    const char* what;
    json in;
    InitArgs expected;
  } cases[] = {
      {"object without bundle_id", named, without},
      {"object with null bundle_id", named_null, without},
      {"object with bundle_id and an unknown key", named_with, with},
      {"array of the five required values", json::array({"/d/mivo.db", "/d/", 3, 500, 0.01}), without},
      {"array of six", json::array({"/d/mivo.db", "/d/", 3, 500, 0.01, "app.corvalent.mivo"}), with},
  };
  for (const auto& c : cases) {
    auto r = read_embedded<InitArgs>(c.in);
    // ASSERT leaves the test at the first input refused, since there is no record to compare after
    // that; the EXPECT below lets the later cases run.
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(InitArgsRead, progress_delta_takes_integers_as_floating_point) {
  json in = init_object();
  // The literal makes the JSON number an integer, which the floating-point field must take as 1.0.
  // The other way round is refused, as the fractional throttle in the rejecting test shows.
  in["progress_delta"] = 1;
  auto r = read_embedded<InitArgs>(in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->progress_delta, 1.0);
}

TEST(ArgumentRecords, reject_with_the_readers_messages) {
  // Starts from a valid object and changes one key, so the message can come from that key alone.
  auto with = [](const char* key, json value) {
    json in = init_object();
    in[key] = std::move(value);
    return in;
  };
  // Both keys are required; the message must name db_path, the earlier of the two in the record.
  json missing_two = init_object();
  missing_two.erase("db_path");
  missing_two.erase("throttle_ms");

  struct Case {
    const char* what;
    std::string (*read)(const json&);
    json in;
    std::string message;
  };
  // The plus turns a lambda without captures into a plain function pointer, so one table holds
  // readers of different records. Each takes the error without testing for one, so a row must hold
  // input that is refused.
  auto init = +[](const json& v) { return read_embedded<InitArgs>(v).error().text; };
  auto ws = +[](const json& v) { return read_embedded<WsStartArgs>(v).error().text; };
  auto py = +[](const json& v) { return read_embedded<PythonInitArgs>(v).error().text; };
  auto thumb = +[](const json& v) { return read_embedded<ThumbnailIn>(v).error().text; };

  // A short array is reported with the full element count even where the last may be left out:
  // InitArgs takes five or six, yet the message for four says 6. In the thumbnail arrays the mode
  // is taken off before counting, so a lone "path" has length 0 and three elements have length 2.
  const Case cases[] = {
      {"negative limit", init, with("concurrent_limit", -1), "invalid value: integer `-1`, expected u64"},
      {"fractional throttle", init, with("throttle_ms", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {"number as path", init, with("db_path", 5), "invalid type: integer `5`, expected a string"},
      {"bundle_id not text", init, with("bundle_id", true), "invalid type: boolean `true`, expected a string"},
      {"first missing field decides", init, missing_two, "missing field `db_path`"},
      {"json text instead of object", init, json("{\"db_path\":\"x\"}"),
       "invalid type: string \"{\\\"db_path\\\":\\\"x\\\"}\", expected struct InitArgs"},
      {"four elements", init, json::array({"a", "b", 1, 2}),
       "invalid length 4, expected struct InitArgs with 6 elements"},
      {"seven elements", init, json::array({"a", "b", 1, 2, 0.5, "id", "x"}),
       "invalid length 7, expected fewer elements in array"},
      {"ws number", ws, 7, "invalid type: integer `7`, expected struct WsStartArgs"},
      {"ws missing device", ws, json{{"app_version", "0.1.0"}}, "missing field `device_id`"},
      {"ws one element", ws, json::array({"0.1.0"}), "invalid length 1, expected struct WsStartArgs with 3 elements"},
      {"ws four elements", ws, json::array({"0.1.0", "dev", nullptr, "x"}),
       "invalid length 4, expected fewer elements in array"},
      {"python one element", py, json::array({"app.corvalent.mivo"}),
       "invalid length 1, expected struct PythonInitArgs with 2 elements"},
      {"python missing bundle", py, json{{"resources_dir", "/r"}}, "missing field `bundle_id`"},
      {"thumb not object", thumb, "path", "invalid type: string \"path\", expected internally tagged enum ThumbnailIn"},
      {"thumb no mode", thumb, json{{"url", "u"}}, "missing field `mode`"},
      {"thumb empty array", thumb, json::array(), "missing field `mode`"},
      {"thumb capital mode", thumb, json{{"mode", "Path"}, {"url", "u"}},
       "unknown variant `Path`, expected one of `path`, `base64`, `store_base64`"},
      {"thumb mode number", thumb, json{{"mode", 1}}, "invalid type: integer `1`, expected variant identifier"},
      {"thumb store with url", thumb, json{{"mode", "store_base64"}, {"url", "u"}}, "missing field `base64`"},
      {"thumb base64 without url", thumb, json{{"mode", "base64"}}, "missing field `url`"},
      {"thumb array without field", thumb, json::array({"path"}),
       "invalid length 0, expected struct variant ThumbnailIn::Path with 1 element"},
      {"thumb store array without field", thumb, json::array({"store_base64"}),
       "invalid length 0, expected struct variant ThumbnailIn::StoreBase64 with 1 element"},
      {"thumb array too long", thumb, json::array({"path", "u", "v"}),
       "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.message) << c.what;
}

TEST(PythonInitArgsRead, resources_dir_may_be_absent_or_null_but_not_left_out_of_an_array) {
  auto object = read_embedded<PythonInitArgs>(json{{"bundle_id", "app.corvalent.mivo"}});
  ASSERT_TRUE(object) << object.error();
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*object, (PythonInitArgs{"app.corvalent.mivo", std::nullopt}));

  // In an array the optional value needs its place: with null there are two elements and the read
  // succeeds, while a lone bundle id is refused in the rejecting test.
  auto array = read_embedded<PythonInitArgs>(json::array({"app.corvalent.mivo", nullptr}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (PythonInitArgs{"app.corvalent.mivo", std::nullopt}));

  // The keys stand in the opposite order to the members, so a match by position would swap the two
  // texts.
  auto given = read_embedded<PythonInitArgs>(json{{"resources_dir", "/res/py_runtimes"}, {"bundle_id", "b"}});
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(*given, (PythonInitArgs{"b", "/res/py_runtimes"}));
}

TEST(WsStartArgsRead, bundled_version_may_be_left_out_of_either_form) {
  const WsStartArgs expected{"0.1.0", "dev-device", std::nullopt};
  // Three ways to give no version, equal in result: the key absent, the key null, and an array
  // that ends after two of its three elements.
  for (const json& in :
       {json{{"app_version", "0.1.0"}, {"device_id", "dev-device"}},
        json{{"app_version", "0.1.0"}, {"device_id", "dev-device"}, {"bundled_extension_version", nullptr}},
        json::array({"0.1.0", "dev-device"})}) {
    auto r = read_embedded<WsStartArgs>(in);
    ASSERT_TRUE(r) << in.dump() << ": " << r.error();
    EXPECT_EQ(*r, expected) << in.dump();
  }
  auto full = read_embedded<WsStartArgs>(json::array({"0.1.0", "dev-device", "1.2.0"}));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->bundled_extension_version, "1.2.0");
}

TEST(ThumbnailInRead, object_and_array_forms_pick_the_same_variant) {
  struct Case {
    json object;
    json array;
    ThumbnailIn expected;
  } cases[] = {
      {{{"mode", "path"}, {"url", "https://i/x.jpg"}},
       json::array({"path", "https://i/x.jpg"}),
       ThumbnailPath{"https://i/x.jpg"}},
      {{{"url", "https://i/y.png"}, {"mode", "base64"}, {"extra", 1}},
       json::array({"base64", "https://i/y.png"}),
       ThumbnailBase64{"https://i/y.png"}},
      {{{"mode", "store_base64"}, {"base64", "data:image/png;base64,AAAA"}},
       json::array({"store_base64", "data:image/png;base64,AAAA"}),
       ThumbnailStoreBase64{"data:image/png;base64,AAAA"}},
  };
  // Both forms must give the same alternative with the same text. The object finds mode by key,
  // even after url and beside an extra key; the array has it first. The text is kept as given, so
  // the data URL still has its prefix.
  for (const auto& c : cases) {
    auto from_object = read_embedded<ThumbnailIn>(c.object);
    auto from_array = read_embedded<ThumbnailIn>(c.array);
    ASSERT_TRUE(from_object) << c.object.dump() << ": " << from_object.error();
    ASSERT_TRUE(from_array) << c.array.dump() << ": " << from_array.error();
    EXPECT_EQ(*from_object, c.expected) << c.object.dump();
    EXPECT_EQ(*from_array, c.expected) << c.array.dump();
  }
}

}  // namespace
