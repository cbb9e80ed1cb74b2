// Base64 in the two alphabets of RFC 4648. Decoded data is returned as
// bytes in a std::string.
#pragma once

#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace mivo {

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict standard decoding: padding required, no white space or other
// characters, and the unused bits of the last symbol must be zero. Errors:
// "Invalid symbol {byte}, offset {index}.", "Invalid last symbol {byte},
// offset {index}.", "Invalid input length: {length}" and "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(std::string_view bytes);

// Strict URL-safe unpadded decoding: "=" is rejected like any other
// foreign character; errors as for base64_decode.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace mivo
