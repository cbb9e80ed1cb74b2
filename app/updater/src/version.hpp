// Version numbers as update endpoints and the application write them:
// "MAJOR.MINOR.PATCH", an optional leading "v", an optional "-pre.release"
// and an ignored "+build", compared by semantic-versioning precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace mivo_shell::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
};

// Error: "invalid version `{text}`: {why}".
mivo::Result<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` is older than, as old as, or newer than `b`.
int compare_versions(const Version& a, const Version& b);

}  // namespace mivo_shell::updater
