// The playlist parser on hostile playlist text: master and media playlists,
// tags, attribute lists, IVs, byte ranges and keys, together with the
// segment downloader's byte-range slicing of a whole body (what it does when
// a server ignores Range). Whatever the parser accepts must be
// self-consistent: segment positions match their indexes, only media
// segments carry a sequence number, durations are finite and not negative,
// every URI line of a media playlist is one media segment (none dropped,
// gaps included); a playlist of still images is refused with its kind; a
// master's variants come video first, each group by bandwidth;
// a slice is exactly the range, inside the body, or an error.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/m3u8_parser.hpp"
#include "mivo/m3u8_segments.hpp"
#include "mivo/text.hpp"

namespace {

constexpr const char* kBase = "http://127.0.0.1:8000/live/index.m3u8";

// The playlist's own bytes stand in for a segment body of that size.
void check_slice(const mivo::m3u8::ByteRange& range, std::string_view body_text) {
  const mivo::m3u8::Bytes body(body_text.begin(), body_text.end());
  const auto slice = mivo::m3u8::slice_byte_range(body, range);
  const bool inside = range.offset <= body.size() && range.length <= body.size() - range.offset;
  FUZZ_CHECK(slice.has_value() == inside);
  if (!slice) return;
  FUZZ_CHECK(slice->size() == range.length);
  FUZZ_CHECK(std::equal(slice->begin(), slice->end(), body.begin() + static_cast<std::ptrdiff_t>(range.offset)));
}

// The URI lines of a media playlist as the parser reads its lines.
std::size_t uri_lines(std::string_view raw) {
  const std::string lossy = mivo::utf8_lossy(raw);
  const std::string_view text = lossy;
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = mivo::trim_unicode(text.substr(start, end - start));
    if (!line.empty() && line.front() != '#') ++count;
    start = end + 1;
  }
  return count;
}

// The lines that announce a variant stream (EXT-X-STREAM-INF).
std::size_t stream_tags(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("#EXT-X-STREAM-INF"); at != std::string_view::npos;
       at = text.find("#EXT-X-STREAM-INF", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Keys are served for every key URL except those naming "missing".
  const mivo::m3u8::KeyFetcher fetch_key = [](const std::string& url) -> mivo::Result<mivo::m3u8::Bytes> {
    if (url.find("missing") != std::string::npos) return mivo::fail("no such key");
    return mivo::m3u8::Bytes(16, 0x2a);
  };
  const auto parsed = mivo::m3u8::parse_playlist(text, kBase, fetch_key);

  // The line helpers are reached with every line, parsed or not.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    (void)mivo::m3u8::parse_attribute_list(line);
    (void)mivo::m3u8::parse_iv(line);
    start = end + 1;
  }

  // The slicing also on its own, with any offset and length: the first 16
  // input bytes are the range, the rest the body.
  if (size >= 16) {
    mivo::m3u8::ByteRange range;
    std::memcpy(&range.offset, data, 8);
    std::memcpy(&range.length, data + 8, 8);
    check_slice(range, text.substr(16));
  }

  if (!parsed) {
    if (parsed.error().text == mivo::m3u8::kStillImagesError)
      FUZZ_CHECK(parsed.error().is(mivo::FailureKind::NotAVideo));
    return 0;
  }
  if (const auto* media = std::get_if<mivo::m3u8::MediaPlaylist>(&*parsed)) {
    for (std::size_t i = 0; i < media->segments.size(); ++i) {
      const auto& segment = media->segments[i];
      FUZZ_CHECK(segment.index == i);
      FUZZ_CHECK(std::isfinite(segment.duration) && segment.duration >= 0);
      FUZZ_CHECK(segment.is_init != segment.sequence.has_value());
      FUZZ_CHECK(!(segment.gap && segment.is_init));  // only media segments are gaps
      if (segment.byte_range) check_slice(*segment.byte_range, text);
    }
    FUZZ_CHECK(std::isfinite(media->total_duration) && media->total_duration >= 0);
    const auto media_segments = static_cast<std::size_t>(
        std::count_if(media->segments.begin(), media->segments.end(), [](const auto& s) { return !s.is_init; }));
    FUZZ_CHECK(media_segments == uri_lines(text));
  }
  if (const auto* variants = std::get_if<std::vector<mivo::m3u8::VariantStream>>(&*parsed)) {
    // Variants with video first, each group by bandwidth, highest first;
    // never more than the stream tags that announce them.
    for (std::size_t i = 1; i < variants->size(); ++i) {
      const auto& before = (*variants)[i - 1];
      const auto& after = (*variants)[i];
      FUZZ_CHECK(before.video || !after.video);
      if (before.video == after.video) FUZZ_CHECK(before.bandwidth >= after.bandwidth);
    }
    for (const auto& variant : *variants) FUZZ_CHECK(!variant.url.empty());
    FUZZ_CHECK(variants->size() <= stream_tags(text));
  }
  return 0;
}
