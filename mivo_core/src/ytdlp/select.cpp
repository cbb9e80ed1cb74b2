/*
 * Decides which video and audio formats are fetched and which subtitle tracks go with them, and
 * gives a track's language code and title. select_formats honours requested format ids and leaves
 * a stream without a match to auto_select_format, which ranks the offers through pick with a codec
 * test, H.264 for video and AAC for audio. Subtitle tracks are chosen separately, by language
 * code. Formats and tracks are returned as copies, so the MediaInfo stays as parsed.
 */
#include "mivo/ytdlp_select.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "mivo/text.hpp"

namespace mivo::ytdlp {
namespace {

// A format without an acodec is never preferred; the prefix test accepts profile suffixes, as in
// "mp4a.40.2".
bool aac(const AudioFormat& f) {
  if (!f.acodec) return false;
  std::string lower = to_lower_ascii(*f.acodec);
  return lower.starts_with("mp4a") || lower.starts_with("aac");
}

bool native(const VideoFormat& f) { return f.vcodec && is_macos_native_video(*f.vcodec); }

// The format of a kind to fetch: yt-dlp's own choice when it is of the
// preferred codec, else the last offered one that is, else yt-dlp's
// choice, else the last offered.
template <class F>
std::optional<F> pick(const std::vector<F>& offered, const std::optional<F>& chosen, bool (*preferred)(const F&)) {
  if (chosen && preferred(*chosen)) return chosen;
  // Searching from the back lets the later of two preferred formats win: with avc1 720p, avc1
  // 1080p and vp9 2160p offered in that order and vp9 chosen, the 1080p one is returned.
  const auto last_preferred = std::ranges::find_if(offered.rbegin(), offered.rend(), preferred);
  if (last_preferred != offered.rend()) return *last_preferred;
  if (chosen) return chosen;
  if (!offered.empty()) return offered.back();
  return std::nullopt;
}

template <class F>
std::optional<F> with_id(const std::vector<F>& offered, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto found = std::ranges::find(offered, *id, &F::format_id);
  if (found == offered.end()) return std::nullopt;
  return *found;
}

// Without a hyphen, find gives npos and substr keeps the whole code: "en" stays "en", and "en-US"
// becomes "en".
std::string_view base_of(std::string_view code) { return code.substr(0, code.find('-')); }

// Keys must be lower case, because iso639_2 lowers the tag and then compares exactly.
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
  const auto& chosen = info.choices.default_choice;
  FormatSelection s;
  if (!audio_only) s.video = pick(info.choices.video, chosen ? chosen->video : std::nullopt, native);
  s.audio = pick(info.choices.audio, chosen ? chosen->audio : std::nullopt, aac);
  s.audio_only = audio_only;
  return s;
}

FormatSelection select_formats(const MediaInfo& info, const std::optional<std::string>& video_format_id,
                               const std::optional<std::string>& audio_format_id, bool audio_only) {
  if (!video_format_id && !audio_format_id) return auto_select_format(info, audio_only);
  FormatSelection s;
  s.audio_only = audio_only;
  // An id that is absent or not offered falls back for its own stream only; the other stream keeps
  // its requested format. With audio_only, a video id has no effect.
  if (!audio_only) s.video = with_id(info.choices.video, video_format_id);
  if (!audio_only && !s.video) s.video = auto_select_format(info, false).video;
  s.audio = with_id(info.choices.audio, audio_format_id);
  if (!s.audio) s.audio = auto_select_format(info, audio_only).audio;
  return s;
}

std::vector<SubtitleTrack> select_subtitle_tracks(const std::vector<SubtitleTrack>& offered,
                                                  const std::vector<std::string>& wanted) {
  std::vector<SubtitleTrack> out;
  for (const auto& raw : wanted) {
    std::string_view code = trim_unicode(raw);
    if (code.empty()) continue;
    auto found =
        std::ranges::find_if(offered, [&](const auto& t) { return equals_ignore_ascii_case(t.lang_code, code); });
    // Base codes count only after the whole list has failed an exact match: "en" takes a later
    // "en" over an earlier "en-GB", while "en-US" takes whichever of the two comes first.
    if (found == offered.end()) {
      found = std::ranges::find_if(
          offered, [&](const auto& t) { return equals_ignore_ascii_case(base_of(t.lang_code), base_of(code)); });
    }
    if (found == offered.end()) continue;
    // Two wanted codes can reach one track, as "en-US" and "en-AU" do when only "en" is offered;
    // it is kept once.
    const bool already = std::ranges::any_of(
        out, [&](const auto& t) { return t.lang_code == found->lang_code && t.is_auto == found->is_auto; });
    if (!already) out.push_back(*found);
  }
  return out;
}

std::string iso639_2(std::string_view tag) {
  // "pt-BR" is looked up as "pt" and gives "por"; a base outside the table gives "und".
  const std::string base = to_lower_ascii(base_of(tag));
  const auto found = std::ranges::find(kIso639, std::string_view(base), &decltype(kIso639)::value_type::first);
  return found == kIso639.end() ? "und" : std::string(found->second);
}

std::string subtitle_title(const SubtitleTrack& track) {
  std::string name = track.lang_name.value_or(track.lang_code);
  if (track.is_auto) name += " (auto-generated)";
  return name;
}

}  // namespace mivo::ytdlp
