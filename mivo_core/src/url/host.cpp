/*
 * Checks the host of a URL and turns it into its canonical text. parse_host chooses the route: a
 * leading bracket means IPv6, an opaque host is only checked and encoded, and the rest is
 * percent-decoded and mapped to ASCII before it is taken as a domain or an IPv4 address. Addresses
 * are parsed to numbers and written out again, so different spellings of one address give the same
 * text. Failure at any step comes back as an empty optional.
 */
#include "host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "encoding.hpp"
#include "idna.hpp"
#include "mivo/text.hpp"

namespace mivo::url_internal {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);  // the NUL counts
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One dotted part of an IPv4 address in decimal, octal ("0" prefix) or hex
// ("0x"); values above 2^32 are clamped since they fail anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] | 0x20) == 'x') {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left here and counts as 0, while "08" fails below because 8 is no
  // octal digit.
  std::uint64_t value = 0;
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c))
      digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_ascii_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return std::nullopt;
    value = value * radix + digit;
    // Keeps long input from overflowing: 2^33 times 16 still fits in 64 bits, and the clamped
    // value stays too large for the range check in parse_ipv4.
    if (value > (1ull << 33)) value = 1ull << 33;
  }
  return value;
}

// Decides whether parse_host must read the domain as IPv4. One trailing dot is ignored. "a.09"
// counts as ending in a number although 09 is not valid octal, so it is rejected as an address
// instead of passing as a name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  const auto digit = [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); };
  return (!last.empty() && std::ranges::all_of(last, digit)) || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  const std::size_t count = parts.size();
  if (std::any_of(numbers.begin(), numbers.begin() + count - 1, [](std::uint64_t n) { return n > 255; }))
    return std::nullopt;
  const std::uint64_t last = numbers[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // Index of the first piece after "::". The piece skipped there stays zero, so "::" stands for at
  // least one; in "1::2" the 1 is piece 0, compress is 2, and the 2 is moved from there to piece
  // 7.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex and must be read again as decimal. The IPv4 tail fills two
      // pieces, so at most six may come before it.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          // -1 means no digit has been read yet. A 0 followed by another digit is refused, so "0"
          // passes and "01" fails.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: 192.168 gives 192 * 256 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused, as in "1:". In "1::" the second colon is still there
      // and is handled at the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces after "::" move to the end, the zeros between take their place.
  if (compress)
    std::rotate(address.begin() + *compress, address.begin() + piece, address.end());
  else if (piece != 8)
    return std::nullopt;
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins; best_len starts at 1, so a lone zero is
    // written out.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After another piece one colon is already written, so one more completes the "::"; the
      // pieces 1,0,0,0,0,0,0,2 give "[1::2]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Neither decodes nor lower-cases the text; "%" is not forbidden here and passes as it stands.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (std::ranges::any_of(input, [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  std::string out;
  append_encoded(out, input, EncodeSet::c0_control);
  return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string decoded = percent_decode(input);
  // Invalid UTF-8 would decode to U+FFFD, which no domain may contain.
  if (!is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  // Checked after decoding and mapping, so a "/" written as "%2F" is refused as well.
  if (std::ranges::any_of(*ascii, [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace mivo::url_internal
