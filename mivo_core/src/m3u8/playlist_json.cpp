// The JSON form of the playlist records: the playlist cache "playlist.json".
#include "mivo/m3u8_parser.hpp"

#include "mivo/json_reader.hpp"
#include "mivo/json_record.hpp"
#include "mivo/json_writer.hpp"

namespace mivo::m3u8 {

constexpr auto json_shape(json::Type<EncryptionInfo>) {
  using namespace json;
  return record<EncryptionInfo>("EncryptionInfo", field("method", &EncryptionInfo::method),
                                field("key", &EncryptionInfo::key), field("key_url", &EncryptionInfo::key_url),
                                field("iv", &EncryptionInfo::iv));
}

}  // namespace mivo::m3u8

namespace mivo::json::detail {

// A shared key record is written like an optional one: the record, or null.
template <>
struct Encode<m3u8::SharedEncryption> {
  static void write(Writer& w, const m3u8::SharedEncryption& v) {
    if (v)
      Encode<m3u8::EncryptionInfo>::write(w, *v);
    else
      w.null();
  }
};

// Reads through an optional so that null, the form Encode gives an empty value, comes back as
// empty. When the read fails, `out` keeps what it held.
template <>
struct Decode<m3u8::SharedEncryption> {
  static bool text(TextReader& r, m3u8::SharedEncryption& out) {
    std::optional<m3u8::EncryptionInfo> read;
    if (!Decode<std::optional<m3u8::EncryptionInfo>>::text(r, read)) return false;
    // The record comes from this one read, so segments with equal keys get separate records here;
    // playlist_from_json joins them afterwards.
    out = std::move(read);
    return true;
  }
};

}  // namespace mivo::json::detail

namespace mivo::m3u8 {

constexpr auto json_shape(json::Type<ByteRange>) {
  using namespace json;
  return record<ByteRange>("ByteRange", field("length", &ByteRange::length), field("offset", &ByteRange::offset));
}

// Has to stand below the two specialisations above: a specialisation must be declared before a
// first use would instantiate the general template.
constexpr auto json_shape(json::Type<Segment>) {
  using namespace json;
  return record<Segment>(
      "Segment", field("index", &Segment::index), field("url", &Segment::url), field("duration", &Segment::duration),
      field("is_init", &Segment::is_init), field("encryption", &Segment::encryption).or_default(),
      field("discontinuity_index", &Segment::discontinuity_index), field("sequence", &Segment::sequence),
      field("byte_range", &Segment::byte_range), field("gap", &Segment::gap).or_default());
}

constexpr auto json_shape(json::Type<MediaPlaylist>) {
  using namespace json;
  return record<MediaPlaylist>(
      "MediaPlaylist", field("base_url", &MediaPlaylist::base_url), field("segments", &MediaPlaylist::segments),
      field("encryption", &MediaPlaylist::encryption), field("total_duration", &MediaPlaylist::total_duration),
      field("has_discontinuity", &MediaPlaylist::has_discontinuity), field("source_url", &MediaPlaylist::source_url),
      field("audio_url", &MediaPlaylist::audio_url).skip_if_none(), field("live", &MediaPlaylist::live).or_default());
}

std::string playlist_to_json(const MediaPlaylist& playlist) { return json::write(playlist); }

// A failed read goes back to the caller as it is. Only the records of segments are joined; the
// playlist's own `encryption` keeps the one it was read with.
Result<MediaPlaylist> playlist_from_json(std::string_view text) {
  auto playlist = json::read<MediaPlaylist>(text);
  if (!playlist) return playlist;
  // Segments under one key share its record again, as when parsed.
  for (std::size_t i = 1; i < playlist->segments.size(); ++i) {
    Segment& segment = playlist->segments[i];
    const Segment& previous = playlist->segments[i - 1];
    // Only the direct neighbour is compared. With keys A, A, A, B, A the second segment takes the
    // first one's record, the third takes that same record from the second, and the last keeps its
    // own because B stands before it. Segments without a key are passed over.
    if (segment.encryption && segment.encryption == previous.encryption) {
      segment.encryption = previous.encryption;
    }
  }
  return playlist;
}

}  // namespace mivo::m3u8
