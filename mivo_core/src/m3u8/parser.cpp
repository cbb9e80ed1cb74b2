#include "mivo/m3u8_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mivo/text.hpp"
#include "mivo/url.hpp"

namespace mivo::m3u8 {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

// A decimal unsigned integer with an optional leading "+"; nothing for any
// other text or on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A BANDWIDTH value: the integer part of a decimal number (servers write
// "7680000.6"); 0 for anything else or on overflow.
std::uint64_t parse_bandwidth(std::string_view text) {
  if (const std::size_t point = text.find('.'); point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    text = text.substr(0, point);
  }
  return parse_u64(text).value_or(0);
}

// A comment line ("#" not followed by "EXT") or a blank one: ignored
// wherever it stands.
bool is_comment_or_blank(std::string_view trimmed) {
  return trimmed.empty() || (trimmed.front() == '#' && !trimmed.starts_with("#EXT"));
}

// Codecs (RFC 6381 names) that carry sound only.
bool is_audio_codec(std::string_view codec) {
  constexpr std::string_view kAudioCodecs[] = {"mp4a", "ac-3", "ec-3", "ac-4", "opus", "Opus", "flac", "fLaC",
                                               "alac", "mp3",  ".mp3", "dtsc", "dtse", "dtsh", "dtsl", "vorbis"};
  return std::ranges::any_of(kAudioCodecs, [&](std::string_view audio) {
    return codec.starts_with(audio) && (codec.size() == audio.size() || codec[audio.size()] == '.');
  });
}

// Whether the CODECS attribute names only audio codecs; none when it names
// no codec at all.
std::optional<bool> codecs_only_audio(std::string_view codecs) {
  bool any = false;
  for (std::string_view piece : split(codecs, ',')) {
    const std::string_view codec = trim_unicode(piece);
    if (codec.empty()) continue;
    if (!is_audio_codec(codec)) return false;
    any = true;
  }
  return any ? std::optional(true) : std::nullopt;
}

// A duration in seconds: 0 for text that is not a number; none for a
// number no download can have (not finite, or below 0).
std::optional<double> parse_duration(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || end != digits.data() + digits.size()) return 0.0;
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from 0 is 0; too large is not a duration.
    const double rounded = std::strtod(std::string(digits).c_str(), nullptr);
    return std::isinf(rounded) ? std::nullopt : std::optional<double>(0.0);
  }
  if (ec != std::errc()) return 0.0;
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

Failure not_finite() { return Failure(FailureKind::BadAnswer, "playlist duration is not finite"); }

// A playlist of still pictures: a media playlist that says so, or a master
// playlist whose only streams are I-frame or image renditions.
bool holds_only_still_images(const std::vector<std::string_view>& lines, bool has_variants) {
  bool still_renditions = false;
  for (std::string_view raw : lines) {
    const std::string_view line = trim_unicode(raw);
    if (line == "#EXT-X-IMAGES-ONLY" || line == "#EXT-X-I-FRAMES-ONLY") return true;
    if (line.starts_with("#EXT-X-I-FRAME-STREAM-INF") || line.starts_with("#EXT-X-IMAGE-STREAM-INF")) {
      still_renditions = true;
    }
  }
  return still_renditions && !has_variants;
}

// The key record in effect, shared by every segment under the same key tag.
class KeyState {
 public:
  void set(std::optional<Bytes> key, std::string method, Bytes iv) {
    key_ = std::move(key);
    method_ = std::move(method);
    iv_ = std::move(iv);
    record_.reset();
  }
  SharedEncryption current() {
    if (!key_) return std::nullopt;
    if (!record_) record_ = EncryptionInfo{method_, *key_, std::nullopt, iv_};
    return record_;
  }

 private:
  std::optional<Bytes> key_;
  std::string method_;
  Bytes iv_;
  SharedEncryption record_;
};

constexpr std::size_t kAes128KeyBytes = 16;

