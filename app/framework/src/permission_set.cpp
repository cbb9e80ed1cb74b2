/*
 * Answers whether a window's page may call a command and whether a URL may be opened. Both start
 * from refusal: with no matching entry the answer is no, so empty lists allow nothing.
 */
#include "mivo_shell/permission_set.hpp"

namespace mivo_shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear for the patterns used
  // here and never recursive on hostile input.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it: for
      // "a*c" on "abbc", mark goes from 1 to 2 to 3, where "c" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The pattern must cover the whole text, not just its start.
  return p == pattern.size();
}

void PermissionSet::grant(std::string command, std::string window_pattern) {
  grants_.push_back({std::move(command), std::move(window_pattern)});
}

bool PermissionSet::allows(std::string_view command, std::string_view window_label, bool local_page) const {
  if (!local_page) return false;
  // Commands are compared exactly; only window labels may use wildcards.
  for (const auto& g : grants_)
    if (g.command == command && glob_match(g.window_pattern, window_label)) return true;
  return false;
}

void PermissionSet::allow_opener_url(std::string pattern) { opener_urls_.push_back(std::move(pattern)); }

bool PermissionSet::opener_allows(std::string_view url) const {
  for (const auto& pattern : opener_urls_)
    if (glob_match(pattern, url)) return true;
  return false;
}

}  // namespace mivo_shell
