#include "idna.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "encoding.hpp"
#include "punycode.hpp"
#include "mivo/text.hpp"

namespace mivo::url_internal {
namespace {

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii(std::u32string_view s) {
  return std::ranges::all_of(s, [](char32_t c) { return c < 0x80; });
}

// Lower-case letters, digits and hyphen: the only ASCII a mapped label may
// hold beside non-ASCII code points.
bool is_ldh(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'-'; }

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

struct Lookup {
  int rc = IDN2_OK;
  std::string ascii;
};

// One label (or a piece of one) through libidn2's UTS #46 mapping and checks.
Lookup idn2_label(std::string_view label, int flags = IDN2_NONTRANSITIONAL) {
  // libidn2 reads a C string: an embedded NUL would silently cut the label.
  if (label.find('\0') != std::string_view::npos) return Lookup{IDN2_DISALLOWED, {}};
  const std::string input(label);
  std::uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &raw, flags);
  std::unique_ptr<std::uint8_t, decltype(&idn2_free)> owned(raw, &idn2_free);
  if (rc != IDN2_OK || raw == nullptr) return Lookup{rc, {}};
  return Lookup{rc, reinterpret_cast<const char*>(raw)};
}

bool is_hyphen_error(int rc) { return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND; }

bool is_length_error(int rc) {
  return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

// Code points of a mapped label as libidn2 returned it (ASCII or "xn--...").
std::optional<std::u32string> decoded_label(std::string_view ascii) {
  if (ascii.find('.') != std::string_view::npos) return std::nullopt;
  if (starts_with_ace_prefix(ascii)) return punycode_decode(ascii.substr(4));
  return std::u32string(ascii.begin(), ascii.end());
}

// How far a text may still be split when libidn2 refuses it as a whole.
enum class Split { at_hyphens, before_ascii, none };

std::optional<std::u32string> map_text(std::string_view text, Split split);

// libidn2 rejects hyphens at the start, end and positions 3-4 of a label,
// and labels longer than DNS allows; browsers accept both. Such a text is
// mapped in parts that libidn2 takes: between hyphens ("-" maps to itself
// and combines with nothing), or before ASCII characters (a code point never
// combines with a following ASCII one).
std::optional<std::u32string> map_in_parts(std::string_view text, int rc, Split split) {
  std::vector<std::string_view> parts;
  bool hyphens = false;
  Split next = Split::none;
  if (is_hyphen_error(rc) && split == Split::at_hyphens && text.find('-') != std::string_view::npos) {
    parts = mivo::split(text, '-');
    hyphens = true;
    next = Split::before_ascii;
  } else if (is_length_error(rc) && split != Split::none) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        parts.push_back(text.substr(start, i - start));
        start = i;
      }
    }
    parts.push_back(text.substr(start));
    if (parts.size() < 2) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::u32string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && hyphens) out += U'-';
    if (parts[i].empty()) continue;
    auto mapped = map_text(parts[i], next);
    if (!mapped) return std::nullopt;
    // The parts are mapped one by one, but the label as a whole must not
    // hold ASCII that the whole-label check refuses (",", "_", or the "*"
    // that U+FE61 maps to).
    for (char32_t c : *mapped) {
      if (c < 0x80 && !is_ldh(c)) return std::nullopt;
    }
    out += *mapped;
  }
  return out;
}

// Deviation characters map differently under transitional processing.
bool has_deviation(std::string_view text) {
  return text.find("\xC3\x9F") != std::string_view::npos ||      // sharp s
         text.find("\xCF\x82") != std::string_view::npos ||      // final sigma
         text.find("\xE2\x80\x8C") != std::string_view::npos ||  // ZWNJ
         text.find("\xE2\x80\x8D") != std::string_view::npos;    // ZWJ
}

