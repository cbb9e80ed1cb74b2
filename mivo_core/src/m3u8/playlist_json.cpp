// The JSON form of the playlist records: the playlist cache "playlist.json".
#include "mivo/json_reader.hpp"
#include "mivo/json_record.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/m3u8_parser.hpp"

namespace mivo::m3u8 {

constexpr auto json_shape(json::Type<EncryptionInfo>) {
  using namespace json;
  return record<EncryptionInfo>("EncryptionInfo", field("method", &EncryptionInfo::method),
                                field("key", &EncryptionInfo::key), field("key_url", &EncryptionInfo::key_url),
                                field("iv", &EncryptionInfo::iv));
}

constexpr auto json_shape(json::Type<ByteRange>) {
  using namespace json;
  return record<ByteRange>("ByteRange", field("length", &ByteRange::length), field("offset", &ByteRange::offset));
}

constexpr auto json_shape(json::Type<Segment>) {
  using namespace json;
  return record<Segment>("Segment", field("index", &Segment::index), field("url", &Segment::url),
                         field("duration", &Segment::duration), field("is_init", &Segment::is_init),
                         field("encryption", &Segment::encryption),
                         field("discontinuity_index", &Segment::discontinuity_index),
                         field("sequence", &Segment::sequence), field("byte_range", &Segment::byte_range));
}

constexpr auto json_shape(json::Type<MediaPlaylist>) {
  using namespace json;
  return record<MediaPlaylist>(
      "MediaPlaylist", field("base_url", &MediaPlaylist::base_url), field("segments", &MediaPlaylist::segments),
      field("encryption", &MediaPlaylist::encryption), field("total_duration", &MediaPlaylist::total_duration),
      field("has_discontinuity", &MediaPlaylist::has_discontinuity), field("source_url", &MediaPlaylist::source_url));
}

std::string playlist_to_json(const MediaPlaylist& playlist) { return json::write(playlist); }

Result<MediaPlaylist> playlist_from_json(std::string_view text) { return json::read<MediaPlaylist>(text); }

}  // namespace mivo::m3u8
