#include "run_download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/debug_log.hpp"
#include "mivo/fault.hpp"
#include "mivo/file_names.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"
#include "mivo/ytdlp_download.hpp"

namespace mivo::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultName = "download";
constexpr std::string_view kDefaultBundle = "app.corvalent.mivo";
constexpr auto kSpeedSample = std::chrono::milliseconds(500);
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

// A cancelled run the user asked for (pause or removal) is a stop, anything
// else a failure.
void report_failure(Core& core, const std::string& id, const SharedFlag& cancel, std::string message) {
  if (cancel->load(std::memory_order_acquire) && core.is_user_paused(id)) {
    core.stop_task(id);
  } else {
    core.fail_task(id, std::move(message));
  }
}

void run_thumbnail(Core core, std::string id, HeaderPairs headers, std::string url) {
  auto path = core.fetch_thumbnail_path_with_headers(url, headers, std::nullopt);
  if (path) core.update_task_meta(id, std::nullopt, std::move(*path), 0);
}

void run_hls(Core& core, const std::string& id, const std::string& url, HeaderPairs headers, const RunMeta& meta,
             const std::string& output_dir, const SharedFlag& cancel) {
  const AppSettings settings = core.get_settings();
  m3u8::M3u8Request request;
  request.url = url;
  request.headers = std::move(headers);
  request.output_dir = output_dir;
  // A name only ever names a file inside the output folder. One without a
  // separator goes in unchanged when the name rule lets it (with room for
  // ".mp4.mvd"), so a resumed run finds its work folder.
  std::string name = meta.name.value_or(std::string(kDefaultName));
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) name = sanitize_filename(name);
  request.name = safe_name(name, kDefaultName, kNameMaxBytes - std::string_view(".mp4.mvd").size());
  request.cancel = cancel;
  request.segment_concurrency = static_cast<unsigned>(std::max<std::uint64_t>(settings.default_segments, 1));
  auto reporter = std::make_shared<HlsProgressReporter>(core, id, std::chrono::milliseconds(settings.progress_update_ms));
  request.progress = [reporter](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
    (*reporter)(phase, done, total, bytes);
  };
  request.payload = meta.payload;
  request.ad_hooks = core.build_m3u8_ad_hooks(id);
  request.preview_hook = core.build_m3u8_preview_hook(id);

  auto outcome = m3u8::download_m3u8(request);
  reporter->finish();
  if (outcome) {
    if (outcome->preview) core.store_preview_server(id, std::move(*outcome->preview));
    core.complete_task(id, outcome->bytes, path_text(outcome->path), std::nullopt);
    return;
  }
  if (cancel->load(std::memory_order_acquire) && core.is_user_paused(id)) {
    core.stop_task(id);
    return;
  }
  core.remove_preview_server(id);
  core.fail_task(id, std::move(outcome).error());
}

