// yt-dlp's information record of a page read into a MediaInfo: the page's
// facts, the video-only and audio-only formats it offers, the pair yt-dlp
// itself would download, and the subtitle tracks; and the record the
// interface receives. Pure functions: no input or output, no state.
//
// The reader is lenient: a key that is missing or of the wrong JSON type
// counts as absent. Only three conditions fail a record: "JSON parse error:
// {}" (BadAnswer), "Empty playlist" and "No formats found" (NotAVideo).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/json_record.hpp"
#include "mivo/result.hpp"

namespace mivo::ytdlp {

using HeaderMap = std::map<std::string, std::string>;

struct VideoFormat {
  std::string format_id;
  std::optional<std::string> format_note;
  std::string url;
  std::string video_ext;
  std::optional<std::string> vcodec;
  std::optional<std::string> resolution;
  std::optional<std::uint64_t> filesize;
  std::optional<std::uint64_t> filesize_approx;
  std::optional<double> tbr;
  std::string protocol;
  HeaderMap http_headers;
  std::optional<std::string> cookies;
  std::vector<std::string> fragments;  // resolved fragment addresses, init section first
};

struct AudioFormat {
  std::string format_id;
  std::optional<std::string> format_note;
  std::string url;
  std::string audio_ext;
  std::optional<std::string> acodec;
  std::optional<double> abr;
  std::optional<std::uint32_t> asr;
  std::optional<std::uint64_t> filesize;
  std::optional<std::uint64_t> filesize_approx;
  std::optional<double> tbr;
  std::string protocol;
  HeaderMap http_headers;
  std::optional<std::string> cookies;
  std::vector<std::string> fragments;
};

// The formats of one download; `audio_only` is never written to JSON.
struct FormatSelection {
  std::optional<VideoFormat> video;
  std::optional<AudioFormat> audio;
  bool audio_only = false;
};

struct FormatChoices {
  std::optional<FormatSelection> default_choice;  // JSON key "default"
  std::vector<VideoFormat> video;
  std::vector<AudioFormat> audio;
};

struct SubtitleTrack {
  std::string lang_code;
  std::optional<std::string> lang_name;
  std::string ext;
  std::string url;
  bool is_auto = false;
};

struct MediaInfo {
  std::string title;
  std::optional<double> duration;
  std::optional<std::string> duration_string;
  std::optional<std::string> thumbnail;
  std::optional<std::string> description;
  std::optional<std::string> uploader;
  FormatChoices choices;
  std::vector<SubtitleTrack> subtitles;  // manual tracks first, then automatic captions
};

// The JSON forms the interface receives, every object's keys in ascending
// order, absent members left out. Cookies have no JSON form: they stay in
// the engine (for_interface() empties the header maps too).
constexpr auto json_shape(json::Type<VideoFormat>) {
  using json::field;
  using F = VideoFormat;
  return json::record<F>("VideoFormat", field("filesize", &F::filesize).skip_if_none(),
                         field("filesize_approx", &F::filesize_approx).skip_if_none(),
                         field("format_id", &F::format_id), field("format_note", &F::format_note).skip_if_none(),
                         field("fragments", &F::fragments).skip_if_empty(), field("http_headers", &F::http_headers),
                         field("protocol", &F::protocol), field("resolution", &F::resolution).skip_if_none(),
                         field("tbr", &F::tbr).skip_if_none(), field("url", &F::url),
                         field("vcodec", &F::vcodec).skip_if_none(), field("video_ext", &F::video_ext));
}

constexpr auto json_shape(json::Type<AudioFormat>) {
  using json::field;
  using F = AudioFormat;
  return json::record<F>("AudioFormat", field("abr", &F::abr).skip_if_none(),
                         field("acodec", &F::acodec).skip_if_none(), field("asr", &F::asr).skip_if_none(),
                         field("audio_ext", &F::audio_ext), field("filesize", &F::filesize).skip_if_none(),
                         field("filesize_approx", &F::filesize_approx).skip_if_none(),
                         field("format_id", &F::format_id), field("format_note", &F::format_note).skip_if_none(),
                         field("fragments", &F::fragments).skip_if_empty(), field("http_headers", &F::http_headers),
                         field("protocol", &F::protocol), field("tbr", &F::tbr).skip_if_none(), field("url", &F::url));
}

// `audio_only` is the engine's choice, never written.
constexpr auto json_shape(json::Type<FormatSelection>) {
  using json::field;
  return json::record<FormatSelection>("FormatSelection", field("audio", &FormatSelection::audio).skip_if_none(),
                                       field("video", &FormatSelection::video).skip_if_none());
}

constexpr auto json_shape(json::Type<FormatChoices>) {
  using json::field;
  using C = FormatChoices;
  return json::record<C>("FormatChoices", field("audio", &C::audio),
                         field("default", &C::default_choice).skip_if_none(), field("video", &C::video));
}

constexpr auto json_shape(json::Type<SubtitleTrack>) {
  using json::field;
  using T = SubtitleTrack;
  return json::record<T>("SubtitleTrack", field("ext", &T::ext), field("is_auto", &T::is_auto),
                         field("lang_code", &T::lang_code), field("lang_name", &T::lang_name).skip_if_none(),
                         field("url", &T::url));
}

constexpr auto json_shape(json::Type<MediaInfo>) {
  using json::field;
  using M = MediaInfo;
  return json::record<M>(
      "MediaInfo", field("choices", &M::choices), field("description", &M::description).skip_if_none(),
      field("duration", &M::duration).skip_if_none(), field("duration_string", &M::duration_string).skip_if_none(),
      field("subtitles", &M::subtitles).skip_if_empty(), field("thumbnail", &M::thumbnail).skip_if_none(),
      field("title", &M::title), field("uploader", &M::uploader).skip_if_none());
}

// The record of the page (the first entry of a playlist).
Result<MediaInfo> parse_ytdlp_output(std::string_view text);

// The entry's fragment addresses: "init_url" first, each resolved against
// "fragment_base_url" and given the query of "manifest_url" when it has none.
std::vector<std::string> parse_fragments(const nlohmann::json& entry);

// What the interface may see of `info`: header values and cookies can carry
// a page's session, so every format's `http_headers` is emptied and its
// `cookies` dropped.
MediaInfo for_interface(MediaInfo info);

// The JSON value of for_interface(info).
nlohmann::json to_json(const MediaInfo& info);

}  // namespace mivo::ytdlp
