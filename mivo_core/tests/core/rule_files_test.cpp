/*
 * Checks how site rules get from JSON files in a folder into the core, and how a URL is then
 * matched against them. load_rules_dir replaces the core's list as a whole, and rule_hit_json
 * answers from that list with a rule's details or "{}". The fixture starts a core and writes rule
 * files into a sandbox, where they have no effect until the folder is loaded. Parsing of single
 * texts and matching are also tested directly through the free functions, without files.
 */
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace core_test {
namespace {

using mivo::RuleEntry;

class RuleFilesTest : public CoreTest {
 protected:
  void SetUp() override { start(); }
  fs::path rules_dir() const { return sandbox().path() / "rules"; }
  void write_rule_file(const std::string& name, const std::string& text) const {
    sandbox().write("rules/" + name, text);
  }
};

TEST_F(RuleFilesTest, files_load_in_name_order_and_the_earlier_entry_wins) {
  // b.json is written before a.json, so the order of creation cannot explain the result: both name
  // the host x.y, and a.json wins by its name. a.json wraps its list in an object under "rules",
  // the others are bare arrays; both forms are accepted.
  write_rule_file("b.json", R"([{"host":"x.y","plugin_id":"from-b","rule_id":"rb"}])");
  write_rule_file("a.json",
                  R"({"rules":[{"host":"x.y","plugin_id":"from-a","rule_id":"ra","require_extension":"ext"}],"v":2})");
  write_rule_file(".hidden.json", R"([{"host":"h.z","plugin_id":"dot","rule_id":"rd"}])");
  write_rule_file("notes.txt", "not a rule file");
  write_rule_file("C.JSON", R"([{"host":"upper.z","plugin_id":"up","rule_id":"ru"}])");
  write_rule_file("sub/deep.json", R"([{"host":"deep.z","plugin_id":"deep","rule_id":"rs"}])");
  ASSERT_TRUE(core().load_rules_dir(rules_dir().string()));

  EXPECT_EQ(core().rule_hit_json("https://x.y/watch"),
            R"({"plugin_id":"from-a","require_extension":"ext","rule_id":"ra"})");
  EXPECT_EQ(core().rule_hit_json("https://h.z/"), R"({"plugin_id":"dot","require_extension":null,"rule_id":"rd"})")
      << "names beginning with a dot count";
  EXPECT_EQ(core().rule_hit_json("https://upper.z/"), "{}") << "the suffix is matched with letter case";
  EXPECT_EQ(core().rule_hit_json("https://deep.z/"), "{}") << "sub-folders are not searched";
}

TEST_F(RuleFilesTest, entries_need_three_strings_and_other_shapes_give_none) {
  // Valid JSON of the wrong shape is a success with fewer or no entries, never an error. A bad
  // entry is dropped alone, empty strings count as strings, and a require_extension that is no
  // string becomes absent without costing the entry.
  const std::vector<std::pair<std::string, std::vector<RuleEntry>>> cases = {
      {R"([{"host":"a","plugin_id":"p","rule_id":"r"}])", {{"a", "p", "r", std::nullopt}}},
      {R"([{"host":"a","plugin_id":7,"rule_id":"r"},{"host":"b","plugin_id":"p","rule_id":"r"}])",
       {{"b", "p", "r", std::nullopt}}},
      {R"([{"host":"","plugin_id":"","rule_id":"","require_extension":5}])", {{"", "", "", std::nullopt}}},
      {R"([1,"x",null,{"host":"a"}])", {}},
      {R"({"rules":{"host":"a","plugin_id":"p","rule_id":"r"}})", {}},
      {R"({"other":[]})", {}},
      {R"("just a string")", {}},
      {"42", {}},
  };
  for (const auto& [text, expected] : cases) {
    auto entries = mivo::rule_entries_from_json(text);
    ASSERT_TRUE(entries) << text;
    EXPECT_EQ(*entries, expected) << text;
  }
}

TEST_F(RuleFilesTest, a_failed_load_keeps_the_earlier_list) {
  write_rule_file("a.json", R"([{"host":"keep.me","plugin_id":"p","rule_id":"r"}])");
  ASSERT_TRUE(core().load_rules_dir(rules_dir().string()));

  // The broken file sorts between two good ones. Neither an entry read before it nor the one in
  // c.json may change the list: a load takes effect completely or not at all.
  write_rule_file("b.json", "{broken");
  write_rule_file("c.json", R"([{"host":"new.one","plugin_id":"p","rule_id":"r"}])");
  auto failed = core().load_rules_dir(rules_dir().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, mivo::rule_entries_from_json("{broken").error());
  EXPECT_NE(failed.error().text.find("line 1"), std::string::npos) << failed.error();
  EXPECT_NE(core().rule_hit_json("https://keep.me/"), "{}");
  EXPECT_EQ(core().rule_hit_json("https://new.one/"), "{}");

  // With the broken file gone, the folder named folder.json is the one remaining cause of failure:
  // its name matches the suffix, but it cannot be read as a file.
  fs::remove(rules_dir() / "b.json");
  fs::create_directories(rules_dir() / "folder.json");
  auto unreadable = core().load_rules_dir(rules_dir().string());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "Is a directory (os error 21)");
  EXPECT_NE(core().rule_hit_json("https://keep.me/"), "{}");
}

TEST_F(RuleFilesTest, an_empty_or_missing_folder_empties_the_list) {
  write_rule_file("a.json", R"([{"host":"x.y","plugin_id":"p","rule_id":"r"}])");
  ASSERT_TRUE(core().load_rules_dir(rules_dir().string()));
  // A missing folder counts as a successful load of no files, unlike an unreadable file, so the
  // earlier rules are dropped.
  ASSERT_TRUE(core().load_rules_dir((sandbox().path() / "no-such-folder").string()));
  EXPECT_EQ(core().rule_hit_json("https://x.y/"), "{}");
  fs::create_directories(sandbox().path() / "empty");
  ASSERT_TRUE(core().load_rules_dir((sandbox().path() / "empty").string()));
}

TEST_F(RuleFilesTest, the_folder_text_is_itself_a_pattern) {
  write_rule_file("a.json", R"([{"host":"x.y","plugin_id":"p","rule_id":"r"}])");
  // The ? stands for one character, so "rul?s" finds the folder "rules". A folder whose real name
  // holds such characters is read as a pattern too.
  ASSERT_TRUE(core().load_rules_dir((sandbox().path() / "rul?s").string()));
  EXPECT_NE(core().rule_hit_json("https://x.y/"), "{}");
}

TEST(RuleHit, the_host_then_each_parent_domain_is_matched_exactly) {
  // The rule for x.y stands before the one for v.x.y, yet v.x.y must win for its own host:
  // closeness to the host counts before the order of the list.
  const std::vector<RuleEntry> rules = {
      {"x.y", "short", "r1", std::nullopt},    {"v.x.y", "long", "r2", std::nullopt},
      {"*.w.z", "wild", "r3", std::nullopt},   {"Caps.z", "caps", "r4", std::nullopt},
      {"127.0.0.1", "ip", "r5", std::nullopt},
  };
  // For a.b.v.x.y the lookup tries that host, then b.v.x.y, then v.x.y, where it hits. The URL's
  // host is compared in lower case but the rule's is taken as written, so X.Y finds x.y while
  // Caps.z misses caps.z. "*.w.z" is plain text, not a wildcard, and URLs without a host match
  // nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://v.x.y/a", "long"},   {"https://c.x.y/a", "short"},
      {"http://X.Y:8080/", "short"}, {"https://a.b.v.x.y/", "long"},
      {"https://x.y.evil/", ""},     {"https://q.w.z/", ""},
      {"https://caps.z/", ""},       {"http://127.0.0.1:9/p", "ip"},
      {"mailto:someone@x.y", ""},    {"not a url", ""},
      {"file:///x.y", ""},
  };
  for (const auto& [url, plugin] : cases) {
    const std::string answer = mivo::rule_hit_json(rules, url);
    if (plugin.empty()) {
      EXPECT_EQ(answer, "{}") << url;
    } else {
      EXPECT_NE(answer.find("\"plugin_id\":\"" + plugin + "\""), std::string::npos) << url << " -> " << answer;
    }
  }
}

}  // namespace
}  // namespace core_test
