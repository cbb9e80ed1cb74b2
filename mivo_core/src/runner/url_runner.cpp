#include "mivo/url_runner.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/app_binary.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/debug_log.hpp"
#include "mivo/direct_download.hpp"
#include "mivo/fault.hpp"
#include "mivo/file_names.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/permit_queue.hpp"
#include "mivo/prompts.hpp"
#include "mivo/setup_gate.hpp"
#include "mivo/task_progress.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"
#include "runner_tools.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultName = "download";
// How much lower than the rest of the process a download runs.
constexpr int kDownloadNiceness = 5;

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

std::string bundle_of(const Core& core) {
  const auto& id = core.config().bundle_id;
  return id && !id->empty() ? *id : std::string(kAppBundleId);
}

// Installs the managed ffmpeg; true once it is there.
bool install_ffmpeg(const UrlRunEnvironment& env, const std::string& bundle) {
  Status installed = env.install_ffmpeg(bundle);
  if (!installed) fmt::print(stderr, "[runner] ffmpeg install failed: {}\n", installed.error().text);
  return installed.has_value();
}

// Whether FFmpeg can be installed here and the user wants it, asked with
// the "ffmpeg_install" question and its message.
bool ffmpeg_wanted(Core& core, const UrlRunEnvironment& env, const char* message) {
  return env.ffmpeg_installable() &&
         core.request_user_consent(FfmpegInstallPrompt{.message = message, .url = env.ffmpeg_info_url});
}

// A TS result of the HLS engine: FFmpeg is offered to make it an MP4. The
// file and warning the task completes with.
std::pair<fs::path, std::optional<std::string>> offer_mp4(Core& core, const UrlRunEnvironment& env,
                                                          const std::string& id, fs::path file, std::uint64_t bytes,
                                                          std::optional<std::string> warning) {
  core.update_task_progress(id, 0, bytes, 0.95);
  if (!ffmpeg_wanted(core, env,
                     "FFmpeg is required to convert this file to MP4. Install now and convert automatically? (~80MB)"))
    return {std::move(file), "warning.ts_no_ffmpeg"};
  core.update_task_progress(id, 0, bytes, 0.96);
  if (!install_ffmpeg(env, bundle_of(core))) return {std::move(file), "warning.ffmpeg_install_failed"};
  core.update_task_progress(id, 0, bytes, 0.98);
  if (auto mp4 = env.remux_to_mp4(file)) {
    std::error_code ignored;
    fs::remove(file, ignored);
    file = *mp4;
  }
  return {std::move(file), std::move(warning)};
}

// A stream of fragmented MP4 segments, which only FFmpeg joins into a file
// that plays: FFmpeg is offered as for a TS result. True once installed.
bool offer_ffmpeg_for_fragments(Core& core, const UrlRunEnvironment& env) {
  return ffmpeg_wanted(
             core, env,
             "FFmpeg is required to join this stream's segments into an MP4. Install now and continue? (~80MB)") &&
         install_ffmpeg(env, bundle_of(core));
}

// How long the finished file's record may take to be written before the
// HLS work folder is left in place instead.
constexpr std::chrono::seconds kOutputRecordWait{20};

// One run's readings, made before it waits for its permit.
struct PreparedRun {
  UrlTask task;
  UrlRunEnvironment env;
  std::string output_dir;
};

class Run {
 public:
  explicit Run(PreparedRun& prepared) : prepared_(prepared) {}

  // The run once it holds its permit; the caller gives the permit back
  // after this has returned, so the end is recorded first.
  void operator()() {
    // Paused while it waited: it stops as it is, without a start.
    if (cancel_->load(std::memory_order_acquire)) return end_url_run_failed(core_, id_, cancel_, Failure::cancelled());
    core_.notify_task_started(id_);
    const bool playlist = route_ ? *route_ == UrlRoute::Hls : m3u8::is_m3u8_url(url_);
    debug_log(fmt::format("[runner] id={} is_m3u8={} cancel_at_start={}", id_, playlist,
                          cancel_->load(std::memory_order_acquire)));
    fmt::print(stderr, "[runner] download spawned: {} ({})\n", id_, playlist ? task_kind::kM3u8 : task_kind::kYtdlp);
    // Whatever happens in the engines, the run ends with a recorded outcome.
    guard_url_run(core_, id_, cancel_, [&] {
      // A download folder that cannot be written to fails at once, named.
      if (Status usable = prepare_output_folder(output_dir_); !usable) {
        return end_url_run_failed(core_, id_, cancel_, std::move(usable).error());
      }
      // A URL that is not a playlist by its name is asked once what it is: a
      // web page goes to yt-dlp, a single file to the direct downloader.
      const UrlProbe probe = route_     ? UrlProbe{*route_, std::nullopt}
                             : playlist ? UrlProbe{UrlRoute::Hls, std::nullopt}
                                        : probe_url(url_, headers_, cancel_.get());
      debug_log(fmt::format("[runner] id={} route={}", id_,
                            probe.route == UrlRoute::Hls      ? "hls"
                            : probe.route == UrlRoute::Direct ? "direct"
                                                              : "ytdlp"));
      switch (probe.route) {
        case UrlRoute::Hls:
          return hls();
        case UrlRoute::Direct:
          return direct(probe.head);
        case UrlRoute::Ytdlp:
          return ytdlp();
      }
    });
  }