// "n[@o]" of a byte range; the offset may be absent.
struct RangeSpec {
  std::uint64_t length = 0;
  std::optional<std::uint64_t> offset;
};

std::optional<RangeSpec> parse_range_spec(std::string_view text) {
  text = trim_unicode(text);
  std::size_t at = text.find('@');
  auto length = parse_u64(text.substr(0, at));
  if (!length || *length == 0) return std::nullopt;
  if (at == std::string_view::npos) return RangeSpec{*length, std::nullopt};
  auto offset = parse_u64(text.substr(at + 1));
  if (!offset) return std::nullopt;
  return RangeSpec{*length, offset};
}

// The range from `offset`, when its last byte lies below 2^64.
std::optional<ByteRange> checked_range(std::uint64_t length, std::uint64_t offset) {
  if (length == 0 || offset > UINT64_MAX - length) return std::nullopt;
  return ByteRange{length, offset};
}

// The audio renditions of a master playlist (EXT-X-MEDIA:TYPE=AUDIO).
struct AudioRendition {
  std::string group;
  std::optional<std::string> uri;
  bool is_default = false;
  bool autoselect = false;
};

// The rendition a player picks from a group: DEFAULT=YES, else the first
// AUTOSELECT=YES, else the first.
const AudioRendition* choose_rendition(const std::vector<AudioRendition>& renditions, const std::string& group) {
  const AudioRendition* first = nullptr;
  const AudioRendition* autoselect = nullptr;
  for (const AudioRendition& r : renditions) {
    if (r.group != group) continue;
    if (r.is_default) return &r;
    if (!first) first = &r;
    if (!autoselect && r.autoselect) autoselect = &r;
  }
  return autoselect ? autoselect : first;
}

std::vector<VariantStream> parse_master(const std::vector<std::string_view>& lines, const std::string& base_url) {
  std::vector<VariantStream> variants;
  std::vector<AudioRendition> renditions;
  // By variant: its CODECS name only audio (true), a codec that is not
  // audio (false), or no codec (none).
  std::vector<std::optional<bool>> only_audio;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("#EXT-X-MEDIA:")) {
      auto attrs = parse_attribute_list(lines[i]);
      auto type = attrs.find("TYPE");
      auto group = attrs.find("GROUP-ID");
      if (type == attrs.end() || type->second != "AUDIO" || group == attrs.end()) continue;
      std::optional<std::string> uri;
      if (auto it = attrs.find("URI"); it != attrs.end() && !trim_unicode(it->second).empty()) {
        uri = resolve_url(base_url, trim_unicode(it->second));
      }
      auto flag = [&](const char* name) {
        auto it = attrs.find(name);
        return it != attrs.end() && it->second == "YES";
      };
      renditions.push_back({group->second, std::move(uri), flag("DEFAULT"), flag("AUTOSELECT")});
      continue;
    }
    // I-frame and image renditions (EXT-X-I-FRAME-STREAM-INF,
    // EXT-X-IMAGE-STREAM-INF) are still pictures: never a variant.
    if (!lines[i].starts_with("#EXT-X-STREAM-INF")) continue;
    auto attrs = parse_attribute_list(lines[i]);
    VariantStream variant;
    if (auto it = attrs.find("BANDWIDTH"); it != attrs.end()) variant.bandwidth = parse_bandwidth(it->second);
    if (auto it = attrs.find("RESOLUTION"); it != attrs.end()) variant.resolution = it->second;
    if (auto it = attrs.find("AUDIO"); it != attrs.end()) variant.audio_group = it->second;
    std::optional<bool> audio_codecs;
    if (auto it = attrs.find("CODECS"); it != attrs.end()) audio_codecs = codecs_only_audio(it->second);
    // The URI is the next line that is neither a comment nor blank.
    std::size_t next = i + 1;
    while (next < lines.size() && is_comment_or_blank(trim_unicode(lines[next]))) ++next;
    if (next >= lines.size()) break;
    std::string_view uri = trim_unicode(lines[next]);
    if (uri.front() == '#') continue;  // another tag: the variant has no URI
    variant.url = resolve_url(base_url, uri);
    variants.push_back(std::move(variant));
    only_audio.push_back(audio_codecs);
    i = next;  // the URI line
  }
  // Renditions may be listed after the variants that name them.
  for (VariantStream& variant : variants) {
    if (!variant.audio_group) continue;
    if (const AudioRendition* chosen = choose_rendition(renditions, *variant.audio_group)) {
      variant.audio_url = chosen->uri;
    }
  }
  // A variant has no picture when its CODECS name only audio, or when it
  // alone has no RESOLUTION while others have one (and its CODECS do not
  // name a video codec); it never goes before one with video, whatever its
  // bandwidth.
  const bool some_resolution =
      std::ranges::any_of(variants, [](const VariantStream& v) { return v.resolution.has_value(); });
  for (std::size_t v = 0; v < variants.size(); ++v) {
    VariantStream& variant = variants[v];
    variant.video = only_audio[v] ? !*only_audio[v] : variant.resolution.has_value() || !some_resolution;
  }
  std::stable_sort(variants.begin(), variants.end(), [](const VariantStream& a, const VariantStream& b) {
    if (a.video != b.video) return a.video;
    return a.bandwidth > b.bandwidth;
  });
  return variants;
}

