/*
 * Checks how a folder's rules.json becomes the list of rules in force, and what is written back.
 * Parsing gives rules or an error with a position; loading a folder turns such an error into an
 * empty user list, so merging falls back to the built-in rules. Merging puts the remaining
 * built-in rules first and the user's after them. Saving writes rules.json.tmp, then renames it
 * over rules.json.
 */
#include "mivo/rules.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::Rule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Fills Rule by position: the eighth value is enabled, and the last, is_default, stays false as
// for a rule of the user's own.
Rule user_rule(std::string id, std::string domain, bool enabled = true) {
  return Rule{std::move(id), std::move(domain), "Mine", "ytdlp", "page", std::nullopt, std::nullopt, enabled, false};
}

std::vector<std::string> ids(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

// Compared exactly, down to indent, key order and the lack of a final newline. The first two rules
// show that an unset urlPattern is left out, not written as null.
const char* const kDefaultRulesText =
    "[\n"
    "  {\n"
    "    \"id\": \"default-youtube\",\n"
    "    \"domain\": \"youtube.com\",\n"
    "    \"name\": \"YouTube\",\n"
    "    \"handler\": \"ytdlp\",\n"
    "    \"detect\": \"page\",\n"
    "    \"enabled\": true,\n"
    "    \"isDefault\": true\n"
    "  },\n"
    "  {\n"
    "    \"id\": \"default-youtu-be\",\n"
    "    \"domain\": \"youtu.be\",\n"
    "    \"name\": \"YouTube Short URL\",\n"
    "    \"handler\": \"ytdlp\",\n"
    "    \"detect\": \"page\",\n"
    "    \"enabled\": true,\n"
    "    \"isDefault\": true\n"
    "  },\n"
    "  {\n"
    "    \"id\": \"default-m3u8\",\n"
    "    \"domain\": \"*\",\n"
    "    \"name\": \"HLS Streams\",\n"
    "    \"handler\": \"m3u8\",\n"
    "    \"detect\": \"m3u8\",\n"
    "    \"urlPattern\": \"*.m3u8\",\n"
    "    \"enabled\": true,\n"
    "    \"isDefault\": true\n"
    "  }\n"
    "]";

TEST(BuiltInRules, are_the_three_site_rules_in_fixed_order) {
  EXPECT_EQ(mivo::rules_to_json(mivo::default_rules()), kDefaultRulesText);
  mivo_test::Sandbox box;
  // A folder without rules.json is no error: it gives no user rules, and the merge is then the
  // built-in list alone.
  EXPECT_TRUE(mivo::load_user_rules(box.path()).empty());
  EXPECT_EQ(mivo::merged_rules(box.path()), mivo::default_rules());
}

TEST(UserRules, the_rules_file_round_trips_byte_for_byte) {
  // Holds what a rewrite could change: a raw UTF-8 letter, escaped tab and quotes, optional keys
  // both set and both absent, an empty name, and isDefault true in a user's file.
  const std::string text =
      "[\n"
      "  {\n"
      "    \"id\": \"user-1712345678901\",\n"
      "    \"domain\": \"vidéo.test\",\n"
      "    \"name\": \"Tab\\tand \\\"quote\\\"\",\n"
      "    \"handler\": \"m3u8\",\n"
      "    \"detect\": \"m3u8\",\n"
      "    \"urlPattern\": \"*.m3u8?x=*\",\n"
      "    \"namingRule\": \"{title}\",\n"
      "    \"enabled\": false,\n"
      "    \"isDefault\": false\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"default-m3u8\",\n"
      "    \"domain\": \"*\",\n"
      "    \"name\": \"\",\n"
      "    \"handler\": \"anything\",\n"
      "    \"detect\": \"page\",\n"
      "    \"enabled\": true,\n"
      "    \"isDefault\": true\n"
      "  }\n"
      "]";
  mivo_test::Sandbox box;
  box.write("rules.json", text);
  const auto rules = mivo::load_user_rules(box.path());
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].domain, "vidéo.test");
  EXPECT_EQ(rules[0].naming_rule, "{title}");
  EXPECT_FALSE(rules[0].enabled);

  // Without the removal, the read below could see the old text and pass even if nothing was saved.
  fs::remove(box.path() / "rules.json");
  ASSERT_TRUE(mivo::save_user_rules(box.path(), rules));
  EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "rules.json"), text);
  EXPECT_FALSE(fs::exists(box.path() / "rules.json.tmp"));

  ASSERT_TRUE(mivo::save_user_rules(box.path(), {}));
  EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "rules.json"), "[]");
  EXPECT_TRUE(mivo::load_user_rules(box.path()).empty());
}

