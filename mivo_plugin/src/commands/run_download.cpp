#include "run_download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/debug_log.hpp"
#include "mivo/direct_download.hpp"
#include "mivo/fault.hpp"
#include "mivo/file_names.hpp"
#include "mivo/permit_queue.hpp"
#include "mivo/text.hpp"
#include "mivo/task_progress.hpp"
#include "mivo/url.hpp"
#include "mivo/url_task.hpp"
#include "mivo/ytdlp_download.hpp"

namespace mivo::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultName = "download";
constexpr std::string_view kDefaultBundle = "app.corvalent.mivo";
// How much lower than the rest of the process a download runs.
constexpr int kDownloadNiceness = 5;

std::optional<std::string> text_member(const nlohmann::json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// Puts the calling thread, and so every thread and child process it starts
// (segment workers, remux feeders, ffmpeg), behind the rest of the process:
// dozens of them per download, busy on a loaded machine, would otherwise
// make the event forwarder and the command threads wait for a processor.
// Only lowers, which needs no privilege; a failure leaves things as they are.
void run_in_background() {
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, self);
  if (current == -1 && errno != 0) return;
  (void)setpriority(PRIO_PROCESS, self, std::min(current + kDownloadNiceness, 19));
}

void run_thumbnail(Core core, std::string id, HeaderPairs headers, std::string url) {
  auto path = core.fetch_thumbnail_path_with_headers(url, headers, std::nullopt);
  if (path) core.update_task_meta(id, std::nullopt, std::move(*path), 0);
}

void run_hls(Core& core, const std::string& id, const std::string& url, const HeaderPairs& headers, const RunMeta& meta,
             const std::string& output_dir, const SharedFlag& cancel) {
  const AppSettings settings = core.get_settings();
  m3u8::M3u8Request request;
  request.url = url;
  request.headers = headers;
  request.output_dir = output_dir;
  // A name only ever names a file inside the output folder. One without a
  // separator goes in unchanged when the name rule lets it (with room for
  // ".mp4.mvd"), so a resumed run finds its work folder.
  std::string name = meta.name.value_or(stream_task_name(std::nullopt, url));
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) name = sanitize_filename(name);
  request.name = safe_name(name, kDefaultName, kNameMaxBytes - std::string_view(".mp4.mvd").size());
  request.cancel = cancel;
  request.segment_concurrency = static_cast<unsigned>(std::max<std::uint64_t>(settings.default_segments, 1));
  auto pacer = std::make_shared<HlsProgressPacer>(
      [core, id](std::uint64_t speed, std::uint64_t bytes, double progress) mutable {
        note_shown_bytes(id, bytes);
        core.update_task_progress(id, speed, bytes, progress);
      },
      std::chrono::milliseconds(settings.progress_update_ms));
  // The count goes on from the segments an earlier run left.
  pacer->start_from(hls_bytes_on_disk(output_dir, request.name));
  pacer->show_at_least(shown_bytes(id));
  request.progress = [pacer](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
    (*pacer)(phase, done, total, bytes);
  };
  request.payload = meta.payload;
  request.ad_hooks = core.build_m3u8_ad_hooks(id);
  request.preview_hook = core.build_m3u8_preview_hook(id);

  auto outcome = m3u8::download_m3u8(request);
  pacer->finish();
  if (!outcome) return end_url_run_failed(core, id, cancel, std::move(outcome).error());
  // The card offers the preview only while the download runs: a finished
  // one keeps no server (its descriptors and thread) behind.
  outcome->preview.reset();
  core.remove_preview_server(id);
  forget_shown_bytes(id);
  core.complete_task(id, outcome->bytes, path_text(outcome->path), outcome->warning);
}

