// The URL parser: whatever it accepts, its href must parse again to the
// same href, also when resolved against a base. Input: the URL text,
// optionally followed by the byte 0xFF and a base URL text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/url.hpp"

namespace {

void check_round_trip(const mivo::Url& url) {
  const auto again = mivo::Url::parse(url.href());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == url.href());
  FUZZ_CHECK(again->origin() == url.origin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find('\xFF');
  const std::string_view input = all.substr(0, cut);

  if (const auto url = mivo::Url::parse(input)) check_round_trip(*url);
  if (cut != std::string_view::npos) {
    if (const auto base = mivo::Url::parse(all.substr(cut + 1))) {
      check_round_trip(*base);
      if (const auto url = mivo::Url::parse(input, &*base)) check_round_trip(*url);
    }
  }
  return 0;
}