TEST(UserRules, optional_keys_take_their_defaults) {
  // The first rule sets the optional keys to null, the second leaves them out; both must read as
  // unset. The unknown key is skipped with its nested value, and so is lost on the next write.
  auto rules = mivo::rules_from_json(
      R"([{"id":"a","domain":"d","name":"n","handler":"h","detect":"x","urlPattern":null,"namingRule":null},
          {"id":"b","domain":"d","name":"n","handler":"h","detect":"x","comment":{"any":[1]}}])");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  for (const auto& r : *rules) {
    EXPECT_TRUE(r.enabled);
    EXPECT_FALSE(r.is_default);
    EXPECT_EQ(r.url_pattern, std::nullopt);
    EXPECT_EQ(r.naming_rule, std::nullopt);
  }
  const std::string written = mivo::rules_to_json(*rules);
  EXPECT_THAT(written, Not(HasSubstr("urlPattern")));
  EXPECT_THAT(written, Not(HasSubstr("namingRule")));
  EXPECT_THAT(written, Not(HasSubstr("comment")));
}

TEST(UserRules, reader_rejects_bad_rules_with_its_message) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and mark where reading stopped. In the first case the closing brace is
  // character 48, where the lack of handler becomes known; in the third, character 15 ends the
  // repeated id key. The second case lacks three fields but names only domain. A null is refused
  // for enabled, though urlPattern and namingRule accept it.
  const Case cases[] = {
      {R"([{"id":"a","domain":"d","name":"n","detect":"x"}])", "missing field `handler` at line 1 column 48"},
      {R"([{"id":"a","name":"n"}])", "missing field `domain` at line 1 column 22"},
      {R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 15"},
      {R"([{"id":"a","domain":"d","name":"n","handler":"h","detect":"x","enabled":null}])",
       "invalid type: null, expected a boolean at line 1 column 76"},
      {R"([{"id":5}])", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"rules":[]})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto rules = mivo::rules_from_json(c.text);
    ASSERT_FALSE(rules.has_value()) << c.text;
    EXPECT_EQ(rules.error().text, c.message) << c.text;
  }
  auto one = mivo::rule_from_json(R"({"id":"a","domain":"d","name":"n","handler":"h"})");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().text, "missing field `detect` at line 1 column 48");
  auto padded = mivo::rule_from_json(R"(  {"id":"a","domain":"d","name":"n","handler":"h","detect":"x"} )");
  ASSERT_TRUE(padded.has_value()) << padded.error();
  EXPECT_EQ(*padded, Rule({"a", "d", "n", "h", "x", std::nullopt, std::nullopt, true, false}));
}

