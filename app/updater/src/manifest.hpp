// The answer of an update endpoint: the newest release for this platform.
//   {"version": "2.7.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "url": "https://.../mivo-2.7.0-linux-x86_64.tar.gz",
//    "signature": "<Base64 of the archive's .minisig file>"}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace mivo_shell::updater {

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Reads and checks an endpoint's answer: the fields above with their types,
// a version that parses, and a signature that is Base64 of a signature file.
// Error: "invalid update manifest: {why}".
mivo::Result<UpdateManifest> read_update_manifest(std::string_view text);

}  // namespace mivo_shell::updater
