// Rules for request headers that come from outside (a browser capture, a
// page's description): which may be sent at all, and which carry
// credentials. One rule for every place that decides it: the HTTP clients
// (credentials go only to the host they were captured for) and the task
// records (credential values are sealed at rest).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo {

// Header fields as (name, value) pairs, in the order given: what a request
// sends, what a response carried, what a capture holds.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The form a header name is judged by: surrounding spaces and tabs removed,
// one leading ":" dropped (the HTTP/2 pseudo-header form a browser capture
// may hold, which is sent on without it), ASCII letters in lower case.
// ":Cookie " gives "cookie".
std::string header_name_key(std::string_view name);

// True when the header's value is a credential: Cookie, Authorization,
// Proxy-Authorization, or a name ending in "-token" or "-key", judged by
// header_name_key (so also ":authorization" and "cookie ").
bool is_credential_header(std::string_view name);

// A name made of HTTP token characters only, and not empty.
bool is_valid_header_name(std::string_view name);
// A value without control characters (tab allowed), so it cannot end the
// header line or start another.
bool is_valid_header_value(std::string_view value);

}  // namespace mivo
