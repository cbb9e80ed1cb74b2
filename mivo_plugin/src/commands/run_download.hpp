// The command layer's side of the URL-task runner: a registered task's
// stored texts (headers and meta JSON) handed to the engine's one runner.
#pragma once

#include <optional>
#include <string>

#include "mivo/core.hpp"
#include "mivo/sync.hpp"

namespace mivo::plugin {

// Runs one URL task to its end on the calling thread (see run_url_task):
// the headers and meta are read once, here.
void run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                  std::optional<std::string> meta_json, SharedFlag cancel);

// Does what run_download does and returns at once: the run waits for its
// permit without a thread of its own and gets one with the permit.
void start_run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                        std::optional<std::string> meta_json, SharedFlag cancel);

// The download runner init_core installs in the core for resumed tasks.
DownloadRunner download_runner();

}  // namespace mivo::plugin