// libidn2 also applies IDNA2008's ban on symbols and punctuation (U+2603,
// emoji) that browsers accept. Its transitional mode checks only the
// UTS #46 status, so: map with it (same result when no deviation character
// is present), drop the code points that only the IDNA2008 check refuses,
// and check the rest with the full rules.
std::optional<std::u32string> map_with_symbols(std::string_view text, Split split) {
  if (has_deviation(text)) return std::nullopt;
  const Lookup transitional = idn2_label(text, IDN2_TRANSITIONAL);
  if (transitional.rc != IDN2_OK) return std::nullopt;
  auto mapped = decoded_label(transitional.ascii);
  if (!mapped) return std::nullopt;
  std::u32string rest;
  bool dropped = false;
  for (char32_t c : *mapped) {
    if (c >= 0x80 && idn2_label(to_utf8(std::u32string_view(&c, 1))).rc == IDN2_DISALLOWED) {
      dropped = true;
    } else {
      rest += c;
    }
  }
  if (!dropped) return std::nullopt;
  if (!rest.empty()) {
    const auto checked = map_text(to_utf8(rest), split);
    if (!checked || *checked != rest) return std::nullopt;
  }
  return mapped;
}

// Maps and checks a non-ACE label or a part of one; returns its code points.
std::optional<std::u32string> map_text(std::string_view text, Split split) {
  if (is_ascii(text)) {
    const std::string lower = to_lower_ascii(text);
    return std::u32string(lower.begin(), lower.end());
  }
  const Lookup result = idn2_label(text);
  if (result.rc == IDN2_OK) return decoded_label(result.ascii);
  if (result.rc == IDN2_DISALLOWED) return map_with_symbols(text, split);
  return map_in_parts(text, result.rc, split);
}

bool is_fixable_error(int rc) { return is_hyphen_error(rc) || is_length_error(rc) || rc == IDN2_DISALLOWED; }

std::optional<std::string> encode_mapped_label(const std::u32string& mapped) {
  // A label that reads "xn--..." once mapped is an A-label, which would have
  // to be checked as one; and Punycode holds no non-ASCII code point at all.
  if (mapped.starts_with(U"xn--")) return std::nullopt;
  if (is_ascii(mapped)) return std::string(mapped.begin(), mapped.end());
  auto encoded = punycode_encode(mapped);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// An "xn--" label that libidn2 refused for a rule browsers do not apply:
// valid when it decodes to a non-ASCII label that maps to itself.
std::optional<std::string> check_ace_label(std::string_view label) {
  std::string lower = to_lower_ascii(label);
  const auto decoded = punycode_decode(std::string_view(lower).substr(4));
  if (!decoded || decoded->empty()) return std::nullopt;
  const std::string utf8 = to_utf8(*decoded);
  if (is_ascii(*decoded) || starts_with_ace_prefix(utf8)) return std::nullopt;
  const auto mapped = map_text(utf8, Split::at_hyphens);
  if (!mapped || *mapped != *decoded) return std::nullopt;
  return lower;
}

std::optional<std::string> label_to_ascii(std::string_view label) {
  if (is_ascii(label) && !starts_with_ace_prefix(label)) return to_lower_ascii(label);
  const Lookup result = idn2_label(label);
  if (result.rc == IDN2_OK) return result.ascii;
  if (!is_fixable_error(result.rc)) return std::nullopt;
  if (is_ascii(label)) return check_ace_label(label);
  std::optional<std::u32string> mapped;
  if (result.rc == IDN2_DISALLOWED)
    mapped = map_with_symbols(label, Split::at_hyphens);
  else
    mapped = map_in_parts(label, result.rc, Split::at_hyphens);
  if (!mapped) return std::nullopt;
  return encode_mapped_label(*mapped);
}

// Length of the label separator at `pos` ("." and its ideographic and
// full-width forms), or 0.
std::size_t separator_length(std::string_view s, std::size_t pos) {
  if (s[pos] == '.') return 1;
  const std::string_view rest = s.substr(pos, 3);
  if (rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1") return 3;
  return 0;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // U+0000 is a forbidden host code point, whatever the rest of the name.
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_ascii(domain) && std::ranges::none_of(split(domain, '.'), starts_with_ace_prefix))
    return to_lower_ascii(domain);

  std::string out;
  out.reserve(domain.size() + 16);
  std::size_t start = 0;
  for (std::size_t pos = 0;;) {
    std::size_t sep = 0;
    while (pos < domain.size() && (sep = separator_length(domain, pos)) == 0) ++pos;
    const std::string_view label = domain.substr(start, pos - start);
    if (!label.empty()) {
      auto ascii = label_to_ascii(label);
      if (!ascii) return std::nullopt;
      out += *ascii;
    }
    if (pos >= domain.size()) break;
    out += '.';
    pos += sep;
    start = pos;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace mivo::url_internal
