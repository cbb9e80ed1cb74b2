/*
 * Converts one label between code points and Punycode, in both directions with the same running
 * state: a current code point, a position or delta, and a bias that sets how many digits the next
 * number takes. Both sides must call adapt and threshold with matching values after each code
 * point, or the rest of the label decodes differently. Overflow of the 32-bit arithmetic ends in
 * none.
 */
#include "punycode.hpp"

#include <cstdint>
#include <limits>

namespace mivo::url_internal {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTmin = 1;
constexpr std::uint32_t kTmax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
// Decoding inserts into the middle of the output; labels longer than this
// are refused instead of taking quadratic time.
constexpr std::size_t kMaxInput = 4096;

// `points` counts the code point just handled, so it is at least 1 and the division is defined.
// The first delta is damped much more strongly than later ones.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

int digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view text) {
  if (text.size() > kMaxInput) return std::nullopt;
  std::u32string out;
  const std::size_t delim = text.rfind('-');
  std::size_t in = 0;
  // The last "-" ends the literal ASCII part. One at index 0 is not taken as a delimiter and then
  // fails as a digit.
  if (delim != std::string_view::npos && delim > 0) {
    for (std::size_t k = 0; k < delim; ++k) {
      if (static_cast<unsigned char>(text[k]) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(text[k]);
    }
    in = delim + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (in < text.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= text.size()) return std::nullopt;
      const int digit = digit_value(text[in++]);
      if (digit < 0) return std::nullopt;
      const auto d = static_cast<std::uint32_t>(digit);
      // Tests before multiplying, so that i + d * w cannot wrap.
      if (d > (kMax - i) / w) return std::nullopt;
      i += d * w;
      const std::uint32_t t = threshold(k, bias);
      if (d < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, len, old_i == 0);
    if (i / len > kMax - n) return std::nullopt;
    // `i` counts insertion places across successive code points. For "mnchen-3ya" it is 869 with
    // len 7: 869 / 7 = 124 moves n from 128 to 252 (ü), and the remainder 1 gives "münchen".
    n += i / len;
    i %= len;
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> punycode_encode(std::u32string_view code_points) {
  std::string out;
  std::uint32_t basic = 0;
  for (char32_t c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++basic;
    }
  }
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < code_points.size()) {
    std::uint32_t m = kMax;
    for (char32_t c : code_points) {
      if (c >= n && c < m) m = c;
    }
    // Skipping from n to the smallest remaining code point m passes handled + 1 places per value.
    // For "münchen" that is 124 * 7 = 868, and the "m" before the ü adds one more: 869.
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : code_points) {
      // Reaching zero after the increment means that delta wrapped.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = threshold(k, bias);
          if (q < t) break;
          out += digit_char(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit_char(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace mivo::url_internal
