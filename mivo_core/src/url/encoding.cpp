/*
 * Percent-encodes bytes according to a chosen encode set, and decodes them again. A table computed
 * at compile time holds one mask per byte value; a lookup tests the bit of the requested set, and
 * both encoders rest on that lookup. Decoding does not use the table, only the hex helpers of the
 * header.
 */
#include "encoding.hpp"

#include <array>
#include <string_view>

namespace mivo::url_internal {
namespace {

// The eight sets fill the eight bits of a mask; the bit of a ninth would be cut off by the cast
// and never match.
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
  const std::uint8_t from_query = bit(EncodeSet::query) | bit(EncodeSet::special_query) | bit(EncodeSet::path) |
                                  bit(EncodeSet::userinfo) | bit(EncodeSet::component) | bit(EncodeSet::form);
  const std::uint8_t from_path =
      bit(EncodeSet::path) | bit(EncodeSet::userinfo) | bit(EncodeSet::component) | bit(EncodeSet::form);
  const std::uint8_t from_userinfo = bit(EncodeSet::userinfo) | bit(EncodeSet::component) | bit(EncodeSet::form);
  const std::uint8_t from_component = bit(EncodeSet::component) | bit(EncodeSet::form);
  add(" \"<>`", bit(EncodeSet::fragment));
  add(" \"#<>", from_query);
  // The quote is the one difference between special_query and query.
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
  // "%" is only in the component and form sets, so "%20" passes unchanged under path but becomes
  // "%2520" under component.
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
    if (c == '%' && i + 2 < text.size() && is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      // Steps over both digits, so the result is not decoded a second time: "%2541" gives "%41".
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace mivo::url_internal
