// The choices of a yt-dlp download that the user did not make: one video
// and one audio format (preferring H.264 video and AAC audio, which every
// player handles), the subtitle tracks for wanted language codes, and the
// language tag and title ffmpeg writes into a muxed subtitle stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/ytdlp_media.hpp"

namespace mivo::ytdlp {

// The video (unless audio_only) and the audio to fetch; `audio_only` of
// the result is the argument.
FormatSelection auto_select_format(const MediaInfo& info, bool audio_only);

// The user's ids first (the first format of its kind with that id, byte for
// byte), each kind without an id or without a match from auto_select_format.
FormatSelection select_formats(const MediaInfo& info, const std::optional<std::string>& video_format_id,
                               const std::optional<std::string>& audio_format_id, bool audio_only);

// H.264: the lower-cased codec begins with "avc" or "h264" or contains "h.264".
bool is_macos_native_video(std::string_view codec);

// "mp4", "m4v" or "mov", in any letter case.
bool is_mp4_container(std::string_view ext);

// One track per wanted code (trimmed; blanks skipped): exact match of the
// language code ignoring ASCII case, else the same base before "-"; a track
// already chosen (same code and kind) is not added twice.
std::vector<SubtitleTrack> select_subtitle_tracks(const std::vector<SubtitleTrack>& offered,
                                                  const std::vector<std::string>& wanted);

// The ISO 639-2 tag of a language tag's part before "-", "und" when unknown.
std::string iso639_2(std::string_view tag);

// The track's name (else its code), with " (auto-generated)" for captions.
std::string subtitle_title(const SubtitleTrack& track);

}  // namespace mivo::ytdlp
