// Punycode (RFC 3492) for single labels, without the "xn--" prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivo::url_internal {

// Decodes ASCII Punycode to code points; none when the text is not valid
// Punycode or decodes to a basic or out-of-range code point.
std::optional<std::u32string> punycode_decode(std::string_view text);

// Encodes code points as Punycode; none on overflow.
std::optional<std::string> punycode_encode(std::u32string_view code_points);

}  // namespace mivo::url_internal
