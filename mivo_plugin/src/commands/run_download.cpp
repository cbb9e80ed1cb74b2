/*
 * Turns the loose arguments of a URL download, two of them optional JSON texts, into one `UrlTask`
 * and hands it to the URL runner. Both entry points build the task the same way and differ only in
 * whether they call `run_url_task` or `start_url_task`; the runner object wraps the second.
 */
#include "run_download.hpp"

#include <utility>

#include "mivo/url_runner.hpp"
#include "mivo/url_task_meta.hpp"

namespace mivo::plugin {

namespace {

UrlTask url_task(Core core, std::string task_id, std::string url, const std::optional<std::string>& headers_json,
                 const std::optional<std::string>& meta_json, SharedFlag cancel) {
  // The JSON texts are read here, on the calling thread, before the runner sees the task. The
  // values follow the field order of `UrlTask`, so reordering its fields means reordering this
  // list.
  return UrlTask{std::move(core),
                 std::move(task_id),
                 std::move(url),
                 task_headers_from_json(headers_json),
                 read_url_task_meta(meta_json),
                 std::move(cancel),
                 std::nullopt};
}

}  // namespace

void run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                  std::optional<std::string> meta_json, SharedFlag cancel) {
  run_url_task(
      url_task(std::move(core), std::move(task_id), std::move(url), headers_json, meta_json, std::move(cancel)));
}

void start_run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                        std::optional<std::string> meta_json, SharedFlag cancel) {
  start_url_task(
      url_task(std::move(core), std::move(task_id), std::move(url), headers_json, meta_json, std::move(cancel)));
}

DownloadRunner download_runner() {
  // Captures nothing, so the runner owns no state and may outlive whoever asked for it; each call
  // brings its own core and cancel flag.
  return [](Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
            std::optional<std::string> meta_json, SharedFlag cancel) {
    start_run_download(std::move(core), std::move(task_id), std::move(url), std::move(headers_json),
                       std::move(meta_json), std::move(cancel));
  };
}

}  // namespace mivo::plugin
