/*
 * Turns a format selection into the list of files to download and derives from that list how they
 * become one output. create_job_files names each job by its stream, and determine_merge_mode reads
 * the mode back from those names, so the stems in both must change together.
 */
#include "mivo/ytdlp_jobs.hpp"

#include <algorithm>
#include <array>

#include "mivo/core.hpp"

namespace mivo::ytdlp {
namespace {

// The pipeline picks its transfer by this class: "m3u8_native" becomes "m3u8",
// "http_dash_segments" becomes "dash", and anything else is "normal".
std::string stream_class(std::string_view protocol) {
  if (protocol.starts_with("m3u8")) return "m3u8";
  if (protocol.find("dash") != std::string_view::npos) return "dash";
  return "normal";
}

template <class F>
JobFile job_from(const F& format, std::string_view stem, const std::string& ext,
                 const std::optional<std::string>& codec) {
  JobFile job;
  job.url = format.url;
  // The extension comes from the page's description: no path separator may
  // reach a file name through it.
  job.file_name = std::string(stem) + "." + sanitize_filename(ext, kNamePieceBytes);
  job.protocol = stream_class(format.protocol);
  job.fragments = format.fragments;
  job.codec = codec;
  job.headers = format.http_headers;
  // Set after the format's headers are copied, so it replaces an entry under the same key; it asks
  // for unencoded bytes, which keeps byte ranges and sizes those of the file itself.
  job.headers["Accept-Encoding"] = "identity";
  if (format.cookies) job.headers["Cookie"] = *format.cookies;
  return job;
}

bool names(const std::vector<JobFile>& jobs, std::string_view prefix) {
  return std::ranges::any_of(
      jobs, [&](const JobFile& j) { return j.file_name.size() > 10 && j.file_name.starts_with(prefix); });
}

}  // namespace

std::string_view merge_mode_name(MergeMode mode) {
  // In the order of the enumerators.
  static constexpr std::array<std::string_view, 4> kNames = {"None", "AudioVideo", "VideoOnly", "AudioOnly"};
  return kNames.at(static_cast<std::size_t>(mode));
}

// Video must come before audio: the pipeline fetches in this order and muxes the first file as
// video and the second as audio. A selection without usable streams gives an empty list.
std::vector<JobFile> create_job_files(const FormatSelection& selection) {
  std::vector<JobFile> jobs;
  if (selection.video && !selection.audio_only) {
    jobs.push_back(job_from(*selection.video, "final_video", selection.video->video_ext, selection.video->vcodec));
  }
  if (selection.audio) {
    jobs.push_back(job_from(*selection.audio, "final_audio", selection.audio->audio_ext, selection.audio->acodec));
  }
  return jobs;
}

MergeMode determine_merge_mode(const std::vector<JobFile>& jobs) {
  bool video = names(jobs, "final_video");
  bool audio = names(jobs, "final_audio");
  if (video && audio) return MergeMode::AudioVideo;
  if (video) return MergeMode::VideoOnly;
  if (audio) return MergeMode::AudioOnly;
  return MergeMode::None;
}

}  // namespace mivo::ytdlp
