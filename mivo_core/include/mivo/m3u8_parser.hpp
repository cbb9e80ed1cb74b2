// HLS playlists as records: the parser that reads a master or media
// playlist, and the records (MediaPlaylist, Segment, EncryptionInfo) that
// the whole HLS engine shares. Their JSON form is the playlist cache
// "playlist.json" of a download's work folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mivo/result.hpp"

namespace mivo::m3u8 {

using Bytes = std::vector<std::uint8_t>;

// A run of segment positions [first, second) in a playlist's segment list
// (init segments included); the advertisement ranges and kept runs use it.
using AdRange = std::pair<std::uint64_t, std::uint64_t>;

struct EncryptionInfo {
  std::string method;                  // "AES-128", "SAMPLE-AES", ... as written
  Bytes key;                           // empty when the method needs no fetched key
  std::optional<std::string> key_url;  // never set by the parser; kept by the cache format
  Bytes iv;                            // empty: derived from the media sequence number

  bool operator==(const EncryptionInfo&) const = default;
};

// The key record of the segments under one key tag: they all share one
// copy of it, so a playlist of many segments holds each key once. Reads
// like a std::optional<EncryptionInfo>; compares by content.
class SharedEncryption {
 public:
  SharedEncryption() = default;
  SharedEncryption(std::nullopt_t) {}
  SharedEncryption(EncryptionInfo info) : record_(std::make_shared<const EncryptionInfo>(std::move(info))) {}
  SharedEncryption(std::optional<EncryptionInfo> info) {
    if (info) record_ = std::make_shared<const EncryptionInfo>(std::move(*info));
  }

  bool has_value() const { return record_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const EncryptionInfo& operator*() const { return *record_; }
  const EncryptionInfo* operator->() const { return record_.get(); }
  void reset() { record_.reset(); }
  // True when both hold the very same record (not merely an equal one).
  bool shares_record_with(const SharedEncryption& other) const { return record_ == other.record_; }

  friend bool operator==(const SharedEncryption& a, const SharedEncryption& b) {
    if (a.record_ == b.record_) return true;
    return a.record_ && b.record_ && *a.record_ == *b.record_;
  }
  friend bool operator==(const SharedEncryption& a, const std::optional<EncryptionInfo>& b) {
    return a.has_value() == b.has_value() && (!b || *a == *b);
  }

 private:
  std::shared_ptr<const EncryptionInfo> record_;
};

// A sub-range of the segment's resource (EXT-X-BYTERANGE, or the BYTERANGE
// attribute of EXT-X-MAP).
struct ByteRange {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;

  bool operator==(const ByteRange&) const = default;
};

struct Segment {
  std::uint64_t index = 0;      // position in MediaPlaylist::segments; names the file "{:06}.ts"
  std::string url;              // absolute
  double duration = 0;          // seconds; 0 for init segments
  bool is_init = false;         // the initialisation section of an EXT-X-MAP tag
  SharedEncryption encryption;  // the key in effect; none means clear
  std::uint64_t discontinuity_index = 0;
  // Media sequence number (EXT-X-MEDIA-SEQUENCE plus the ordinal among media
  // segments); none for init segments. The AES-128 IV when the key has none.
  std::optional<std::uint64_t> sequence;
  std::optional<ByteRange> byte_range;
  // Marked EXT-X-GAP: the server has no media for it. It keeps its place
  // (index, sequence number, duration) but is never requested.
  bool gap = false;

  bool operator==(const Segment&) const = default;
};

struct MediaPlaylist {
  std::string base_url;
  std::vector<Segment> segments;
  // The one key of the whole playlist, when exactly one key was fetched and
  // it is still in effect after the last line.
  std::optional<EncryptionInfo> encryption;
  double total_duration = 0;  // sum of every EXTINF duration and of the segments without one
  bool has_discontinuity = false;
  // The URL the download was started with (master or media playlist); set
  // when the playlist is cached, so a cache is used only for its own stream.
  std::optional<std::string> source_url;
  // The media playlist of the separate audio rendition downloaded with this
  // (video) playlist; its cache lies in the work folder's "audio" folder
  // and belongs to this one only when its base URL is this.
  std::optional<std::string> audio_url;
  // No EXT-X-ENDLIST (nor EXT-X-PLAYLIST-TYPE:VOD): a live or event stream,
  // of which only the segments listed at the time are known.
  bool live = false;

