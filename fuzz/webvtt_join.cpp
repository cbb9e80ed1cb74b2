// The WebVTT segments of an HLS subtitle rendition (a page's own data),
// each ended by the byte 0xFF: the joiner must take any text, and what it
// gives is WebVTT with a cue that joins again to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "mivo/ytdlp_webvtt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> segments;
  while (true) {
    auto end = text.find('\xFF');
    segments.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  auto joined = mivo::ytdlp::join_webvtt_segments(segments);
  if (!joined) return 0;
  FUZZ_CHECK(joined->starts_with("WEBVTT\n\n"));
  FUZZ_CHECK(joined->find("-->") != std::string::npos);
  auto again = mivo::ytdlp::join_webvtt_segments({*joined});
  FUZZ_CHECK(again.has_value() && *again == *joined);
  return 0;
}
