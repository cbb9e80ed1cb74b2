// The playlist cache "playlist.json": what the writer makes of any parsed
// playlist the reader takes back unchanged, and the reader survives any
// file content (a cache on disk may be damaged), with the same round trip
// for whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/m3u8_parser.hpp"
#include "mivo/text.hpp"

namespace {

void check_write_then_read(const mivo::m3u8::MediaPlaylist& playlist) {
  const std::string json = mivo::m3u8::playlist_to_json(playlist);
  FUZZ_CHECK(mivo::is_valid_utf8(json));
  const auto back = mivo::m3u8::playlist_from_json(json);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == playlist);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const mivo::m3u8::KeyFetcher fetch_key = [](const std::string&) {
    return mivo::Result<mivo::m3u8::Bytes>(mivo::m3u8::Bytes(16, 0x11));
  };
  if (const auto parsed = mivo::m3u8::parse_playlist(text, "http://127.0.0.1:8000/v/index.m3u8", fetch_key)) {
    if (const auto* media = std::get_if<mivo::m3u8::MediaPlaylist>(&*parsed)) {
      auto cached = *media;
      cached.source_url = "http://127.0.0.1:8000/v/index.m3u8";
      check_write_then_read(cached);
    }
  }

  if (const auto read = mivo::m3u8::playlist_from_json(text)) check_write_then_read(*read);
  return 0;
}
