#include "mivo/credential_headers.hpp"

#include "mivo/text.hpp"

namespace mivo {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string header_name_key(std::string_view name) {
  while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
  return to_lower_ascii(name);
}

bool is_credential_header(std::string_view name) {
  const std::string key = header_name_key(name);
  return key == "cookie" || key == "authorization" || key == "proxy-authorization" || key.ends_with("-token") ||
         key.ends_with("-key");
}

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace mivo
