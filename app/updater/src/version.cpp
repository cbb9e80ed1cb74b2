/*
 * Turns version text into a Version and orders two of them. Parsing peels the text from the
 * outside in: a leading "v", then the part after the first "+", then the part after the first "-",
 * until exactly three numbers must remain. The comparison leans on what the parser refused:
 * numeric pre-release identifiers are ordered as text, which is right only without leading zeros.
 * A Version filled in by hand has to keep that rule.
 */
#include "version.hpp"

#include <charconv>

#include "mivo/text.hpp"

namespace mivo_shell::updater {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// A numeric part: digits without a leading zero, fitting 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // Digits alone do not bound the value: 99999999999999999999 exceeds 64 bits, so from_chars
  // reports an error and the version is refused instead of wrapping.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

mivo::Result<Version> parse_version(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return mivo::fail("invalid version `" + std::string(text) + "`: " + std::string(why));
  };
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // The build part is cut first because it may contain "-": in "1.0.0+a-b" the dash must not start
  // a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : mivo::split(rest.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return bad("bad build metadata");
    rest = rest.substr(0, plus);
  }
  Version v;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : mivo::split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return bad("bad pre-release identifier");
      // "01" is refused, but "0" and "0a" pass.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad("leading zero in pre-release");
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto parts = mivo::split(rest, '.');
  if (parts.size() != 3) return bad("expected MAJOR.MINOR.PATCH");
  if (!read_number(parts[0], v.major) || !read_number(parts[1], v.minor) || !read_number(parts[2], v.patch))
    return bad("each of MAJOR.MINOR.PATCH must be a number without leading zeros");
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release is newer than any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Lengths first: no leading zeros, so the longer number is larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // At equal length, text order is numeric order: "11" before "12".
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are equal, so the longer list is newer: "alpha" before "alpha.1".
  return cmp(a.pre_release.size(), b.pre_release.size());
}

}  // namespace mivo_shell::updater
