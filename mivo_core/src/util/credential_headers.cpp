/*
 * Folds header names to a comparable key, which the credential test matches so that spacing, case
 * and a leading colon do not hide a name, while the two validity checks judge the raw text
 * untrimmed.
 */
#include "mivo/credential_headers.hpp"

#include <algorithm>

#include "mivo/text.hpp"

namespace mivo {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string header_name_key(std::string_view name) {
  while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
  // One colon goes, then the blanks behind it: " : Cookie" becomes "cookie".
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
  return to_lower_ascii(name);
}

bool is_credential_header(std::string_view name) {
  const std::string key = header_name_key(name);
  return key == "cookie" || key == "authorization" || key == "proxy-authorization" || key.ends_with("-token") ||
         key.ends_with("-key");
}

bool is_valid_header_name(std::string_view name) { return !name.empty() && std::ranges::all_of(name, is_token_char); }

bool is_valid_header_value(std::string_view value) {
  // CR and LF fail here, so a value cannot start a new header line; bytes from 0x80 up pass.
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace mivo
