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

}  // namespace mivo