  bool operator==(const MediaPlaylist&) const = default;
};

struct VariantStream {
  std::string url;
  std::optional<std::string> resolution;
  std::uint64_t bandwidth = 0;
  std::optional<std::string> audio_group;  // the AUDIO attribute
  // The media playlist of the audio rendition chosen from that group
  // (DEFAULT=YES, else the first AUTOSELECT=YES, else the first); none when
  // the group names no rendition or the chosen one has no URI, its audio
  // then being part of the variant.
  std::optional<std::string> audio_url;
  // False for a variant without pictures: CODECS naming only audio, or no
  // RESOLUTION where other variants have one.
  bool video = true;

  bool operator==(const VariantStream&) const = default;
};

// A master playlist's variants sorted best first (those with video before
// those without, then by bandwidth), or a media playlist.
using ParseResult = std::variant<std::vector<VariantStream>, MediaPlaylist>;

// The error of a playlist that holds EXT-X-SKIP: a delta update, which
// lists only the newest segments and stands for the rest with that tag.
inline constexpr std::string_view kDeltaUpdateError =
    "the playlist is a delta update (EXT-X-SKIP): it lists only the newest segments of the stream";

// The error of a playlist of still pictures only (EXT-X-IMAGES-ONLY,
// EXT-X-I-FRAMES-ONLY, or a master playlist whose only streams are such
// renditions), kind NotAVideo.
inline constexpr std::string_view kStillImagesError = "this playlist holds only still images, not a video";

// Gives the bytes of the key at an absolute URL, or why it cannot.
using KeyFetcher = std::function<Result<Bytes>(const std::string& key_url)>;

// Parses playlist text fetched from `base_url`. Relative URIs are resolved
// against it; the key of each AES-128 key tag is asked of `fetch_key` in
// playlist order. Text that is not UTF-8 is read with U+FFFD in place of
// the invalid bytes. A URI line without an EXTINF of its own is a segment
// as long as the one before it (the first: the target duration). Comment
// lines ("#" not followed by "EXT") and blank lines are ignored wherever
// they stand. Errors: kDeltaUpdateError, kStillImagesError (NotAVideo),
// "not a valid M3U8 file" (BadAnswer), "failed to fetch encryption key from
// {}" (the fetcher's kind), "invalid encryption key from {}: invalid key
// length: expected 16, got {}", "invalid segment duration \"{}\"" (not a
// finite number of seconds at least 0), "playlist duration is not finite"
// (those three BadAnswer) and "unsupported playlist: {}" (a byte range the
// downloader cannot fetch, or one whose end lies past 2^64).
Result<ParseResult> parse_playlist(std::string_view text, const std::string& base_url, const KeyFetcher& fetch_key);

// True when the playlist text holds EXT-X-SKIP: a delta update
// (kDeltaUpdateError when parsed as a media playlist).
bool is_delta_update(std::string_view text);

// The attribute list of a tag line (the text after its first ":"), by exact
// attribute name; quoted values lose their quotes, a repeated name keeps the
// last value.
std::map<std::string, std::string> parse_attribute_list(std::string_view line);

// One attribute of a tag line by exact name; none when absent.
std::optional<std::string> extract_attr(std::string_view line, std::string_view name);

// The bytes of an IV attribute ("0x" and hexadecimal digits).
Bytes parse_iv(std::string_view text);

// `reference` resolved against the playlist URL `base` the way a browser
// resolves it; `reference` unchanged when either does not parse.
std::string resolve_url(std::string_view base, std::string_view reference);

// The compact JSON of the playlist cache.
std::string playlist_to_json(const MediaPlaylist& playlist);

// Reads the playlist cache. Errors are the JSON reader's ("missing field
// `has_discontinuity`", "duplicate field `url`", type errors naming
// "struct MediaPlaylist", "struct Segment", "struct EncryptionInfo").
Result<MediaPlaylist> playlist_from_json(std::string_view json);

// True when two playlists describe the same stream: the same segments in the
// same order, compared by kind, duration and URL without query or fragment
// (a re-captured stream keeps its segments but may carry fresh tokens).
bool same_stream(const MediaPlaylist& a, const MediaPlaylist& b);

}  // namespace mivo::m3u8