 private:
  void hls() {
    const AppSettings settings = core_.get_settings();
    m3u8::M3u8Request request;
    request.url = url_;
    request.headers = headers_;
    request.output_dir = output_dir_;
    // A name only ever names a file inside the output folder. One without a
    // separator goes in unchanged when the name rule lets it (with room for
    // ".mp4.mvd"), so a resumed run finds its work folder.
    std::string name = meta_.name.value_or(stream_task_name(std::nullopt, url_));
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) name = sanitize_filename(name);
    request.name = safe_name(name, kDefaultName, kNameMaxBytes - std::string_view(".mp4.mvd").size());
    request.cancel = cancel_;
    request.speed_limit = core_.speed_limit();
    request.segment_concurrency = static_cast<unsigned>(std::max<std::uint64_t>(settings.default_segments, 1));
    auto pacer = std::make_shared<HlsProgressPacer>(
        [core = core_, id = id_](std::uint64_t speed, std::uint64_t bytes, double progress) mutable {
          core.update_task_progress(id, speed, bytes, progress);
        },
        std::chrono::milliseconds(settings.progress_update_ms));
    // The count goes on from the segments an earlier run left.
    pacer->start_from(m3u8::kept_segment_bytes(output_dir_, request.name));
    // Nor does it go below what the card showed (segments cut off half-way
    // by a pause were counted, and are fetched again).
    pacer->show_at_least(core_.task_downloaded(id_));
    request.progress = [pacer](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
      (*pacer)(phase, done, total, bytes);
    };
    request.payload = meta_.payload;
    request.ad_hooks = core_.build_m3u8_ad_hooks(id_);
    request.preview_hook = core_.build_m3u8_preview_hook(id_);
    request.offer_ffmpeg = [core = core_, env = &env_]() mutable { return offer_ffmpeg_for_fragments(core, *env); };
    // Stored before the work folder goes, so that a stop until the
    // completion is stored leaves a download the next start finds complete.
    request.record_output = [core = core_, id = id_](const fs::path& file) {
      core.store(DbMsg::RecordOutput{file.string(), id});
      return core.wait_for_store(kOutputRecordWait);
    };

