// Base64 in both alphabets: decoding never reads out of bounds, and what
// decodes re-encodes to the very same text (the decoder is strict, so
// there is exactly one text per byte string); encoding then decoding gives
// the bytes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto bytes = mivo::base64_decode(text)) FUZZ_CHECK(mivo::base64_encode(*bytes) == text);
  if (const auto bytes = mivo::base64url_decode(text)) FUZZ_CHECK(mivo::base64url_encode(*bytes) == text);

  const auto standard = mivo::base64_decode(mivo::base64_encode(text));
  FUZZ_CHECK(standard.has_value() && *standard == text);
  const auto url_safe = mivo::base64url_decode(mivo::base64url_encode(text));
  FUZZ_CHECK(url_safe.has_value() && *url_safe == text);
  return 0;
}
