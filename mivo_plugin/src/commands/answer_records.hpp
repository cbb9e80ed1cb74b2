// The records that command bodies make themselves as their answers; keys in
// ascending order, as the interface has always received them.
#pragma once

#include <optional>
#include <string>

#include "mivo/json_record.hpp"

namespace mivo::plugin::bodies {

// `thumbnail` in the modes "path" and "store_base64": the cached file.
struct ThumbnailFile {
  std::string path;
};

constexpr auto json_shape(json::Type<ThumbnailFile>) {
  return json::record<ThumbnailFile>("ThumbnailFile", json::field("path", &ThumbnailFile::path));
}

// `thumbnail` in the mode "base64": the cached file's bytes.
struct ThumbnailData {
  std::string base64;
};

constexpr auto json_shape(json::Type<ThumbnailData>) {
  return json::record<ThumbnailData>("ThumbnailData", json::field("base64", &ThumbnailData::base64));
}

// `python_status`: whether a Python bridge is stored.
struct PythonStatus {
  bool initialized = false;
};

constexpr auto json_shape(json::Type<PythonStatus>) {
  return json::record<PythonStatus>("PythonStatus", json::field("initialized", &PythonStatus::initialized));
}

// `init_python`: whether the runtime is ready, where its interpreter is and
// which yt-dlp it holds (none when not installed).
struct PythonInitResult {
  bool initialized = false;
  std::string python_path;
  std::optional<std::string> ytdlp_version;
};

constexpr auto json_shape(json::Type<PythonInitResult>) {
  using json::field;
  using R = PythonInitResult;
  return json::record<R>("PythonInitResult", field("initialized", &R::initialized),
                         field("python_path", &R::python_path), field("ytdlp_version", &R::ytdlp_version));
}

// `ensure_ytdlp`: the yt-dlp version now installed.
struct YtdlpVersion {
  std::string version;
};

constexpr auto json_shape(json::Type<YtdlpVersion>) {
  return json::record<YtdlpVersion>("YtdlpVersion", json::field("version", &YtdlpVersion::version));
}

// `ffmpeg_status`: the ffmpeg found, if any; `system` when it is the
// system's own rather than the managed one, `installable` when this build
// has archives to install one from.
struct FfmpegStatus {
  bool installable = false;
  bool installed = false;
  std::optional<std::string> path;
  bool system = false;
  std::optional<std::string> version;
};

constexpr auto json_shape(json::Type<FfmpegStatus>) {
  using json::field;
  using S = FfmpegStatus;
  return json::record<S>("FfmpegStatus", field("installable", &S::installable), field("installed", &S::installed),
                         field("path", &S::path), field("system", &S::system), field("version", &S::version));
}

// `install_ffmpeg`: the installed ffmpeg.
struct FfmpegInstalled {
  bool installed = true;
  std::string path;
};

constexpr auto json_shape(json::Type<FfmpegInstalled>) {
  using json::field;
  return json::record<FfmpegInstalled>("FfmpegInstalled", field("installed", &FfmpegInstalled::installed),
                                       field("path", &FfmpegInstalled::path));
}

}  // namespace mivo::plugin::bodies