Result<MediaPlaylist> parse_media(const std::vector<std::string_view>& lines, const std::string& base_url,
                                  const KeyFetcher& fetch_key) {
  MediaPlaylist playlist{.base_url = base_url};
  std::uint64_t discontinuities = 0;
  KeyState keys;
  int keys_in_playlist = 0;
  std::uint64_t media_sequence = 0;
  std::uint64_t media_ordinal = 0;
  double pending_duration = 0;
  bool duration_pending = false;  // an EXTINF waits for its URI line
  // A URI line without an EXTINF of its own lasts as long as the segment
  // before it, else the target duration: a segment is never left out.
  std::optional<double> last_duration;
  double target_duration = 0;
  bool ended = false;
  std::optional<RangeSpec> pending_range;
  bool gap_pending = false;  // an EXT-X-GAP waits for its URI line

  for (std::string_view raw : lines) {
    std::string_view line = trim_unicode(raw);
    if (line.empty()) continue;
    if (line == "#EXT-X-DISCONTINUITY") {
      ++discontinuities;
      playlist.has_discontinuity = true;
    } else if (line.starts_with("#EXT-X-KEY")) {
      auto attrs = parse_attribute_list(line);
      auto m = attrs.find("METHOD");
      std::string method = m == attrs.end() ? std::string() : m->second;
      if (method == "NONE") {
        keys.set(std::nullopt, std::move(method), {});
        continue;
      }
      auto iv_attr = attrs.find("IV");
      Bytes iv = iv_attr == attrs.end() ? Bytes{} : parse_iv(iv_attr->second);
      if (auto uri = attrs.find("URI"); uri != attrs.end()) {
        std::optional<Bytes> key;
        if (method == "AES-128") {
          std::string key_url = resolve_url(base_url, uri->second);
          Result<Bytes> fetched = fetch_key ? fetch_key(key_url) : Result<Bytes>(fail("no key fetcher"));
          if (!fetched) {
            // The text names the key only; the kind says why it failed.
            Failure why = std::move(fetched).error();
            why.text = fmt::format("failed to fetch encryption key from {}", redact_query(key_url));
            return fail(std::move(why));
          }
          key = std::move(*fetched);
          // Checked here, once, rather than by every segment after the
          // download: a wrong key fails the stream before it is fetched.
          if (key->size() != kAes128KeyBytes) {
            return fail(Failure(FailureKind::BadAnswer,
                                fmt::format("invalid encryption key from {}: invalid key length: expected 16, got {}",
                                            redact_query(key_url), key->size())));
          }
        } else {
          // Not a method this engine decrypts: the segments are marked with it
          // and the downloader refuses them, so no key is fetched.
          key = Bytes{};
        }
        keys.set(std::move(key), std::move(method), std::move(iv));
        ++keys_in_playlist;
      } else {
        // Without a URI the key in effect stays, under the new method and IV.
        SharedEncryption now = keys.current();
        keys.set(now ? std::optional<Bytes>(now->key) : std::nullopt, std::move(method), std::move(iv));
      }
    } else if (line.starts_with("#EXT-X-MAP")) {
      auto attrs = parse_attribute_list(line);
      auto uri = attrs.find("URI");
      if (uri == attrs.end()) continue;
      Segment init;
      init.index = playlist.segments.size();
      init.url = resolve_url(base_url, uri->second);
      init.is_init = true;
      init.encryption = keys.current();
      init.discontinuity_index = discontinuities;
      if (auto range = attrs.find("BYTERANGE"); range != attrs.end()) {
        auto spec = parse_range_spec(range->second);
        auto checked = spec ? checked_range(spec->length, spec->offset.value_or(0)) : std::nullopt;
        if (!checked) return fail(fmt::format("unsupported playlist: EXT-X-MAP byte range \"{}\"", range->second));
        init.byte_range = *checked;
      }
      playlist.segments.push_back(std::move(init));
    } else if (line.starts_with("#EXTINF")) {
      std::string_view rest = line;
      while (rest.starts_with("#EXTINF:")) rest.remove_prefix(8);
      rest = rest.substr(0, rest.find_first_of(",\r"));
      auto duration = parse_duration(rest);
      if (!duration) return fail(Failure(FailureKind::BadAnswer, fmt::format("invalid segment duration \"{}\"", rest)));
      playlist.total_duration += *duration;
      if (!std::isfinite(playlist.total_duration)) return fail(not_finite());
      pending_duration = *duration;
      duration_pending = true;
    } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
      pending_range = parse_range_spec(line.substr(17));
      if (!pending_range) return fail(fmt::format("unsupported playlist: byte range \"{}\"", line.substr(17)));
    } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      if (media_ordinal == 0) media_sequence = parse_u64(trim_unicode(line.substr(22))).value_or(0);
    } else if (line.starts_with("#EXT-X-TARGETDURATION:")) {
      target_duration = parse_duration(trim_unicode(line.substr(22))).value_or(0);
    } else if (line == "#EXT-X-ENDLIST" || line == "#EXT-X-PLAYLIST-TYPE:VOD") {
      ended = true;
    } else if (line == "#EXT-X-GAP") {
      gap_pending = true;
    } else if (line.front() != '#') {
      if (!duration_pending) {
        pending_duration = last_duration.value_or(target_duration);
        playlist.total_duration += pending_duration;
        if (!std::isfinite(playlist.total_duration)) return fail(not_finite());
      }
      Segment segment;
      segment.index = playlist.segments.size();
      segment.url = resolve_url(base_url, line);
      segment.duration = pending_duration;
      segment.encryption = keys.current();
      segment.discontinuity_index = discontinuities;
      segment.sequence = media_sequence + media_ordinal++;
      segment.gap = std::exchange(gap_pending, false);
      if (pending_range) {
        std::uint64_t offset = 0;
        if (pending_range->offset) {
          offset = *pending_range->offset;
        } else {
          // Without an offset the range continues the previous segment's
          // range of the same resource.
          auto prev = std::find_if(playlist.segments.rbegin(), playlist.segments.rend(),
                                   [](const Segment& s) { return !s.is_init; });
          if (prev == playlist.segments.rend() || !prev->byte_range || prev->url != segment.url) {
            return fail(
                fmt::format("unsupported playlist: byte range without offset for {}", redact_query(segment.url)));
          }
          // The previous range was checked to end below 2^64.
          offset = prev->byte_range->offset + prev->byte_range->length;
        }
        auto checked = checked_range(pending_range->length, offset);
        if (!checked) {
          return fail(fmt::format("unsupported playlist: byte range {}@{} ends past the largest offset",
                                  pending_range->length, offset));
        }
        segment.byte_range = *checked;
      }
      playlist.segments.push_back(std::move(segment));
      last_duration = pending_duration;
      duration_pending = false;
      pending_range.reset();
    }
  }
  if (keys_in_playlist == 1) {
    if (SharedEncryption last = keys.current()) playlist.encryption = *last;
  }
  playlist.live = !ended;
  return playlist;
}

}  // namespace

