#include "mivo/ytdlp_select.hpp"

#include <array>
#include <utility>

#include "mivo/text.hpp"

namespace mivo::ytdlp {
namespace {

bool is_aac(const std::optional<std::string>& codec) {
  if (!codec) return false;
  std::string lower = to_lower_ascii(*codec);
  return lower.starts_with("mp4a") || lower.starts_with("aac");
}

bool native(const VideoFormat& f) { return f.vcodec && is_macos_native_video(*f.vcodec); }

std::optional<VideoFormat> pick_video(const MediaInfo& info) {
  const auto& list = info.choices.video;
  const VideoFormat* last_native = nullptr;
  for (const auto& v : list) {
    if (native(v)) last_native = &v;
  }
  const VideoFormat* last = list.empty() ? nullptr : &list.back();
  if (info.choices.default_choice) {
    const auto& d = info.choices.default_choice->video;
    if (d && native(*d)) return d;
    if (last_native) return *last_native;
    if (d) return d;
    if (last) return *last;
    return std::nullopt;
  }
  if (last_native) return *last_native;
  if (last) return *last;
  return std::nullopt;
}

std::optional<AudioFormat> pick_audio(const MediaInfo& info) {
  const auto& list = info.choices.audio;
  const AudioFormat* last_aac = nullptr;
  for (const auto& a : list) {
    if (is_aac(a.acodec)) last_aac = &a;
  }
  const AudioFormat* last = list.empty() ? nullptr : &list.back();
  if (info.choices.default_choice) {
    const auto& d = info.choices.default_choice->audio;
    if (d && is_aac(d->acodec)) return d;
    if (last_aac) return *last_aac;
    if (d) return d;
    if (last) return *last;
    return std::nullopt;
  }
  if (last_aac) return *last_aac;
  if (last) return *last;
  return std::nullopt;
}

std::string_view base_of(std::string_view code) { return code.substr(0, code.find('-')); }

constexpr std::array<std::pair<std::string_view, std::string_view>, 51> kIso639 = {{
    {"en", "eng"}, {"zh", "chi"}, {"es", "spa"}, {"fr", "fra"},  {"de", "deu"}, {"ja", "jpn"}, {"ko", "kor"},
    {"pt", "por"}, {"ru", "rus"}, {"ar", "ara"}, {"it", "ita"},  {"nl", "nld"}, {"hi", "hin"}, {"id", "ind"},
    {"th", "tha"}, {"vi", "vie"}, {"tr", "tur"}, {"pl", "pol"},  {"uk", "ukr"}, {"fi", "fin"}, {"sv", "swe"},
    {"no", "nor"}, {"nb", "nor"}, {"nn", "nor"}, {"da", "dan"},  {"el", "ell"}, {"he", "heb"}, {"iw", "heb"},
    {"cs", "ces"}, {"hu", "hun"}, {"ro", "ron"}, {"sk", "slk"},  {"bg", "bul"}, {"hr", "hrv"}, {"sr", "srp"},
    {"ca", "cat"}, {"ms", "msa"}, {"tl", "fil"}, {"fil", "fil"}, {"fa", "fas"}, {"ta", "tam"}, {"te", "tel"},
    {"ur", "urd"}, {"bn", "ben"}, {"lt", "lit"}, {"lv", "lav"},  {"et", "est"}, {"sl", "slv"}, {"is", "isl"},
    {"ga", "gle"}, {"cy", "cym"},
}};

}  // namespace

bool is_macos_native_video(std::string_view codec) {
  std::string lower = to_lower_ascii(codec);
  return lower.starts_with("avc") || lower.starts_with("h264") || lower.find("h.264") != std::string::npos;
}

bool is_mp4_container(std::string_view ext) {
  std::string lower = to_lower_ascii(ext);
  return lower == "mp4" || lower == "m4v" || lower == "mov";
}

FormatSelection auto_select_format(const MediaInfo& info, bool audio_only) {
  FormatSelection s;
  if (!audio_only) s.video = pick_video(info);
  s.audio = pick_audio(info);
  s.audio_only = audio_only;
  return s;
}

FormatSelection select_formats(const MediaInfo& info, const std::optional<std::string>& video_format_id,
                               const std::optional<std::string>& audio_format_id, bool audio_only) {
  if (!video_format_id && !audio_format_id) return auto_select_format(info, audio_only);
  FormatSelection s;
  s.audio_only = audio_only;
  if (!audio_only) {
    if (video_format_id) {
      for (const auto& v : info.choices.video) {
        if (v.format_id == *video_format_id) {
          s.video = v;
          break;
        }
      }
    }
    if (!s.video) s.video = auto_select_format(info, false).video;
  }
  if (audio_format_id) {
    for (const auto& a : info.choices.audio) {
      if (a.format_id == *audio_format_id) {
        s.audio = a;
        break;
      }
    }
  }
  if (!s.audio) s.audio = auto_select_format(info, audio_only).audio;
  return s;
}

std::vector<SubtitleTrack> select_subtitle_tracks(const std::vector<SubtitleTrack>& offered,
                                                  const std::vector<std::string>& wanted) {
  std::vector<SubtitleTrack> out;
  for (const auto& raw : wanted) {
    std::string_view code = trim_unicode(raw);
    if (code.empty()) continue;
    const SubtitleTrack* found = nullptr;
    for (const auto& t : offered) {
      if (equals_ignore_ascii_case(t.lang_code, code)) {
        found = &t;
        break;
      }
    }
    if (found == nullptr) {
      for (const auto& t : offered) {
        if (equals_ignore_ascii_case(base_of(t.lang_code), base_of(code))) {
          found = &t;
          break;
        }
      }
    }
    if (found == nullptr) continue;
    bool already = false;
    for (const auto& t : out) already = already || (t.lang_code == found->lang_code && t.is_auto == found->is_auto);
    if (!already) out.push_back(*found);
  }
  return out;
}

std::string iso639_2(std::string_view tag) {
  std::string base = to_lower_ascii(base_of(tag));
  for (const auto& [code, result] : kIso639) {
    if (code == base) return std::string(result);
  }
  return "und";
}

std::string subtitle_title(const SubtitleTrack& track) {
  std::string name = track.lang_name.value_or(track.lang_code);
  if (track.is_auto) name += " (auto-generated)";
  return name;
}

}  // namespace mivo::ytdlp
