// The extension's HLS payload (the playlist and keys the browser already
// fetched): plain playlist text, the JSON document {"playlist", "keys"},
// either of them in Base64, or in Base64 of zlib. A decoded payload always
// holds a playlist with a playlist tag, no bigger than the input or the
// playlist limit; and a playlist given as text decodes to the same payload
// when given in Base64 and in Base64 of zlib.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/base64.hpp"
#include "mivo/m3u8_source.hpp"
#include "mivo/text.hpp"

namespace {

using mivo::m3u8::DecodedPayload;

bool has_playlist_tag(std::string_view text) {
  return text.find("#EXTINF") != std::string_view::npos || text.find("#EXT-X") != std::string_view::npos;
}

bool same(const DecodedPayload& a, const DecodedPayload& b) { return a.playlist == b.playlist && a.keys == b.keys; }

std::string zlib_of(std::string_view bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), Z_BEST_SPEED) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = mivo::m3u8::decode_payload(text);
  if (!decoded) return 0;
  FUZZ_CHECK(has_playlist_tag(decoded->playlist));
  FUZZ_CHECK(decoded->playlist.size() <= std::max(size, mivo::m3u8::kMaxPlaylistBytes));
  for (const auto& [url, key] : decoded->keys) FUZZ_CHECK(key.size() <= size);

  // Text that is not itself Base64 reads the same in the two wrapped forms.
  const std::string_view trimmed = mivo::trim_unicode(text);
  if (mivo::base64_decode(trimmed) || !mivo::is_valid_utf8(trimmed)) return 0;
  auto wrapped = mivo::m3u8::decode_payload(mivo::base64_encode(trimmed));
  FUZZ_CHECK(wrapped && same(*wrapped, *decoded));
  const std::string packed = zlib_of(trimmed);
  FUZZ_CHECK(!packed.empty());
  auto inflated = mivo::m3u8::decode_payload(mivo::base64_encode(packed));
  FUZZ_CHECK(inflated && same(*inflated, *decoded));
  return 0;
}