std::map<std::string, std::string> parse_attribute_list(std::string_view line) {
  std::map<std::string, std::string> attrs;
  std::size_t colon = line.find(':');
  std::string_view rest = trim_unicode(colon == std::string_view::npos ? line : line.substr(colon + 1));
  while (true) {
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(trim_unicode(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) {
        value = rest.substr(1);
        rest = {};
      } else {
        value = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
      }
    } else {
      std::size_t comma = rest.find(',');
      value = trim_unicode(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
    }
    rest = trim_unicode(rest);
    while (!rest.empty() && rest.front() == ',') rest = trim_unicode(rest.substr(1));
    attrs[std::move(name)] = std::move(value);
  }
  return attrs;
}

std::optional<std::string> extract_attr(std::string_view line, std::string_view name) {
  auto attrs = parse_attribute_list(line);
  auto it = attrs.find(std::string(name));
  if (it == attrs.end()) return std::nullopt;
  return it->second;
}

Bytes parse_iv(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  while (text.starts_with("0X")) text.remove_prefix(2);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    char a = text[i];
    char b = text[i + 1];
    if (a == '+' && hex(b) >= 0) {
      out.push_back(static_cast<std::uint8_t>(hex(b)));
    } else if (hex(a) >= 0 && hex(b) >= 0) {
      out.push_back(static_cast<std::uint8_t>(hex(a) * 16 + hex(b)));
    }
  }
  return out;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  return mivo::resolve_url(base, reference).value_or(std::string(reference));
}