// A single file through the direct downloader, into the output folder
// under the URL's file name; a partial file of an earlier run is resumed.
void run_direct(Core& core, const std::string& id, const std::string& url, const HeaderPairs& headers,
                const std::string& output_dir, const SharedFlag& cancel) {
  const AppSettings settings = core.get_settings();
  std::error_code ec;
  fs::create_directories(output_dir, ec);  // a failure shows when the file is opened
  const std::string file_name = single_file_name(url);
  const fs::path output = fs::path(output_dir) / file_name;
  nlohmann::json header_object = nlohmann::json::object();
  for (const auto& [name, value] : headers) header_object[name] = value;
  DirectDownload download;
  download.url = url;
  download.output = output;
  if (!headers.empty()) download.headers = std::move(header_object);
  download.task_id = id;
  download.cancel = cancel;
  download.interval_ms = settings.progress_update_ms;
  download.delta = core.config().progress_delta;
  report_to_task(download, core);
  fmt::print(stderr, "[mivo-plugin] direct download of {} -> {:?}\n", redact_query(url), path_text(output));
  DownloadOutcome outcome = download_to_file_cancellable(download);
  if (auto* done = std::get_if<download::Done>(&outcome)) {
    core.complete_task(id, done->bytes, path_text(output), std::nullopt);
    return;
  }
  if (std::holds_alternative<download::Cancelled>(outcome)) return end_url_run_failed(core, id, cancel, "cancelled");
  end_url_run_failed(core, id, cancel, std::get<download::Failed>(outcome).report.message);
}

void run_ytdlp(Core& core, const std::string& id, const std::string& url, const HeaderPairs& headers,
               const RunMeta& meta, const std::string& output_dir, const SharedFlag& cancel) {
  const std::string bundle = core.config().bundle_id.value_or(std::string(kDefaultBundle));
  fmt::print(stderr, "[mivo-plugin] calling download_ytdlp for {}\n", redact_query(url));
  const std::uint32_t retries = core.retry_count();
  // The pipeline names the file itself: no file-name override.
  auto result =
      download_ytdlp(url, output_dir, bundle, headers, meta.subtitle_langs.value_or(std::vector<std::string>{}), core,
                     id, meta.video_format_id, meta.audio_format_id, std::nullopt, meta.audio_only, cancel, retries);
  if (result) {
    const std::string path = path_text(result->path);
    fmt::print(stderr, "[mivo-plugin] ytdlp OK: {} bytes -> {:?}\n", result->bytes, path);
    core.complete_task(id, result->bytes, path, std::nullopt);
    return;
  }
  const std::string error = std::move(result).error();
  fmt::print(stderr, "[mivo-plugin] ytdlp FAILED: {}\n", error);
  end_url_run_failed(core, id, cancel, error);
}

}  // namespace

