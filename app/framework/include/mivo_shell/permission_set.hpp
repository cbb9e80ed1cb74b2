// Which page may call which command. Built once with the application
// context and consulted on every call, before any command body runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mivo_shell {

// True when `text` matches the glob `pattern`: "*" stands for any run of
// characters, "?" for one; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

class PermissionSet {
 public:
  // Grants the command `command` ("plugin:{plugin}|{command}") to the windows
  // whose label matches `window_pattern`, for pages of the application's own
  // scheme only.
  void grant(std::string command, std::string window_pattern);

  // Whether a call of `command` from a page in the window `window_label` may
  // run; `local_page` says whether that page is one of the application's own.
  bool allows(std::string_view command, std::string_view window_label, bool local_page) const;

  // Adds an address pattern (a glob such as "https://*") to the scope of the
  // opener service.
  void allow_opener_url(std::string pattern);

  // Whether the opener service may open `url`.
  bool opener_allows(std::string_view url) const;

  std::size_t grant_count() const { return grants_.size(); }

 private:
  struct Grant {
    std::string command;
    std::string window_pattern;
  };
  std::vector<Grant> grants_;
  std::vector<std::string> opener_urls_;
};

}  // namespace mivo_shell
