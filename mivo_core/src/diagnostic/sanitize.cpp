/*
 * Reduces URLs, prose and headers to what a diagnostic record keeps: scheme, host and path of a
 * URL, name and value length of a header. Text is scanned for "://", and what surrounds it goes
 * through sanitize_url, so a URL in prose and one on its own follow the same rule. Bad input
 * yields a fallback value, not an error.
 */
#include "mivo/diagnostic.hpp"

#include <fmt/format.h>

#include "mivo/json_writer.hpp"
#include "mivo/url.hpp"

namespace mivo {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Where a URL written inside prose stops.
bool ends_url(char c) {
  // Where char is signed, a UTF-8 byte above 0x7f would be negative, pass the 0x20 test and cut
  // the URL short.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Punctuation that more likely closes the sentence than belongs to the URL.
bool is_trailing_punctuation(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == ']' || c == '}';
}

}  // namespace

std::string sanitize_url(std::string_view url) {
  auto parsed = Url::parse(url);
  // Text that does not parse is kept up to its first '?', or whole when it has none.
  if (!parsed) return std::string(url.substr(0, url.find('?')));
  std::string_view host = parsed->hostname();
  if (!parsed->has_host() || host.empty()) host = "unknown";
  return fmt::format("{}://{}{}", parsed->scheme(), host, parsed->pathname());
}

std::string extract_platform(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return "unknown";
  return std::string(parsed->hostname());
}

std::string sanitize_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text[0, copied) is already in `out`
  std::size_t search = 0;
  for (std::size_t sep; (sep = text.find("://", search)) != std::string_view::npos;) {
    search = sep + 3;
    std::size_t start = sep;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < sep && !is_ascii_alpha(text[start])) ++start;  // a scheme starts with a letter
    if (start == sep) continue;
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    std::size_t url_end = end;
    while (url_end > sep + 3 && is_trailing_punctuation(text[url_end - 1])) --url_end;
    out.append(text.substr(copied, start - copied));
    out.append(sanitize_url(text.substr(start, url_end - start)));
    copied = url_end;
    // Skips a second "://" inside the same URL, such as one in its query.
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string sanitize_headers_json(const nlohmann::json& headers) {
  // A non-object gives an empty string, not "{}".
  if (!headers.is_object()) return {};
  // nlohmann keeps object members in a std::map: byte order of the names.
  nlohmann::json lengths = nlohmann::json::object();
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const nlohmann::json& value = it.value();
    // The string "abc" counts 3, without quotes; true counts 4, as JSON text.
    const std::size_t length =
        value.is_string() ? value.get_ref<const std::string&>().size() : json::write(value).size();
    lengths[it.key()] = fmt::format("[len:{}]", length);
  }
  return json::write(lengths);
}

}  // namespace mivo