void run_ytdlp(Core& core, const std::string& id, const std::string& url, const HeaderPairs& headers,
               const RunMeta& meta, const std::string& output_dir, const SharedFlag& cancel) {
  const std::string bundle = core.config().bundle_id.value_or(std::string(kDefaultBundle));
  fmt::print(stderr, "[mivo-plugin] calling download_ytdlp for {}\n", redact_query(url));
  const std::uint32_t retries = core.retry_count();
  // The pipeline names the file itself: no file-name override.
  auto result = download_ytdlp(url, output_dir, bundle, headers, meta.subtitle_langs.value_or(std::vector<std::string>{}),
                               core, id, meta.video_format_id, meta.audio_format_id, std::nullopt, meta.audio_only,
                               cancel, retries);
  if (result) {
    const std::string path = path_text(result->path);
    fmt::print(stderr, "[mivo-plugin] ytdlp OK: {} bytes -> {:?}\n", result->bytes, path);
    core.complete_task(id, result->bytes, path, std::nullopt);
    return;
  }
  const std::string error = std::move(result).error();
  fmt::print(stderr, "[mivo-plugin] ytdlp FAILED: {}\n", error);
  report_failure(core, id, cancel, error);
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

HlsProgressReporter::HlsProgressReporter(Core core, std::string task_id, std::chrono::milliseconds interval, Now now)
    : core_(std::move(core)),
      task_id_(std::move(task_id)),
      interval_(interval),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      started_(now_()),
      last_sample_(started_) {}

void HlsProgressReporter::operator()(std::string_view phase, std::uint64_t done, std::uint64_t total,
                                     std::uint64_t bytes) {
  if (phase == "merging") {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      held_.reset();
    }
    held_call_.cancel();
    core_.update_task_progress(task_id_, 0, 0, 0.9);
    return;
  }
  if (phase != "downloading" || total == 0) return;
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (finished_) return;
  const auto elapsed = now - last_sample_;
  if (elapsed >= kSpeedSample) {
    const std::uint64_t previous = std::exchange(bytes_at_sample_, bytes);
    const std::uint64_t delta = bytes >= previous ? bytes - previous : 0;
    last_sample_ = now;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double instant = static_cast<double>(delta) / seconds;
    speed_ = speed_ < 1.0 ? instant : 0.7 * speed_ + 0.3 * instant;
  }
  if (interval_.count() > 0) {
    // One slot stays free for the merging report, so that a run never sends
    // more reports than intervals have passed since it began, however short
    // it is.
    auto due = started_ + interval_ * static_cast<std::int64_t>(reports_ + 2);
    if (last_report_) due = std::max(due, *last_report_ + interval_);
    if (now < due) {
      held_ = Counts{done, total, bytes};
      held_call_.hold(due - now, [this] { send_held(); });
      return;
    }
  }
  send_locked(now, Counts{done, total, bytes});
}

void HlsProgressReporter::send_locked(std::chrono::steady_clock::time_point now, Counts counts) {
  ++reports_;
  last_report_ = now;
  held_.reset();
  held_call_.cancel();
  const double progress = static_cast<double>(counts.done) / static_cast<double>(counts.total) * 0.9;
  core_.update_task_progress(task_id_, static_cast<std::uint64_t>(speed_), counts.bytes, progress);
}

void HlsProgressReporter::send_held() {
  std::lock_guard lock(mutex_);
  if (finished_ || !held_) return;
  send_locked(now_(), *held_);
}

void HlsProgressReporter::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    held_.reset();
  }
  held_call_.close();
}

void run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                  std::optional<std::string> meta_json, SharedFlag cancel) {
  const bool hls = m3u8::is_m3u8_url(url);
  HeaderPairs headers = header_pairs_from_json(headers_json);
  RunMeta meta = run_meta_from_json(meta_json);
  if (!meta.subtitle_langs) meta.subtitle_langs = core.get_settings().default_subtitle_langs;
  const std::string output_dir = meta.output_dir.value_or(core.effective_download_dir());

  // Before the permit, so a queued task shows its thumbnail early.
  if (meta.thumbnail && is_web_thumbnail(*meta.thumbnail)) {
    spawn_detached(fault_site(), [core, task_id, headers, thumb = *meta.thumbnail] {
      run_thumbnail(core, task_id, headers, thumb);
    });
  }

  std::shared_ptr<Semaphore> semaphore = core.download_sema();
  Semaphore::Permit permit = semaphore->acquire();
  core.notify_task_started(task_id);
  debug_log(fmt::format("[run_download] id={} is_m3u8={} cancel_at_start={}", task_id, hls,
                        cancel->load(std::memory_order_acquire)));
  fmt::print(stderr, "[mivo-plugin] download spawned: {} ({})\n", task_id, hls ? "m3u8" : "ytdlp");
  if (hls) {
    run_hls(core, task_id, url, std::move(headers), meta, output_dir, cancel);
  } else {
    run_ytdlp(core, task_id, url, headers, meta, output_dir, cancel);
  }
  // The permit goes back only now, after the end was recorded.
}

void start_run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                        std::optional<std::string> meta_json, SharedFlag cancel) {
  spawn_detached(fault_site(), [core = std::move(core), task_id = std::move(task_id), url = std::move(url),
                                headers_json = std::move(headers_json), meta_json = std::move(meta_json),
                                cancel = std::move(cancel)]() mutable {
    run_in_background();
    run_download(std::move(core), std::move(task_id), std::move(url), std::move(headers_json),
                 std::move(meta_json), std::move(cancel));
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
