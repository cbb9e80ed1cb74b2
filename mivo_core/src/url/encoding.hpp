// Byte-level helpers of the URL parser: percent-encode sets and percent
// decoding. Every non-ASCII byte is in every encode set, so encoding a
// UTF-8 text byte by byte equals encoding it per code point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::url_internal {

enum class EncodeSet : std::uint8_t {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form,
};

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `c`, or "%XX" (upper-case hex) when it is in `set`.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set);

// Replaces every "%XX" (valid hex pair) by its byte; other "%" stay as they are.
std::string percent_decode(std::string_view text);

inline bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(unsigned char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
inline bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hex_value(unsigned char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace mivo::url_internal
