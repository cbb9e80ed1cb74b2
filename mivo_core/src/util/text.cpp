/*
 * Text helpers for bytes that may not be valid UTF-8, plus error and status texts. The UTF-8
 * readers share decode_at: they step through the input by the length it returns, which is at least
 * 1 even for bad bytes, so their loops always advance. What differs is how each treats an invalid
 * sequence: replaced, escaped, refused, or taken as the end of the trimming.
 */
#include "mivo/text.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace mivo {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string http_status_text(int code) {
  std::string_view reason = canonical_reason(code);
  return fmt::format("http status {} {}", code, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

namespace {

struct Decoded {
  char32_t cp;
  std::size_t length;  // bytes consumed; for an ill-formed sequence, its maximal subpart
  bool valid;
};

// Decodes one code point at `pos` (pos < s.size()) by the well-formed
// byte sequences of the Unicode standard; on failure `length` is the
// length of the maximal subpart (at least 1).
Decoded decode_at(std::string_view s, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  // need is the number of continuation bytes, and lo and hi bound the next one. The payload
  // gathers six bits per byte: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrowed bounds refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // values above 0x10FFFF (after F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and anything from F5 up cannot start a sequence.
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {0xFFFD, i, false};
    auto b = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is not consumed, since it may start the next character: E2 82 41 fails
    // with length 2, and 41 is then read as 'A'.
    if (b < lo || b > hi) return {0xFFFD, i, false};
    // Only the second byte has special bounds; later ones take the full 80 to BF range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

// The code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) {
  constexpr char32_t kSingles[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                   0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (cp >= 0x2000 && cp <= 0x200A) || std::ranges::find(kSingles, cp) != std::end(kSingles);
}

// What log_escaped writes for these characters.
constexpr std::pair<char32_t, std::string_view> kEscapes[] = {
    {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    // One U+FFFD stands for each maximal subpart, not each byte, so the output can grow past the
    // reserved size.
    out.append(d.valid ? bytes.substr(pos, d.length) : "\xEF\xBF\xBD");
    pos += d.length;
  }
  return out;
}

std::string log_escaped(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    const std::string_view piece = bytes.substr(pos, d.length);
    pos += d.length;
    // An ill-formed sequence decodes to U+FFFD, which is not in the table, so it falls through to
    // the hex branch. The backslash is in the table so that a literal \x41 in the input stays
    // distinct from an escape written here.
    const auto escape = std::ranges::find(kEscapes, d.cp, &std::pair<char32_t, std::string_view>::first);
    if (escape != std::end(kEscapes)) {
      out += escape->second;
    } else if (!d.valid || d.cp < 0x20 || (d.cp >= 0x7F && d.cp < 0xA0)) {
      // Ill-formed bytes and control characters (C0, DEL, and C1 such as
      // CSI U+009B), byte by byte.
      for (const char c : piece) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out.append(piece);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

// Expects a Unicode scalar value, as surrogates and too large values are not checked. U+00E9, for
// example, gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns a view into `text`, so the caller must keep the underlying bytes alive. Text that is all
// white space gives an empty view.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (!d.valid || !is_unicode_white_space(d.cp)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last code point starts at most 3 continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    Decoded d = decode_at(text, start);
    // The decoded character must end exactly at `end`. For a space followed by a stray 80, the
    // step back lands on the space, whose length 1 falls short, so both bytes are kept.
    if (!d.valid || start + d.length != end || !is_unicode_white_space(d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1) {
    pieces.push_back(text.substr(start, at - start));
  }
  // The rest after the last separator is always added, even when empty: "a,,b" gives "a", "", "b",
  // and an empty text gives one empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower_ascii);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Bytes outside A to Z compare as they are, so accented letters that differ in case are unequal.
  return std::ranges::equal(a, b, {}, lower_ascii, lower_ascii);
}

}  // namespace mivo