TEST(UserRules, any_invalid_rule_empties_the_user_list) {
  // In order: a second rule without handler, a map around the list, another value after the list,
  // a byte that is not valid UTF-8, and an empty file. In the first, the good rule goes with the
  // bad one.
  const char* const texts[] = {
      R"([{"id":"ok","domain":"a.test","name":"n","handler":"h","detect":"x"},
          {"id":"bad","domain":"b.test","name":"n","detect":"x"}])",
      R"({"rules":[{"id":"ok","domain":"a.test","name":"n","handler":"h","detect":"x"}]})",
      R"([{"id":"ok","domain":"a.test","name":"n","handler":"h","detect":"x"}] [])",
      "[{\"id\":\"ok\",\"domain\":\"\xfe\",\"name\":\"n\",\"handler\":\"h\",\"detect\":\"x\"}]",
      "",
  };
  for (const char* text : texts) {
    mivo_test::Sandbox box;
    box.write("rules.json", text);
    EXPECT_TRUE(mivo::load_user_rules(box.path()).empty()) << text;
    EXPECT_EQ(mivo::merged_rules(box.path()), mivo::default_rules()) << text;
  }
}

TEST(MergedRules, user_rules_hide_built_in_rules_of_the_same_domain) {
  struct Case {
    const char* label;
    std::vector<Rule> user;
    std::vector<std::string> merged_ids;
  };
  // A built-in rule is hidden when a user rule has exactly its domain; the id and enabled play no
  // part. In the last case youtu.be hides default-youtu-be once, though given twice, and b, a, b
  // follow the two built-in rules left.
  const Case cases[] = {
      {"every-site rule", {user_rule("user-1", "*")}, {"default-youtube", "default-youtu-be", "user-1"}},
      {"same id, other domain",
       {user_rule("default-m3u8", "other.test")},
       {"default-youtube", "default-youtu-be", "default-m3u8", "default-m3u8"}},
      {"disabled rule still hides",
       {user_rule("user-2", "youtube.com", false)},
       {"default-youtu-be", "default-m3u8", "user-2"}},
      {"letter case differs",
       {user_rule("user-3", "YouTube.com")},
       {"default-youtube", "default-youtu-be", "default-m3u8", "user-3"}},
      {"duplicates stay in file order",
       {user_rule("b", "youtu.be"), user_rule("a", "youtu.be"), user_rule("b", "x.test")},
       {"default-youtube", "default-m3u8", "b", "a", "b"}},
  };
  for (const auto& c : cases) {
    mivo_test::Sandbox box;
    ASSERT_TRUE(mivo::save_user_rules(box.path(), c.user));
    const auto merged = mivo::merged_rules(box.path());
    EXPECT_EQ(ids(merged), c.merged_ids) << c.label;
    // User rules come through unchanged, after the built-in ones.
    ASSERT_GE(merged.size(), c.user.size());
    EXPECT_TRUE(std::equal(c.user.begin(), c.user.end(), merged.end() - static_cast<long>(c.user.size()))) << c.label;
  }
}

TEST(SaveUserRules, a_failed_save_reports_the_step_and_leaves_the_old_file) {
  mivo_test::Sandbox box;
  // Saving does not create the folder it is given, so its first step fails.
  auto missing = mivo::save_user_rules(box.path() / "missing", {user_rule("a", "d")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "write rules.json.tmp: No such file or directory (os error 2)");

  box.write("rules.json", "[]");
  // A folder under the temporary name makes the write fail before the rename, so rules.json keeps
  // its old text.
  fs::create_directories(box.path() / "rules.json.tmp");
  auto blocked = mivo::save_user_rules(box.path(), {user_rule("a", "d")});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "write rules.json.tmp: Is a directory (os error 21)");
  EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "rules.json"), "[]");

  mivo_test::Sandbox other;
  // The file inside makes rules.json a folder, which a file cannot be renamed over. The write has
  // succeeded by then, so the new rules stay readable in rules.json.tmp.
  other.write("rules.json/keep", "x");
  auto rename = mivo::save_user_rules(other.path(), {user_rule("a", "d")});
  ASSERT_FALSE(rename);
  EXPECT_THAT(rename.error(), ::testing::StartsWith("rename rules.json: "));
  EXPECT_THAT(mivo::rules_from_json(mivo_test::Sandbox::read(other.path() / "rules.json.tmp")).value(),
              ElementsAre(user_rule("a", "d")));
}

}  // namespace
