#include "mivo/file_names.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mivo/text.hpp"

namespace mivo {

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The longest prefix of well-formed UTF-8 `text` within `max` bytes that
// ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Where the extension of `name` begins (its dot), or npos.
std::size_t extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > kNamePieceBytes || !std::ranges::all_of(ext, is_ascii_alnum)) {
    return std::string_view::npos;
  }
  return dot;
}

// Where a trailing " (n)" of `stem` begins, or npos.
std::size_t counter_start(std::string_view stem) {
  if (stem.size() < 4 || stem.back() != ')') return std::string_view::npos;
  std::size_t i = stem.size() - 1;
  while (i > 0 && is_digit(stem[i - 1])) --i;
  const std::size_t digits = stem.size() - 1 - i;
  if (digits == 0 || digits > 20 || i < 2 || stem[i - 1] != '(' || stem[i - 2] != ' ') return std::string_view::npos;
  return i - 2;
}

bool only_dots(std::string_view name) { return name.find_first_not_of('.') == std::string_view::npos; }

// `stem` shortened so that `tail` still fits behind it in `max` bytes.
std::string stem_with_tail(std::string_view stem, std::string_view tail, std::size_t max) {
  const std::size_t room = max > tail.size() ? max - tail.size() : 0;
  std::string out(trim_unicode(cut_at_boundary(stem, room)));
  out.append(tail);
  return out;
}

}  // namespace

std::string fit_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::size_t kept_from = name.size();
  if (std::size_t ext = extension_start(name); ext != std::string_view::npos) kept_from = ext;
  if (std::size_t counter = counter_start(name.substr(0, kept_from)); counter != std::string_view::npos) {
    kept_from = counter;
  }
  // A tail that leaves no room for the stem is cut like the rest.
  if (name.size() - kept_from >= max_bytes) kept_from = name.size();
  return stem_with_tail(name.substr(0, kept_from), name.substr(kept_from), max_bytes);
}

std::string numbered_name(std::string_view stem, unsigned long long n, std::string_view extension,
                          std::size_t max_bytes) {
  return stem_with_tail(stem, fmt::format(" ({}){}", n, extension), max_bytes);
}

std::string safe_name(std::string_view text, std::string_view fallback, std::size_t max_bytes) {
  const std::string utf8 = utf8_lossy(text);
  std::string clean;
  clean.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7F) continue;
    // U+0080-U+009F, the C1 controls: 0xC2 0x80-0x9F in well-formed UTF-8.
    if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    clean += (b == '/' || b == '\\') ? '_' : static_cast<char>(b);
  }
  std::string name = fit_name(trim_unicode(clean), max_bytes);
  if (name.empty() || only_dots(name)) return std::string(fallback);
  return name;
}

std::string sanitize_filename(std::string_view text, std::size_t max_bytes) {
  std::string out(text);
  for (char& c : out) {
    if (std::string_view(R"("*/:<>?\|)").find(c) != std::string_view::npos) c = '_';
  }
  return safe_name(out, "", max_bytes);
}

}  // namespace mivo
