#include "mivo/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace mivo {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Each group of up to three bytes gives one symbol more than it has bytes.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t have = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 3; ++k) n = n << 8 | (k < have ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k <= have; ++k) out += alphabet[n >> (18 - 6 * k) & 63];
    if (pad) out.append(3 - have, '=');
  }
  return out;
}

// "Invalid symbol {byte}, offset {index}." and the same for the "last symbol".
std::string invalid_symbol(std::string_view text, std::size_t index, std::string_view which = "symbol") {
  return fmt::format("Invalid {} {}, offset {}.", which, static_cast<unsigned>(static_cast<unsigned char>(text[index])),
                     index);
}

// Decodes `text` with `table`; when `padded`, the input must be a multiple
// of four symbols with "=" filling the last group exactly.
Result<std::string> decode(std::string_view text, const DecodeTable& table, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) {
      // A stray symbol anywhere comes before the length in the report.
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=' && table[static_cast<unsigned char>(text[i])] < 0) return fail(invalid_symbol(text, i));
      }
      return fail(fmt::format("Invalid input length: {}", text.size()));
    }
    for (int pad = 0; pad < 2 && data_len > 0 && text[data_len - 1] == '='; ++pad) --data_len;
  }
  for (std::size_t i = 0; i < data_len; ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) {
      if (padded && text[i] == '=') return fail("Invalid padding");
      return fail(invalid_symbol(text, i));
    }
  }
  if (padded && data_len < text.size() && data_len % 4 < 2) {
    // "====" or "x===": padding where data must stand.
    return fail("Invalid padding");
  }
  if (data_len % 4 == 1) return fail(fmt::format("Invalid input length: {}", text.size()));

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = acc << 6 | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // The bits left over in the last symbol must be zero, so each byte string
  // has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(invalid_symbol(text, data_len - 1, "last symbol"));
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

Result<std::string> base64_decode(std::string_view text) { return decode(text, kStandardTable, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafeTable, false); }

}  // namespace mivo
