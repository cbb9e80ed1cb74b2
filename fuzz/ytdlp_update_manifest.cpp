// The yt-dlp update manifest ("update.json") and the version comparison it
// feeds. A manifest that reads writes back to JSON that reads to the same
// record; "newer" is a strict order on whatever texts arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/plugin_update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto manifest = mivo::json::read<mivo::UpdateManifest>(input);
  std::string a(input.substr(0, input.size() / 2)), b(input.substr(input.size() / 2));
  if (manifest) {
    nlohmann::json back{
        {"version", manifest->version}, {"url", manifest->url}, {"sha256", manifest->sha256}, {"size", manifest->size}};
    auto again = mivo::json::read<mivo::UpdateManifest>(back.dump());
    FUZZ_CHECK(again && *again == *manifest);
    a = manifest->version;
    b = manifest->url;
  }
  FUZZ_CHECK(!mivo::version_newer(a, a));
  FUZZ_CHECK(!(mivo::version_newer(a, b) && mivo::version_newer(b, a)));
  return 0;
}
