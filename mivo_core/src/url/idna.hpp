// Domain names to ASCII as browsers do it: UTS #46 processing, non-transitional,
// without hyphen, STD3 or DNS length checks. Mapping and validation come from
// libidn2; the rules it adds on top (hyphen positions, label length, the
// IDNA2008 ban on symbols) are worked around here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivo::url_internal {

// `domain` is valid UTF-8. Returns the lower-case ASCII form (international
// labels as "xn--" Punycode), or none when a label is not valid or the
// result is empty.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace mivo::url_internal
