// yt-dlp's information record of a page read into a MediaInfo: the page's
// facts, the video-only and audio-only formats it offers, the pair yt-dlp
// itself would download, and the subtitle tracks; and the JSON value the
// interface receives. Pure functions: no input or output, no state.
//
// The reader is lenient: a key that is missing or of the wrong JSON type
// counts as absent. Only three conditions fail a record: "JSON parse error:
// {}", "Empty playlist" and "No formats found".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// The record of the page (the first entry of a playlist).
Result<MediaInfo> parse_ytdlp_output(std::string_view text);

// One entry of "formats" (requested = false) or "requested_formats"
// (requested = true); `duration` is 0 when the record has none. Nothing
// when the entry is not readable as that kind.
std::optional<VideoFormat> parse_video_format(const nlohmann::json& entry, bool requested, double duration);
std::optional<AudioFormat> parse_audio_format(const nlohmann::json& entry, bool requested, double duration);

// The string members of the entry's "http_headers" object.
HeaderMap parse_http_headers(const nlohmann::json& entry);

// The entry's fragment addresses: "init_url" first, each resolved against
// "fragment_base_url" and given the query of "manifest_url" when it has none.
std::vector<std::string> parse_fragments(const nlohmann::json& entry);

// Appends the languages of a "subtitles" or "automatic_captions" object, in
// ascending key order, each from its first entry only.
void collect_subtitle_dict(const nlohmann::json* value, bool is_auto, std::vector<SubtitleTrack>& out);

// The JSON value the interface receives, every object's keys sorted. Header
// values and cookies stay in the engine: `http_headers` is always written
// as an empty object and `cookies` never.
nlohmann::json to_json(const MediaInfo& info);

}  // namespace mivo::ytdlp
