// Wall-clock time as the engine stores and prints it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mivo {

// Seconds since the Unix epoch (UTC).
std::int64_t unix_now();

// Milliseconds since the Unix epoch (UTC).
std::int64_t unix_now_millis();

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS" then, only when the sub-second
// part is not zero, "." and up to nine digits with trailing zeros dropped,
// then "Z". Example: "2024-03-05T07:08:09.25Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// rfc3339_utc of the current time.
std::string rfc3339_utc_now();

}  // namespace mivo