    auto outcome = m3u8::download_m3u8(request, env_.hls);
    pacer->finish();
    if (!outcome) return end_url_run_failed(core_, id_, cancel_, std::move(outcome).error());
    // The card offers the preview only while the download runs: a finished
    // one keeps no server (its descriptors and thread) behind.
    outcome->preview.reset();
    core_.remove_preview_server(id_);
    fs::path file = outcome->path;
    // A live stream's warning stands unless the FFmpeg offer has one of its own.
    std::optional<std::string> warning = outcome->warning;
    if (file.extension() == ".ts")
      std::tie(file, warning) = offer_mp4(core_, env_, id_, std::move(file), outcome->bytes, std::move(warning));
    core_.complete_task(id_, outcome->bytes, path_text(file), warning);
  }

  // The file a single file's run writes: the one an earlier run of the
  // task owns (kept with its row, so after a restart too), else a name of
  // its own, free in the output folder, as its server names the file.
  Result<fs::path> single_file_output(const std::optional<ResponseHead>& head) {
    const std::optional<TaskRecord> record = core_.task_record(id_);
    if (record && record->partial_file) {
      const fs::path earlier(*record->partial_file);
      if (earlier.parent_path() == fs::path(output_dir_)) return earlier;
    }
    auto name = core_.reserve_file_name(id_, output_dir_, single_file_name(url_, head));
    if (!name) return fail("name the file: " + name.error());
    // A task that came without a name is shown under its file's.
    if (record && !record->name) core_.update_task_meta(id_, *name, std::nullopt, 0);
    return fs::path(output_dir_) / *name;
  }

  // A single file through the direct downloader, into the output folder;
  // a partial file of an earlier run is resumed.
  void direct(const std::optional<ResponseHead>& head) {
    const AppSettings settings = core_.get_settings();
    Result<fs::path> named = single_file_output(head);
    if (!named) return end_url_run_failed(core_, id_, cancel_, std::move(named).error());
    const fs::path output = std::move(*named);
    // Through a JSON object, as a task's headers always went: one value
    // per name, in name order.
    nlohmann::json header_object = nlohmann::json::object();
    for (const auto& [name, value] : headers_) header_object[name] = value;
    DirectDownload download;
    download.url = url_;
    download.output = output;
    apply_headers(download.headers, header_object);
    download.task_id = id_;
    download.cancel = cancel_;
    download.interval_ms = settings.progress_update_ms;
    download.delta = core_.config().progress_delta;
    download.speed_limit = core_.speed_limit();
    report_to_task(download, core_);
    fmt::print(stderr, "[runner] direct download of {} -> {:?}\n", redact_query(url_), path_text(output));
    DownloadOutcome outcome = download_to_file_cancellable(download);
    if (auto* done = std::get_if<download::Done>(&outcome))
      return core_.complete_task(id_, done->bytes, path_text(output), std::nullopt);
    if (std::holds_alternative<download::Cancelled>(outcome))
      return end_url_run_failed(core_, id_, cancel_, Failure::cancelled());
    end_url_run_failed(core_, id_, cancel_, std::get<download::Failed>(std::move(outcome)).failure);
  }

  void ytdlp() {
    const std::string bundle = bundle_of(core_);
    // The runtime may still be laid out at the first start; the card shows
    // the task as being analysed meanwhile (running, nothing fetched yet).
    core_.runtime_setup()->wait(cancel_, [&] { return env_.ytdlp_ready(bundle); });
    if (cancel_->load(std::memory_order_acquire)) return end_url_run_failed(core_, id_, cancel_, Failure::cancelled());
    if (!env_.ffmpeg_available(bundle) &&
        ffmpeg_wanted(
            core_, env_,
            "FFmpeg is required to merge video and audio streams. Would you like to download it now? (~80MB)"))
      (void)install_ffmpeg(env_, bundle);
    // A DASH manifest carries no title of its own: its file takes the
    // task's name. A page's file is named by the pipeline from its title.
    std::optional<std::string> file_name;
    if (is_dash_manifest_url(url_)) file_name = meta_.name;
    YtdlpCall call{core_,
                   url_,
                   output_dir_,
                   id_,
                   std::move(file_name),
                   meta_.audio_only.value_or(false),
                   meta_.video_format_id,
                   meta_.audio_format_id,
                   meta_.subtitle_langs.value_or(core_.get_settings().default_subtitle_langs),
                   headers_,
                   cancel_,
                   core_.retry_count(),
                   bundle};
    fmt::print(stderr, "[runner] calling download_ytdlp for {}\n", redact_query(url_));
    auto result = env_.download_ytdlp(call);
    if (!result) {
      fmt::print(stderr, "[runner] ytdlp FAILED: {}\n", result.error().text);
      return end_url_run_failed(core_, id_, cancel_, std::move(result).error());
    }
    const std::string path = path_text(result->path);
    fmt::print(stderr, "[runner] ytdlp OK: {} bytes -> {:?}\n", result->bytes, path);
    core_.complete_task(id_, result->bytes, path, std::nullopt);
  }

  PreparedRun& prepared_;  // first: the members below refer into it
  Core& core_ = prepared_.task.core;
  const std::string& id_ = prepared_.task.task_id;
  const std::string& url_ = prepared_.task.url;
  const HttpHeaders& headers_ = prepared_.task.headers;
  const UrlTaskMeta& meta_ = prepared_.task.meta;
  const SharedFlag& cancel_ = prepared_.task.cancel;
  const UrlRunEnvironment& env_ = prepared_.env;
  const std::string& output_dir_ = prepared_.output_dir;
  std::optional<UrlRoute> route_ = prepared_.task.route;
};

PreparedRun prepare(UrlTask task, std::shared_ptr<const UrlRunEnvironment> env) {
  PreparedRun run{std::move(task), runner_tools::with_real_tools(env ? *env : UrlRunEnvironment{}), {}};
  run.output_dir = output_folder(run.task.meta, run.task.core.effective_download_dir());
  // Before the permit, so a queued task shows its thumbnail early.
  // Credentials captured for the media's host stay with that host.
  const UrlTaskMeta& meta = run.task.meta;
  if (meta.thumbnail && is_web_thumbnail(*meta.thumbnail)) {
    spawn_detached(fault_site(), [core = run.task.core, id = run.task.task_id,
                                  headers = headers_for_target(run.task.headers, run.task.url, *meta.thumbnail),
                                  thumb = *meta.thumbnail, page = meta.page_url]() mutable {
      auto path = core.fetch_thumbnail_path_with_headers(thumb, headers, page);
      if (path) {
        core.update_task_meta(id, std::nullopt, std::move(*path), 0);
      } else {
        fmt::print(stderr, "[runner] thumbnail fetch failed for {}: {}\n", id, path.error().text);
      }
    });
  }
  return run;
}

