/*
 * Checks how a task's description is turned into stored JSON and back, and how task records share
 * their state. stored_spec_json seals the values of credential headers and spec_from_stored_json
 * opens them again, so most tests run a round trip and also inspect the text in between. The key
 * argument has three forms: a given key, nullptr for no key, and leaving it out for the user's
 * default key. Only the default form touches the environment, which is why that test sets up an
 * AppDataEnv. The last test covers the flags and ad state that copies of a TaskRecord hold in
 * common.
 */
#include "mivo/task_records.hpp"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_data_env.hpp"

namespace {

using mivo::TaskSpec;
using ::testing::HasSubstr;
using ::testing::Not;

// Fills all 32 bytes with one value, so different fills give different keys and a test can repeat
// its key exactly.
mivo::SecretKey test_key(unsigned char fill) {
  mivo::SecretKey key{};
  key.fill(fill);
  return key;
}

// Headers and metadata left out are absent, which is stored as JSON null and not as an empty
// string.
TaskSpec url_spec(std::string url, std::optional<std::string> headers = std::nullopt,
                  std::optional<std::string> meta = std::nullopt) {
  return TaskSpec(TaskSpec::Url{std::move(url), std::move(headers), std::move(meta)});
}

// The stored text is compared as a whole, so a change in member order, spacing or escaping fails
// here even if it still reads back correctly.
TEST(StoredSpec, is_compact_json_with_keys_in_byte_order) {
  const auto key = test_key(1);
  struct Case {
    TaskSpec spec;
    std::string stored;
  };
  const Case cases[] = {
      {url_spec("https://a.test/v.m3u8"),
       R"({"headers_json":null,"kind":"Url","meta_json":null,"url":"https://a.test/v.m3u8"})"},
      {url_spec("https://a.test/x", R"([["Referer","https://a.test/"]])", R"({"name":"Clip \"1\"","n":2})"),
       R"({"headers_json":"[[\"Referer\",\"https://a.test/\"]]","kind":"Url",)"
       R"("meta_json":"{\"name\":\"Clip \\\"1\\\"\",\"n\":2}","url":"https://a.test/x"})"},
      {url_spec("https://ü.test/ä", std::nullopt, "{ \"name\" : \"Ünïcode\" }"),
       R"({"headers_json":null,"kind":"Url","meta_json":"{ \"name\" : \"Ünïcode\" }","url":"https://ü.test/ä"})"},
      {TaskSpec(TaskSpec::Custom{R"({"jobs": [1, 2]})"}), R"({"json":"{\"jobs\": [1, 2]}","kind":"Custom"})"},
  };
  for (const auto& c : cases) {
    const std::string stored = mivo::stored_spec_json(c.spec, &key);
    EXPECT_EQ(stored, c.stored);
    auto back = mivo::spec_from_stored_json(stored, &key);
    ASSERT_TRUE(back.has_value()) << stored;
    EXPECT_EQ(*back, c.spec) << stored;
  }
}

TEST(StoredSpec, reading_takes_only_known_kinds_and_string_members) {
  struct Case {
    const char* stored;
    std::optional<TaskSpec> spec;
  };
  // Two outcomes are separated here. Text that doesn't parse completely, isn't an object or has no
  // known string `kind` gives no spec at all. With a known kind, a missing or wrongly typed member
  // falls back to its default: an empty URL, absent headers or metadata, or "{}" for Custom.
  // Unknown members such as `extra` are ignored.
  const Case cases[] = {
      {"not json", std::nullopt},
      {R"({"kind":"Url","url":"u"} x)", std::nullopt},
      {R"({"kind":"Torrent","url":"u"})", std::nullopt},
      {R"({"url":"u"})", std::nullopt},
      {R"({"kind":5})", std::nullopt},
      {R"(["kind","Url"])", std::nullopt},
      {R"({"kind":"Url"})", url_spec("")},
      {R"({"kind":"Url","url":7,"headers_json":["a"],"meta_json":{"name":"x"}})", url_spec("")},
      {R"({"kind":"Url","url":"u","headers_json":"h","meta_json":"m","extra":1})", url_spec("u", "h", "m")},
      {R"({"kind":"Custom"})", TaskSpec(TaskSpec::Custom{"{}"})},
      {R"({"kind":"Custom","json":{"a":1}})", TaskSpec(TaskSpec::Custom{"{}"})},
      {R"({"kind":"Custom","json":"[]"})", TaskSpec(TaskSpec::Custom{"[]"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mivo::spec_from_stored_json(c.stored, nullptr), c.spec) << c.stored;
  }
}

TEST(StoredSpec, credential_header_names_are_recognised_in_any_case) {
  // The near misses mark the limits of the match. X-CSRF-Token and even a bare "-token" count, but
  // X-Tokenizer, Key and Cookies do not. Only one leading colon is dropped, with blanks trimmed on
  // both sides of it, so ": x-auth-token " matches and "::cookie" does not.
  const std::map<std::string, bool> cases = {
      {"Cookie", true},
      {"cookie", true},
      {"AUTHORIZATION", true},
      {"Proxy-Authorization", true},
      {"X-CSRF-Token", true},
      {"x-api-key", true},
      {"X-Goog-Api-KEY", true},
      {"Referer", false},
      {"User-Agent", false},
      {"Set-Cookie", false},
      {"X-Tokenizer", false},
      {"Key", false},
      {"keyboard-layout", false},
      {"-token", true},
      {"Cookies", false},
      // Captured names are judged as they are sent: trimmed, without the
      // HTTP/2 pseudo-header colon.
      {":cookie", true},
      {":authorization", true},
      {"cookie ", true},
      {"\tAuthorization\t", true},
      {" :Proxy-Authorization", true},
      {": x-auth-token ", true},
      {"::cookie", false},
      {":path", false},
      {"co okie", false},
  };
  for (const auto& [name, credential] : cases) EXPECT_EQ(mivo::is_credential_header(name), credential) << name;
}

TEST(StoredSpec, credential_values_are_sealed_at_rest_and_come_back_unchanged) {
  const auto key = test_key(7);
  // Entries 0, 2 and 3 are credentials in different letter case; User-Agent sits between them to
  // show that its value stays readable. The list has no extra spaces, so writing it out again
  // after opening can give exactly this text.
  const std::string headers =
      R"([["Cookie","sid=s3cret"],["User-Agent","UA/1"],["X-Api-Key","k-123"],["authorization","Bearer tok"]])";
  const TaskSpec spec = url_spec("https://a.test/v", headers, R"({"name":"v"})");

  const std::string stored = mivo::stored_spec_json(spec, &key);
  for (const char* secret : {"sid=s3cret", "k-123", "Bearer tok"}) EXPECT_THAT(stored, Not(HasSubstr(secret)));
  EXPECT_THAT(stored, HasSubstr("UA/1"));

  // The stored header text is still a header list; only the credential
  // values are replaced, each by its own sealed text.
  auto outer = nlohmann::json::parse(stored);
  // A second parse is needed because headers_json is a string that itself contains JSON.
  auto pairs = nlohmann::json::parse(outer["headers_json"].get<std::string>());
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], nlohmann::json::array({"User-Agent", "UA/1"}));
  for (int i : {0, 2, 3}) EXPECT_TRUE(mivo::is_sealed_secret(pairs[i][1].get<std::string>())) << i;

  auto back = mivo::spec_from_stored_json(stored, &key);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, spec);

  // A fresh nonce per value: storing the same spec again seals differently.
  const std::string again = mivo::stored_spec_json(spec, &key);
  EXPECT_NE(again, stored);
  EXPECT_EQ(mivo::spec_from_stored_json(again, &key), spec);
}

TEST(StoredSpec, pseudo_header_and_padded_credential_names_are_sealed_too) {
  const auto key = test_key(5);
  // The colon and the padding matter only for judging a name. The round trip below expects
  // ":cookie" and "cookie " back exactly as written, not in their trimmed form.
  const std::string headers =
      R"([[":cookie","sid=pseudo"],[":authorization","Bearer pseudo"],["cookie ","sid=padded"],)"
      R"([":path","/v.m3u8"]])";
  const TaskSpec spec = url_spec("https://a.test/v", headers);

  const std::string stored = mivo::stored_spec_json(spec, &key);
  for (const char* secret : {"sid=pseudo", "Bearer pseudo", "sid=padded"}) {
    EXPECT_THAT(stored, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(stored, HasSubstr("/v.m3u8"));
  EXPECT_EQ(mivo::spec_from_stored_json(stored, &key), spec);
  // Without a key such values are left out rather than kept in clear.
  EXPECT_THAT(mivo::stored_spec_json(spec, nullptr), Not(HasSubstr("sid=")));
}

TEST(StoredSpec, object_shaped_headers_are_sealed_too) {
  const auto key = test_key(9);
  // Referer stands before Cookie, and the text must come back in that order. A default
  // nlohmann::json object sorts its keys and would write Cookie first.
  const std::string headers = R"({"Referer":"https://r.test/","Cookie":"a=1; b=2"})";
  const std::string stored = mivo::stored_spec_json(url_spec("https://a.test/f", headers), &key);
  EXPECT_THAT(stored, Not(HasSubstr("a=1; b=2")));
  EXPECT_THAT(stored, HasSubstr("https://r.test/"));
  EXPECT_EQ(mivo::spec_from_stored_json(stored, &key), url_spec("https://a.test/f", headers));
}

TEST(StoredSpec, header_texts_without_credentials_are_kept_byte_for_byte) {
  const auto key = test_key(3);
  // None of these texts holds a credential value to seal, so they must not be parsed and
  // rewritten: the first would lose its odd spacing. In the last one, a Cookie entry without a
  // value and one with a number are left as they are, since only string values are sealed.
  for (const char* headers : {R"([ ["Referer" , "x"] ])", "not json at all", R"({"Origin":"o"})", "[]", "42",
                              R"([["Cookie"],["Cookie",5]])"}) {
    const std::string stored = mivo::stored_spec_json(url_spec("u", headers), &key);
    EXPECT_EQ(nlohmann::json::parse(stored)["headers_json"], headers);
    EXPECT_EQ(mivo::spec_from_stored_json(stored, &key), url_spec("u", headers));
  }
}

// A value without the sealed prefix is taken as it stands, so it reads the same with a key and
// without one.
TEST(StoredSpec, plain_credentials_of_older_stored_forms_still_read) {
  const auto key = test_key(4);
  const std::string older =
      R"({"headers_json":"[[\"Cookie\",\"sid=1\"]]","kind":"Url","meta_json":null,"url":"https://a.test/"})";
  EXPECT_EQ(mivo::spec_from_stored_json(older, &key), url_spec("https://a.test/", R"([["Cookie","sid=1"]])"));
  EXPECT_EQ(mivo::spec_from_stored_json(older, nullptr), url_spec("https://a.test/", R"([["Cookie","sid=1"]])"));
}

TEST(StoredSpec, values_that_cannot_be_opened_read_as_absent) {
  const auto key = test_key(5);
  const auto other = test_key(6);
  const std::string headers = R"([["Referer","r"],["Cookie","sid=1"]])";
  const std::string stored = mivo::stored_spec_json(url_spec("u", headers), &key);

  // Only the entry that can't be opened disappears. The Referer entry and the rest of the spec
  // still read, so a lost key costs the credentials and not the whole task.
  const TaskSpec without_cookie = url_spec("u", R"([["Referer","r"]])");
  EXPECT_EQ(mivo::spec_from_stored_json(stored, &other), without_cookie);
  EXPECT_EQ(mivo::spec_from_stored_json(stored, nullptr), without_cookie);

  // A sealed value moved to another credential header does not open there.
  auto outer = nlohmann::json::parse(stored);
  auto pairs = nlohmann::json::parse(outer["headers_json"].get<std::string>());
  // Entry 1 is the sealed Cookie. The header name is part of the context it was sealed with, so
  // under another name even the right key fails and the entry is dropped.
  pairs[1][0] = "Authorization";
  outer["headers_json"] = pairs.dump();
  EXPECT_EQ(mivo::spec_from_stored_json(outer.dump(), &key), without_cookie);
}

TEST(StoredSpec, without_a_key_credentials_are_left_out_never_stored_in_clear) {
  // An explicit nullptr means that there is no key, unlike leaving the argument out, which would
  // fetch or create the default key.
  const std::string stored = mivo::stored_spec_json(url_spec("u", R"([["Cookie","sid=1"],["Referer","r"]])"), nullptr);
  EXPECT_THAT(stored, Not(HasSubstr("sid=1")));
  EXPECT_EQ(mivo::spec_from_stored_json(stored, nullptr), url_spec("u", R"([["Referer","r"]])"));
}

// The order of the steps matters: the spec without credentials must be stored first, because the
// first one with a credential creates the key file. With the session bus hidden by AppDataEnv, the
// key can only come from that file.
TEST(StoredSpec, default_key_comes_from_a_private_key_file_made_on_first_need) {
  AppDataEnv env;
  const auto key_file = env.key_folder() / "secret.key";

  // No credential: no key is needed, so none is made.
  const TaskSpec plain = url_spec("u", R"([["Referer","r"]])");
  EXPECT_EQ(mivo::spec_from_stored_json(mivo::stored_spec_json(plain)), plain);
  EXPECT_FALSE(std::filesystem::exists(key_file));

  const TaskSpec spec = url_spec("u", R"([["Cookie","sid=1"]])");
  const std::string stored = mivo::stored_spec_json(spec);
  EXPECT_THAT(stored, Not(HasSubstr("sid=1")));
  ASSERT_TRUE(std::filesystem::exists(key_file));
  EXPECT_EQ(mivo::spec_from_stored_json(stored), spec);

  // The key file's key is the one in use.
  const std::string bytes = mivo_test::Sandbox::read(key_file);
  // Must stop the test before the copy below, which would write past the 32-byte key if the file
  // were longer.
  ASSERT_EQ(bytes.size(), 32u);
  mivo::SecretKey from_file{};
  std::copy(bytes.begin(), bytes.end(), from_file.begin());
  EXPECT_EQ(mivo::spec_from_stored_json(stored, &from_file), spec);
}

TEST(TaskRecord, flags_and_ad_state_are_shared_and_outlive_the_record) {
  std::map<std::string, mivo::TaskRecord> registry;
  mivo::TaskRecord record;
  record.id = "t1";
  record.ad = mivo::make_ad_state(true);
  // Stores a copy, so `record` and the registry entry are two records that point to the same flags
  // and ad state.
  registry.emplace(record.id, record);

  mivo::SharedFlag cancel = registry.at("t1").cancel_flag;
  mivo::SharedFlag paused = registry.at("t1").user_paused;
  mivo::SharedAdState ad = registry.at("t1").ad;
  // Compares the pointers and not the values, which are both false at this point.
  EXPECT_NE(cancel, paused) << "the two flags are distinct";
  EXPECT_FALSE(*cancel);
  EXPECT_TRUE(ad->cut);
  EXPECT_FALSE(ad->locked);
  EXPECT_EQ(ad->groups_detected, 0u);
  EXPECT_TRUE(ad->ranges_copy().empty());

  // Raising the flag through the registry reaches every holder.
  registry.at("t1").user_paused->store(true);
  registry.at("t1").cancel_flag->store(true);
  EXPECT_TRUE(*paused);
  EXPECT_TRUE(*record.cancel_flag) << "copies share one flag";

  // Drops the registry's entry and then the local record's references. The flags and the ad state
  // now live on only through the three local handles.
  registry.erase("t1");
  record = mivo::TaskRecord{};
  EXPECT_TRUE(*cancel);
  EXPECT_TRUE(*paused);
  {
    // The ranges are changed under their mutex, and the block releases it before ranges_copy() is
    // called. A std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(ad->ranges_mutex);
    ad->ranges.push_back({3, 5});
  }
  EXPECT_EQ(ad->ranges_copy(), (std::vector<mivo::AdRange>{{3, 5}}));

  // A new record gets flags of its own.
  EXPECT_NE(mivo::TaskRecord{}.cancel_flag, mivo::TaskRecord{}.cancel_flag);
  EXPECT_FALSE(mivo::make_ad_state(false)->cut);
}

}  // namespace
