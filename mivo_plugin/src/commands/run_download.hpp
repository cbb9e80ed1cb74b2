// The download task runner: carries one URL task from its permit to its
// end through the HLS engine or the yt-dlp pipeline, and reports the
// outcome to the core (complete_task, fail_task or stop_task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/core.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/sync.hpp"

namespace mivo::plugin {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The task's headers JSON read as [[name, value], ...] of texts; anything
// else (absent, not JSON, another shape) gives no headers.
HeaderPairs header_pairs_from_json(const std::optional<std::string>& headers_json);

// What a run reads of the task's meta JSON; a key of another JSON type
// counts as absent.
struct RunMeta {
  std::optional<std::string> name;
  bool audio_only = false;  // only the JSON value true
  std::optional<std::string> video_format_id;
  std::optional<std::string> audio_format_id;
  std::optional<std::vector<std::string>> subtitle_langs;  // text items in order
  std::optional<std::string> output_dir;
  std::optional<std::string> payload;
  std::optional<std::string> thumbnail;
};
RunMeta run_meta_from_json(const std::optional<std::string>& meta_json);

// Whether a meta thumbnail is a web address for the thumbnail side task
// (its first four bytes are "http").
bool is_web_thumbnail(std::string_view thumbnail);

// Runs one URL task to its end on the calling thread: thumbnail side task,
// download permit, "Running" and TaskStarted, then the engine (HLS by the
// URL's name, else by what one request to it answers: yt-dlp for a web
// page, the direct downloader for a single file), then complete_task,
// stop_task (cancelled with the user-paused flag up) or fail_task, also
// when an engine throws; the permit is released after that report.
void run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                  std::optional<std::string> meta_json, SharedFlag cancel);

// Does what run_download does and returns at once: the run waits for its
// permit without a thread of its own and gets one with the permit.
void start_run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                        std::optional<std::string> meta_json, SharedFlag cancel);

// The download runner init_core installs in the core for resumed tasks.
DownloadRunner download_runner();

}  // namespace mivo::plugin
