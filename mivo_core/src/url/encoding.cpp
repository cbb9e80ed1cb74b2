#include "encoding.hpp"

#include <array>
#include <string_view>

namespace mivo::url_internal {
namespace {

constexpr std::uint8_t bit(EncodeSet set) { return static_cast<std::uint8_t>(1u << static_cast<int>(set)); }

// One bit per encode set for every byte value.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  auto add = [&](std::string_view chars, std::uint8_t mask) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= mask;
  };
  const std::uint8_t all = 0xFF;
  for (int c = 0; c < 0x20; ++c) table[c] = all;
  for (int c = 0x7F; c < 0x100; ++c) table[c] = all;
  // Each set below also holds the characters of the sets it is built on.
  const std::uint8_t from_query = bit(EncodeSet::query) | bit(EncodeSet::special_query) |
                                  bit(EncodeSet::path) | bit(EncodeSet::userinfo) |
                                  bit(EncodeSet::component) | bit(EncodeSet::form);
  const std::uint8_t from_path = bit(EncodeSet::path) | bit(EncodeSet::userinfo) |
                                 bit(EncodeSet::component) | bit(EncodeSet::form);
  const std::uint8_t from_userinfo = bit(EncodeSet::userinfo) | bit(EncodeSet::component) | bit(EncodeSet::form);
  const std::uint8_t from_component = bit(EncodeSet::component) | bit(EncodeSet::form);
  add(" \"<>`", bit(EncodeSet::fragment));
  add(" \"#<>", from_query);
  add("'", bit(EncodeSet::special_query) | bit(EncodeSet::form));
  add("?^`{}", from_path);
  add("/:;=@[\\]|", from_userinfo);
  add("$%&+,", from_component);
  add("!'()~", bit(EncodeSet::form));
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) { return (kTable[c] & bit(set)) != 0; }

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// Scans the UTF-8 sequence at `pos`. Returns its length when valid; when
// invalid, returns 0 and sets `skip` to the bytes one U+FFFD replaces (the
// longest prefix that could still have become a valid sequence).
std::size_t scan_sequence(std::string_view text, std::size_t pos, std::size_t& skip) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  skip = 1;
  if (b0 < 0x80) return 1;
  std::size_t want = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    want = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    want = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    want = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  std::size_t len = 1;
  while (len < want && pos + len < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos + len]);
    if (len == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    ++len;
  }
  if (len == want) return len;
  skip = len;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t skip = 0;
    const std::size_t len = scan_sequence(text, i, skip);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t skip = 0;
    const std::size_t len = scan_sequence(text, i, skip);
    if (len != 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len && pos + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  pos += len;
  return cp;
}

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

}  // namespace mivo::url_internal
