#include "mivo/content_disposition.hpp"

#include <vector>

#include "mivo/file_names.hpp"
#include "mivo/text.hpp"

namespace mivo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

struct Parameter {
  std::string name;   // lower case
  std::string value;  // a quoted string without its quotes and escapes
};

struct Parsed {
  std::string type;
  std::vector<Parameter> parameters;
};

// The type and the "name=value" pieces of the value, split at each ";"
// outside a quoted string. Pieces without "=" after the first are dropped;
// so is whatever follows a quoted string before the next ";".
Parsed parse(std::string_view v) {
  Parsed out;
  std::size_t i = 0;
  for (bool first = true;; first = false) {
    const std::size_t start = i;
    while (i < v.size() && v[i] != ';' && v[i] != '=') ++i;
    std::string name = to_lower_ascii(trimmed(v.substr(start, i - start)));
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && is_blank(v[i])) ++i;
      std::string value;
      if (i < v.size() && v[i] == '"') {
        for (++i; i < v.size() && v[i] != '"'; ++i) {
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value += v[i];
        }
        while (i < v.size() && v[i] != ';') ++i;
      } else {
        const std::size_t from = i;
        while (i < v.size() && v[i] != ';') ++i;
        value = std::string(trimmed(v.substr(from, i - from)));
      }
      if (!name.empty()) out.parameters.push_back({std::move(name), std::move(value)});
    } else if (first) {
      out.type = std::move(name);
    }
    if (i >= v.size()) break;
    ++i;  // the ";"
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An RFC 8187 ext-value ("UTF-8'en'na%C3%AFve.txt") as UTF-8; none for
// another charset, a broken escape or bytes that are not of the charset.
std::optional<std::string> ext_value(std::string_view v) {
  const std::size_t charset_end = v.find('\'');
  if (charset_end == std::string_view::npos) return std::nullopt;
  const std::size_t language_end = v.find('\'', charset_end + 1);
  if (language_end == std::string_view::npos) return std::nullopt;
  const std::string charset = to_lower_ascii(trimmed(v.substr(0, charset_end)));
  const std::string_view chars = v.substr(language_end + 1);
  std::string bytes;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] != '%') {
      bytes += chars[i];
      continue;
    }
    if (i + 2 >= chars.size()) return std::nullopt;
    const int high = hex_digit(chars[i + 1]);
    const int low = hex_digit(chars[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (charset == "utf-8") {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  if (charset == "iso-8859-1") {
    std::string out;
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
  }
  return std::nullopt;
}

// The last piece of a path, through the name rule; none when nothing is left.
std::optional<std::string> plain_name(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string safe = sanitize_filename(name);
  if (safe.empty()) return std::nullopt;
  return safe;
}

const std::string* first_value(const Parsed& parsed, std::string_view name) {
  for (const Parameter& p : parsed.parameters)
    if (p.name == name) return &p.value;
  return nullptr;
}

}  // namespace

std::string disposition_type(std::string_view value) { return parse(value).type; }

std::optional<std::string> disposition_file_name(std::string_view value) {
  const Parsed parsed = parse(value);
  if (const std::string* encoded = first_value(parsed, "filename*")) {
    if (auto text = ext_value(*encoded)) {
      if (auto name = plain_name(*text)) return name;
    }
  }
  if (const std::string* plain = first_value(parsed, "filename")) return plain_name(*plain);
  return std::nullopt;
}

}  // namespace mivo
