#include "mivo/ytdlp_media.hpp"

#include <cmath>
#include <limits>

#include "mivo/json_reader.hpp"

namespace mivo::ytdlp {
namespace {

using nlohmann::json;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> number_at(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Only a JSON integer without a minus sign that fits in 64 bits: the reader
// keeps exactly those as unsigned numbers.
std::optional<std::uint64_t> unsigned_at(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// A text that is not exactly "none" names a stream the format carries.
bool is_set_extension(const json& entry, std::string_view key) {
  const json* v = member(entry, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() != "none";
}

// (duration × rate) × 0.125, truncated toward zero into 64 bits.
std::uint64_t size_estimate(double duration, double rate) {
  double bytes = (duration * rate) * 0.125;
  if (std::isnan(bytes) || bytes <= 0) return 0;
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

HeaderMap parse_http_headers(const json& entry) {
  HeaderMap headers;
  const json* v = member(entry, "http_headers");
  if (v == nullptr || !v->is_object()) return headers;
  for (const auto& [name, value] : v->items()) {
    if (value.is_string()) headers[name] = value.get<std::string>();
  }
  return headers;
}

// The members both kinds of format have; none without a protocol, an
// extension (`ext_key`, kept in `ext`) or an address.
template <class F>
std::optional<F> read_format(const json& entry, std::string_view ext_key, std::string F::*ext) {
  auto protocol = string_at(entry, "protocol");
  auto extension = string_at(entry, ext_key);
  auto url = string_at(entry, "url");
  if (!protocol || !extension || !url) return std::nullopt;
  F f;
  f.protocol = std::move(*protocol);
  f.*ext = std::move(*extension);
  f.url = std::move(*url);
  f.format_id = string_at(entry, "format_id").value_or("");
  f.filesize = unsigned_at(entry, "filesize");
  f.filesize_approx = unsigned_at(entry, "filesize_approx");
  f.tbr = number_at(entry, "tbr");
  f.format_note = string_at(entry, "format_note");
  f.http_headers = parse_http_headers(entry);
  f.cookies = string_at(entry, "cookies");
  f.fragments = parse_fragments(entry);
  return f;
}

std::optional<std::string> resolve_fragment(std::string raw, const std::optional<std::string>& base,
                                            const std::optional<std::string>& query) {
  std::string address;
  if (raw.starts_with("http://") || raw.starts_with("https://")) {
    address = std::move(raw);
  } else if (base) {
    address = *base + raw;
  } else {
    return std::nullopt;
  }
  if (query && address.find('?') == std::string::npos) address += "?" + *query;
  return address;
}

// One entry of "formats" (requested = false) or "requested_formats"
// (requested = true); `duration` is 0 when the record has none. Nothing
// when the entry is not readable as that kind.
std::optional<VideoFormat> parse_video_format(const json& entry, bool requested, double duration) {
  auto f = read_format(entry, "video_ext", &VideoFormat::video_ext);
  if (!f) return std::nullopt;
  if (!f->filesize && !f->filesize_approx) {
    if (f->tbr && *f->tbr > 0) {
      f->filesize_approx = size_estimate(duration, *f->tbr * 1024);
    } else if (!requested) {
      return std::nullopt;
    }
  }
  f->resolution = string_at(entry, "resolution");
  if (!f->resolution && !requested) return std::nullopt;
  f->vcodec = string_at(entry, "vcodec");
  return f;
}

std::optional<AudioFormat> parse_audio_format(const json& entry, bool requested, double duration) {
  auto f = read_format(entry, "audio_ext", &AudioFormat::audio_ext);
  if (!f) return std::nullopt;
  if (!f->filesize && !f->filesize_approx) {
    if (f->tbr) {
      // Without a usable rate, 128 kbit/s.
      double rate = *f->tbr > 0 ? *f->tbr * 1024 : 131072.0;
      f->filesize_approx = size_estimate(duration, rate);
    } else if (!requested) {
      return std::nullopt;
    }
  }
  f->acodec = string_at(entry, "acodec");
  f->abr = number_at(entry, "abr");
  if (auto asr = unsigned_at(entry, "asr")) f->asr = static_cast<std::uint32_t>(*asr);
  return f;
}

// Subtitle formats ffmpeg reads, so a track can be muxed. TTML is not among
// them: ffmpeg only writes it.
bool ffmpeg_reads_subtitle(std::string_view ext) { return ext == "vtt" || ext == "srt" || ext == "ass"; }

// Appends the languages of a "subtitles" or "automatic_captions" object, in
// ascending key order, each from its first entry only.
void collect_subtitle_dict(const json* value, bool is_auto, std::vector<SubtitleTrack>& out) {
  if (value == nullptr || !value->is_object()) return;
  // nlohmann's object keeps its keys in ascending byte order.
  for (const auto& [lang, entries] : value->items()) {
    if (!entries.is_array() || entries.empty()) continue;
    // The first entry with an address in a format ffmpeg reads; without
    // one, the first entry as it is (it can still become a sidecar).
    const json* chosen = nullptr;
    for (const json& entry : entries) {
      auto url = string_at(entry, "url");
      if (url && !url->empty() && ffmpeg_reads_subtitle(string_at(entry, "ext").value_or("vtt"))) {
        chosen = &entry;
        break;
      }
    }
    if (chosen == nullptr) chosen = &entries.front();
    auto url = string_at(*chosen, "url");
    if (!url || url->empty()) continue;
    out.push_back({.lang_code = lang,
                   .lang_name = string_at(*chosen, "name"),
                   .ext = string_at(*chosen, "ext").value_or("vtt"),
                   .url = std::move(*url),
                   .is_auto = is_auto});
  }
}

}  // namespace

std::vector<std::string> parse_fragments(const json& entry) {
  std::vector<std::string> out;
  const json* fragments = member(entry, "fragments");
  if (fragments == nullptr || !fragments->is_array()) return out;
  std::optional<std::string> base = string_at(entry, "fragment_base_url");
  std::optional<std::string> query;
  if (auto manifest = string_at(entry, "manifest_url")) {
    auto q = manifest->find('?');
    if (q != std::string::npos) query = manifest->substr(q + 1);
  }
  if (auto init = string_at(entry, "init_url")) {
    if (auto resolved = resolve_fragment(*init, base, query)) out.push_back(std::move(*resolved));
  }
  for (const json& element : *fragments) {
    std::optional<std::string> raw = string_at(element, "url");
    if (!raw) raw = string_at(element, "path");
    if (!raw && element.is_string()) raw = element.get<std::string>();
    if (!raw) continue;
    if (auto resolved = resolve_fragment(std::move(*raw), base, query)) out.push_back(std::move(*resolved));
  }
  return out;
}

Result<MediaInfo> parse_ytdlp_output(std::string_view text) {
  auto parsed = mivo::json::parse_value(text);
  if (!parsed) return fail(Failure(FailureKind::BadAnswer, "JSON parse error: " + parsed.error().text));
  const json* record = &*parsed;
  if (const json* entries = member(*record, "entries"); entries != nullptr && entries->is_array()) {
    if (entries->empty()) return fail(Failure(FailureKind::NotAVideo, "Empty playlist"));
    record = &entries->front();
  }

  MediaInfo info;
  info.title = string_at(*record, "title").value_or("Unknown");
  info.duration = number_at(*record, "duration");
  info.duration_string = string_at(*record, "duration_string");
  info.thumbnail = string_at(*record, "thumbnail");
  info.description = string_at(*record, "description");
  info.uploader = string_at(*record, "uploader");
  double duration = info.duration.value_or(0);

  const json* formats = member(*record, "formats");
  if (formats == nullptr || !formats->is_array()) return fail(Failure(FailureKind::NotAVideo, "No formats found"));

  auto take_requested = [&](const json& entry, FormatSelection& selection) {
    if (is_set_extension(entry, "video_ext")) {
      if (auto v = parse_video_format(entry, true, duration)) selection.video = std::move(*v);
    } else if (is_set_extension(entry, "audio_ext")) {
      if (auto a = parse_audio_format(entry, true, duration)) selection.audio = std::move(*a);
    }
  };
  if (const json* requested = member(*record, "requested_formats"); requested != nullptr && requested->is_array()) {
    FormatSelection& selection = info.choices.default_choice.emplace();
    for (const json& entry : *requested) take_requested(entry, selection);
  } else if (string_at(*record, "url") && string_at(*record, "protocol")) {
    // yt-dlp chose one format that needs no merge (a plain <video src>):
    // its fields stand in the record itself, and it is the default.
    take_requested(*record, info.choices.default_choice.emplace());
  }

  for (const json& entry : *formats) {
    bool video = is_set_extension(entry, "video_ext");
    bool audio = is_set_extension(entry, "audio_ext");
    if (video && audio) continue;  // muxed formats are never offered
    if (video) {
      if (auto v = parse_video_format(entry, false, duration)) info.choices.video.push_back(std::move(*v));
    } else if (audio) {
      if (auto a = parse_audio_format(entry, false, duration)) info.choices.audio.push_back(std::move(*a));
    }
  }

  collect_subtitle_dict(member(*record, "subtitles"), false, info.subtitles);
  collect_subtitle_dict(member(*record, "automatic_captions"), true, info.subtitles);
  return info;
}

}  // namespace mivo::ytdlp
