// The streams one yt-dlp download fetches (job files) and how they become
// one file (the merge mode).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/ytdlp_media.hpp"

namespace mivo::ytdlp {

// One stream to fetch.
struct JobFile {
  std::string url;
  std::string file_name;  // "final_video.{ext}" / "final_audio.{ext}", the extension made safe
  std::string protocol;   // "m3u8", "dash" or "normal"
  std::vector<std::string> fragments;
  std::optional<std::string> codec;
  HeaderMap headers;  // the format's, Accept-Encoding identity, Cookie from its cookies
};

enum class MergeMode { None, AudioVideo, VideoOnly, AudioOnly };

// "None", "AudioVideo", "VideoOnly", "AudioOnly".
std::string_view merge_mode_name(MergeMode mode);

// The video job (unless audio_only), then the audio job.
std::vector<JobFile> create_job_files(const FormatSelection& selection);

MergeMode determine_merge_mode(const std::vector<JobFile>& jobs);

}  // namespace mivo::ytdlp