HeaderPairs header_pairs_from_json(const std::optional<std::string>& headers_json) {
  if (!headers_json) return {};
  const auto value = nlohmann::json::parse(*headers_json, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return {};
  HeaderPairs out;
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return {};
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

RunMeta run_meta_from_json(const std::optional<std::string>& meta_json) {
  RunMeta out;
  if (!meta_json) return out;
  const auto meta = nlohmann::json::parse(*meta_json, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return out;
  out.name = text_member(meta, "name");
  if (auto it = meta.find("audio_only"); it != meta.end()) out.audio_only = it->is_boolean() && it->get<bool>();
  out.video_format_id = text_member(meta, "video_format_id");
  out.audio_format_id = text_member(meta, "audio_format_id");
  if (auto it = meta.find("subtitle_langs"); it != meta.end() && it->is_array()) {
    std::vector<std::string> langs;
    for (const auto& item : *it)
      if (item.is_string()) langs.push_back(item.get<std::string>());
    out.subtitle_langs = std::move(langs);
  }
  out.output_dir = text_member(meta, "output_dir");
  out.payload = text_member(meta, "payload");
  out.thumbnail = text_member(meta, "thumbnail");
  return out;
}

bool is_web_thumbnail(std::string_view thumbnail) { return thumbnail.starts_with("http"); }

namespace {

// One run's readings, made before it waits for its permit.
struct UrlRun {
  Core core;
  std::string task_id;
  std::string url;
  HeaderPairs headers;
  RunMeta meta;
  std::string output_dir;
  SharedFlag cancel;
  bool hls = false;
};

UrlRun prepare_run(Core core, std::string task_id, std::string url, const std::optional<std::string>& headers_json,
                   const std::optional<std::string>& meta_json, SharedFlag cancel) {
  UrlRun run{std::move(core),
             std::move(task_id),
             std::move(url),
             header_pairs_from_json(headers_json),
             run_meta_from_json(meta_json),
             {},
             std::move(cancel)};
  run.hls = m3u8::is_m3u8_url(run.url);
  if (!run.meta.subtitle_langs) run.meta.subtitle_langs = run.core.get_settings().default_subtitle_langs;
  run.output_dir = run.meta.output_dir.value_or(run.core.effective_download_dir());
  // Before the permit, so a queued task shows its thumbnail early.
  if (run.meta.thumbnail && is_web_thumbnail(*run.meta.thumbnail)) {
    spawn_detached(fault_site(), [core = run.core, id = run.task_id, headers = run.headers,
                                  thumb = *run.meta.thumbnail] { run_thumbnail(core, id, headers, thumb); });
  }
  return run;
}

// The run once it holds its permit; the caller gives the permit back after
// this has returned, so the end is recorded first.
void run_permitted(UrlRun& run) {
  Core& core = run.core;
  const std::string& task_id = run.task_id;
  core.notify_task_started(task_id);
  debug_log(fmt::format("[run_download] id={} is_m3u8={} cancel_at_start={}", task_id, run.hls,
                        run.cancel->load(std::memory_order_acquire)));
  fmt::print(stderr, "[mivo-plugin] download spawned: {} ({})\n", task_id, run.hls ? "m3u8" : "ytdlp");
  // Whatever happens in the engines, the run ends with a recorded outcome.
  guard_url_run(core, task_id, run.cancel, [&] {
    // A URL that is not a playlist by its name is asked once what it is: a
    // web page goes to yt-dlp, a single file to the direct downloader.
    const UrlRoute route = run.hls ? UrlRoute::Hls : probe_url_route(run.url, run.headers, run.cancel.get());
    debug_log(fmt::format("[run_download] id={} route={}", task_id,
                          route == UrlRoute::Hls      ? "hls"
                          : route == UrlRoute::Direct ? "direct"
                                                      : "ytdlp"));
    switch (route) {
      case UrlRoute::Hls:
        return run_hls(core, task_id, run.url, run.headers, run.meta, run.output_dir, run.cancel);
      case UrlRoute::Direct:
        return run_direct(core, task_id, run.url, run.headers, run.output_dir, run.cancel);
      case UrlRoute::Ytdlp:
        return run_ytdlp(core, task_id, run.url, run.headers, run.meta, run.output_dir, run.cancel);
    }
  });
}

}  // namespace

void run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                  std::optional<std::string> meta_json, SharedFlag cancel) {
  UrlRun run =
      prepare_run(std::move(core), std::move(task_id), std::move(url), headers_json, meta_json, std::move(cancel));
  Semaphore::Permit permit = run.core.download_sema()->acquire();
  run_permitted(run);
  // The permit goes back only now, after the end was recorded.
}

void start_run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                        std::optional<std::string> meta_json, SharedFlag cancel) {
  auto run = std::make_shared<UrlRun>(
      prepare_run(std::move(core), std::move(task_id), std::move(url), headers_json, meta_json, std::move(cancel)));
  // A queued run holds no thread: it gets one with its permit.
  start_with_permit(run->core.download_sema(), [run](Semaphore::Permit permit) {
    run_in_background();
    run_permitted(*run);
    permit.release();  // after the end was recorded
  });
}

DownloadRunner download_runner() {
  return [](Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
            std::optional<std::string> meta_json, SharedFlag cancel) {
    start_run_download(std::move(core), std::move(task_id), std::move(url), std::move(headers_json),
                       std::move(meta_json), std::move(cancel));
  };
}

}  // namespace mivo::plugin
