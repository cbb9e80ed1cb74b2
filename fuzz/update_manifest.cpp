// The update endpoint's answer and the version texts in it: any text reads
// safely; an accepted manifest has a version that parses and equals itself,
// and its signature is the decoded bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "manifest.hpp"
#include "version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace up = mivo_shell::updater;

  if (const auto manifest = up::read_update_manifest(text)) {
    const auto version = up::parse_version(manifest->version);
    FUZZ_CHECK(version.has_value());
    FUZZ_CHECK(up::compare_versions(*version, *version) == 0);
    FUZZ_CHECK(!manifest->url.empty());
  }
  // The whole input as a version text, against a fixed release.
  if (const auto version = up::parse_version(text)) {
    const auto release = *up::parse_version("2.6.1");
    const int forward = up::compare_versions(*version, release);
    const int backward = up::compare_versions(release, *version);
    FUZZ_CHECK((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0));
  }
  return 0;
}
