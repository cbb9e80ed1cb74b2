#include "mivo/ytdlp_media.hpp"

namespace mivo::ytdlp {
namespace {

using nlohmann::json;

template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// The fields both kinds share. Header values and cookies can carry a
// page's session: the interface gets neither.
template <class F>
void put_common(json& j, const F& f) {
  j["format_id"] = f.format_id;
  put(j, "format_note", f.format_note);
  j["url"] = f.url;
  put(j, "filesize", f.filesize);
  put(j, "filesize_approx", f.filesize_approx);
  put(j, "tbr", f.tbr);
  j["protocol"] = f.protocol;
  j["http_headers"] = json::object();
  if (!f.fragments.empty()) j["fragments"] = f.fragments;
}

json video_json(const VideoFormat& f) {
  json j = json::object();
  put_common(j, f);
  j["video_ext"] = f.video_ext;
  put(j, "vcodec", f.vcodec);
  put(j, "resolution", f.resolution);
  return j;
}

json audio_json(const AudioFormat& f) {
  json j = json::object();
  put_common(j, f);
  j["audio_ext"] = f.audio_ext;
  put(j, "acodec", f.acodec);
  put(j, "abr", f.abr);
  put(j, "asr", f.asr);
  return j;
}

}  // namespace

json to_json(const MediaInfo& info) {
  json j = json::object();
  j["title"] = info.title;
  put(j, "duration", info.duration);
  put(j, "duration_string", info.duration_string);
  put(j, "thumbnail", info.thumbnail);
  put(j, "description", info.description);
  put(j, "uploader", info.uploader);

  json choices = json::object();
  if (info.choices.default_choice) {
    json d = json::object();
    if (info.choices.default_choice->video) d["video"] = video_json(*info.choices.default_choice->video);
    if (info.choices.default_choice->audio) d["audio"] = audio_json(*info.choices.default_choice->audio);
    choices["default"] = std::move(d);
  }
  choices["video"] = json::array();
  for (const auto& v : info.choices.video) choices["video"].push_back(video_json(v));
  choices["audio"] = json::array();
  for (const auto& a : info.choices.audio) choices["audio"].push_back(audio_json(a));
  j["choices"] = std::move(choices);

  if (!info.subtitles.empty()) {
    json subs = json::array();
    for (const auto& s : info.subtitles) {
      json t = json::object();
      t["lang_code"] = s.lang_code;
      put(t, "lang_name", s.lang_name);
      t["ext"] = s.ext;
      t["url"] = s.url;
      t["is_auto"] = s.is_auto;
      subs.push_back(std::move(t));
    }
    j["subtitles"] = std::move(subs);
  }
  return j;
}

}  // namespace mivo::ytdlp
