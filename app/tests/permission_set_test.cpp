/*
 * Checks the application's permission set against the list it is built from and against the
 * command table of the mivo plugin. Command names have the form plugin:<plugin>|<command>, and the
 * tests cut them at fixed offsets after checking the prefix. A call is judged by command, window
 * label and whether the page is local; opener addresses are judged by a separate scope. The glob
 * matcher is tested by itself first.
 */
#include "mivo_shell/permission_set.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_plugin/plugin.hpp"
#include "permissions.hpp"

namespace {
using mivo_shell::glob_match;

// A pattern must cover the whole text, so "main" does not match "main2". A star may stand for
// nothing, a question mark needs exactly one character, and a dot is an ordinary character: "*.*"
// fails on "file".
TEST(GlobMatch, stars_and_marks_match_as_globs) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything", true},
      {"https://*", "https://a.b/c", true},
      {"https://*", "http://a", false},
      {"mailto:*", "mailto:x@y.z", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"*tray", "main-tray", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"**", "x", true},
      {"*.*", "file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(PermissionSet, the_main_window_has_166_grants_by_plugin) {
  std::map<std::string, int> per_plugin;
  for (const auto& name : mivo_app::granted_commands()) {
    // The prefix is asserted first because the cut below relies on its 7 characters.
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    // In "plugin:window|title" the bar is at index 13, so 13 - 7 = 6 characters from index 7 give
    // "window".
    per_plugin[name.substr(7, name.find('|') - 7)]++;
  }
  // These counts add up to 166. Granting or removing a command means changing its plugin's count
  // here as well as the total.
  const std::map<std::string, int> expected = {{"mivo", 50},   {"app", 7},     {"event", 4},     {"image", 5},
                                               {"menu", 22},   {"path", 8},    {"resources", 1}, {"tray", 11},
                                               {"webview", 4}, {"window", 26}, {"dialog", 2},    {"notification", 16},
                                               {"opener", 3},  {"process", 2}, {"shell", 1},     {"updater", 4}};
  EXPECT_EQ(per_plugin, expected);
  // The built set must hold as many grants as the list has names, so none is lost on the way.
  EXPECT_EQ(mivo_app::permission_set().grant_count(), 166u);
}

TEST(PermissionSet, the_mivo_grants_are_the_command_tables_names_in_its_order) {
  std::vector<std::string> granted;
  // Keeps the mivo names and cuts the 12 characters of "plugin:mivo|", which leaves the bare
  // command name that the table uses.
  for (const auto& name : mivo_app::granted_commands())
    if (name.rfind("plugin:mivo|", 0) == 0) granted.push_back(name.substr(12));
  std::vector<std::string> table;
  for (const auto& command : mivo::plugin::Plugin::commands()) table.push_back(command.name);
  // Vectors are compared, so order and repeats count too: a command added to one side must be
  // added at the same place on the other.
  EXPECT_EQ(granted, table);
}

TEST(PermissionSet, calls_pass_only_when_granted_to_the_window_from_a_local_page) {
  const mivo_shell::PermissionSet set = mivo_app::permission_set();
  // Three conditions must hold together: the exact command name is granted, the window is "main"
  // and the page is local. The refused rows mostly break one of them, as with init_core, which
  // passes from a local "main" but fails from "other" and from a remote page.
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:mivo|init_core", "main", true, true},
      {"plugin:mivo|set_task_ad_cut", "main", true, true},
      {"plugin:mivo|getTask", "main", true, false},  // case counts
      {"plugin:mivo|not_a_command", "main", true, false},
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:dialog|ask", "main", true, false},
      {"plugin:app|version", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:path|resolve_directory", "main", true, true},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:mivo|init_core", "other", true, false},  // another window
      {"plugin:mivo|init_core", "", true, false},
      {"plugin:mivo|init_core", "main", false, false},  // a remote page
      {"plugin:app|version", "main", false, false},
      {"", "main", true, false},
  };
  // All rows use the same set, so an answer must not depend on the calls before it.
  for (const auto& c : cases)
    EXPECT_EQ(set.allows(c.command, c.window, c.local), c.allowed) << c.command << " from " << c.window;
}

TEST(PermissionSet, every_command_of_the_mivo_plugin_passes_from_main) {
  const mivo_shell::PermissionSet set = mivo_app::permission_set();
  // Counts the mivo names seen, since the loop alone would also pass on a list without them.
  int mivo = 0;
  for (const auto& name : mivo_app::granted_commands()) {
    EXPECT_TRUE(set.allows(name, "main", true)) << name;
    if (name.rfind("plugin:mivo|", 0) == 0) ++mivo;
  }
  EXPECT_EQ(mivo, 50);
}

TEST(PermissionSet, the_opener_scope_admits_web_mail_and_phone_addresses_only) {
  const mivo_shell::PermissionSet set = mivo_app::permission_set();
  // The scheme decides: http, https, mailto and tel pass, even for a loopback address with a port.
  // An address without a scheme, such as the empty one, is refused.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/page", true}, {"http://127.0.0.1:8080/", true},
      {"mailto:team@example.com", true},  {"tel:+4912345", true},
      {"file:///etc/passwd", false},      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.opener_allows(c.url), c.allowed) << c.url;
}

}  // namespace