Result<ParseResult> parse_playlist(std::string_view raw_text, const std::string& raw_base_url,
                                   const KeyFetcher& fetch_key) {
  // Every text the records take from here must be valid UTF-8, so that the
  // playlist cache can be read back.
  std::string clean_text;
  std::string_view text = raw_text;
  if (!is_valid_utf8(text)) {
    clean_text = utf8_lossy(text);
    text = clean_text;
  }
  const std::string base_url = is_valid_utf8(raw_base_url) ? raw_base_url : utf8_lossy(raw_base_url);
  if (text.find("#EXTM3U") == std::string_view::npos)
    return fail(Failure(FailureKind::BadAnswer, "not a valid M3U8 file"));
  auto lines = split_lines(text);
  const bool master = text.find("EXT-X-STREAM-INF") != std::string_view::npos;
  // Before any key is fetched: nothing of such a playlist is downloaded.
  if (holds_only_still_images(lines, master))
    return fail(Failure(FailureKind::NotAVideo, std::string(kStillImagesError)));
  if (master) return ParseResult(parse_master(lines, base_url));
  if (is_delta_update(text)) return fail(Failure(FailureKind::BadAnswer, std::string(kDeltaUpdateError)));
  auto media = parse_media(lines, base_url, fetch_key);
  if (!media) return fail(std::move(media).error());
  return ParseResult(std::move(*media));
}

bool is_delta_update(std::string_view text) {
  return std::ranges::any_of(split(text, '\n'),
                             [](std::string_view line) { return trim_unicode(line).starts_with("#EXT-X-SKIP"); });
}

bool same_stream(const MediaPlaylist& a, const MediaPlaylist& b) {
  return std::ranges::equal(a.segments, b.segments, [](const Segment& x, const Segment& y) {
    return x.is_init == y.is_init && x.duration == y.duration && x.byte_range == y.byte_range &&
           redact_query(x.url) == redact_query(y.url);
  });
}

}  // namespace mivo::m3u8