// Starts a registered task: its thumbnail side task, then its run once it
// holds a download permit. A queued run holds no thread: it gets one with
// its permit. A task removed while it waits gives its permit back without
// a run.
void start_run(UrlTask task, std::shared_ptr<const UrlRunEnvironment> env) {
  auto run = std::make_shared<PreparedRun>(prepare(std::move(task), std::move(env)));
  auto still_listed = [core = run->task.core, id = run->task.task_id] { return core.has_task(id); };
  start_with_permit(
      run->task.core.download_sema(),
      [run](Semaphore::Permit permit) {
        pthread_setname_np(pthread_self(), "mivo-url-task");
        run_in_background();
        Run{*run}();
        permit.release();  // after the end was recorded
      },
      std::move(still_listed));
}

}  // namespace

Status start_new_url_task(UrlTask task, std::shared_ptr<const UrlRunEnvironment> env,
                          const std::function<void()>& registered) {
  Core& core = task.core;
  UrlTaskMeta& meta = task.meta;
  const bool stream = task.route ? *task.route == UrlRoute::Hls : m3u8::is_m3u8_url(task.url);
  // Named before it is registered, so two tasks never share a work folder
  // or replace each other's file, and a resumed run finds the same name in
  // the stored meta.
  if ((stream || meta.name) && !core.has_task(task.task_id)) {
    const std::string wanted = meta.name.value_or(stream_task_name(std::nullopt, task.url));
    auto name = core.reserve_output_name(task.task_id, output_folder(meta, core.effective_download_dir()), wanted);
    if (!name) return fail(std::move(name).error());
    meta.name = std::move(*name);
  }
  if (stream && !meta.title) meta.title = meta.name;
  const std::string_view kind = stream ? task_kind::kM3u8 : task_kind::kYtdlp;
  std::optional<std::string> headers_json;
  if (!task.headers.empty()) headers_json = task_headers_json(task.headers);
  task.cancel = core.register_download_task({.id = task.task_id,
                                             .kind = std::string(kind),
                                             .url = task.url,
                                             .page_url = meta.page_url,
                                             .name = meta.title,
                                             .thumbnail = meta.thumbnail,
                                             .headers_json = std::move(headers_json),
                                             .meta_json = write_url_task_meta(meta)});
  fmt::print(stderr, "[runner] task added: id={} url={} kind={}\n", task.task_id, redact_query(task.url), kind);
  if (registered) registered();
  start_run(std::move(task), std::move(env));
  return {};
}

void install_url_runner(Core& core, std::shared_ptr<const UrlRunEnvironment> env) {
  core.set_download_runner([env = std::move(env)](Core core, std::string id, TaskSpec::Url spec, SharedFlag cancel) {
    HttpHeaders headers = task_headers_from_json(spec.headers_json);
    UrlTaskMeta meta = read_url_task_meta(spec.meta_json);
    start_run(UrlTask{std::move(core), std::move(id), std::move(spec.url), std::move(headers), std::move(meta),
                      std::move(cancel), std::nullopt},
              env);
  });
}

HttpHeaders task_headers_from_json(const std::optional<std::string>& headers_json) {
  if (!headers_json) return {};
  auto read = json::read<HttpHeaders>(*headers_json);
  return read ? std::move(*read) : HttpHeaders{};
}

std::string task_headers_json(const HttpHeaders& headers) { return json::write(headers); }

HttpHeaders headers_for_target(const HttpHeaders& headers, std::string_view source, std::string_view target) {
  auto host_of = [](std::string_view url) -> std::optional<std::string> {
    auto parsed = Url::parse(url);
    if (!parsed || !parsed->has_host() || parsed->host().empty()) return std::nullopt;
    return std::string(parsed->host());
  };
  auto from = host_of(source);
  auto to = host_of(target);
  if (from && to && *from == *to) return headers;
  HttpHeaders out;
  for (const auto& header : headers)
    if (!is_credential_header(header.first)) out.push_back(header);
  return out;
}

bool is_web_thumbnail(std::string_view thumbnail) { return thumbnail.starts_with("http"); }

}  // namespace mivo
