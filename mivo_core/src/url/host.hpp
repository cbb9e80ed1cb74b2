// Host parsing of the URL parser: domains (through IDNA), IPv4 in all the
// historic notations, bracketed IPv6, and opaque hosts of non-special URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivo::url_internal {

// Returns the serialised host, or none when `input` is not a valid host.
// `is_opaque` is true for URLs with a non-special scheme.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace mivo::url_internal
