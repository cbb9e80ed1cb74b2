// One browser request from its message to the end of its task: the quick
// part on the launcher thread (announcement, name, folder, domain), the
// rest on a request thread of its own (duplicate check, questions, name
// reservation, registration, the download and its end).
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/app_binary.hpp"
#include "mivo/debug_log.hpp"
#include "mivo/event.hpp"
#include "mivo/fault.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/sync.hpp"
#include "mivo/task_progress.hpp"
#include "mivo/url_task.hpp"
#include "mivo/m3u8_merge.hpp"
#include "mivo/m3u8_source.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"
#include "mivo/uuid.hpp"
#include "mivo/ws.hpp"
#include "mivo/ws_request.hpp"
#include "request_defaults.hpp"

namespace mivo::ws {
namespace fs = std::filesystem;
namespace {

// Everything the request thread works from.
struct Job {
  explicit Job(Core c) : core(std::move(c)) {}
  mutable Core core;  // a shared handle: its copies all reach the same core
  std::shared_ptr<WsState> state;
  std::shared_ptr<const RequestEnvironment> env;
  std::uint64_t client_id = 0;
  std::string job_id;
  std::string url;
  Headers headers;
  std::string tab_title;
  std::string tab_url;
  std::optional<std::string> thumbnail;
  std::optional<std::string> album_session;
  std::optional<std::string> retry_task_id;
  std::optional<std::string> payload;
  bool retry = false;
  bool hls = true;
  std::string handler;
  std::string name;
  std::string download_dir;
  std::optional<std::string> domain;
};

// What the download confirmation decided.
struct Choice {
  std::string output_dir;
  std::string output_name;
  bool audio_only = false;
  std::optional<std::string> video_format_id;
  std::optional<std::string> audio_format_id;
  std::optional<std::vector<std::string>> subtitle_langs;
};

void reply(const Job& job, const BrowserResponse& response) {
  job.state->send_to_client(job.client_id, to_text(response));
}

std::optional<std::string> non_empty_text(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> any_text(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_true(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string headers_json(const Headers& headers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : headers) list.push_back(nlohmann::json::array({name, value}));
  return json::write(list);
}

std::string display_path(const fs::path& path) { return utf8_lossy(path.string()); }

// The album folder of the request's session, asking once per session.
std::optional<std::string> album_dir(const Job& job) {
  if (!job.album_session) return std::nullopt;
  std::optional<std::string> folder;
  if (auto known = job.state->album_folder(*job.album_session)) {
    folder = *known;
  } else {
    const std::string default_folder = sanitize_filename(job.tab_title);
    nlohmann::json payload = {{"title", "Album Download"},        {"message", ""},
                              {"tab_title", job.tab_title},       {"default_folder", default_folder},
                              {"download_dir", job.download_dir}, {"session_id", *job.album_session}};
    auto answer = job.core.request_user_consent_detailed("album_folder_confirm", std::move(payload));
    if (answer && is_true(*answer, "accepted")) {
      // The folder name comes from the page or the user: it names one
      // folder inside the download directory, never a path of its own, and
      // one that the rule refuses gives way to the default.
      if (auto named = non_empty_text(*answer, "folder_name")) folder = sanitize_filename(*named);
      if ((!folder || folder->empty()) && !default_folder.empty()) folder = default_folder;
      if (folder && folder->empty()) folder.reset();
    }
    job.state->remember_album_folder(*job.album_session, folder);
  }
  if (!folder) return std::nullopt;
  return display_path(fs::path(job.download_dir) / sanitize_filename(*folder));
}

// The confirmation step; none when the request was turned away (the
// extension has been told).
std::optional<Choice> confirm(const Job& job) {
  Choice choice;
  choice.output_dir = job.download_dir;
  choice.output_name = job.name;
  if (auto album = album_dir(job)) {
    choice.output_dir = *album;
    return choice;
  }
  const bool auto_accept = job.core.get_settings().auto_accept_plugin_request;
  const bool trusted = job.domain && job.core.is_trusted_site(*job.domain);
  if (trusted || auto_accept || job.retry) return choice;

  nlohmann::json payload = {{"title", "Download"},
                            {"message", ""},
                            {"url", job.url},
                            {"tab_url", job.tab_url},
                            {"tab_title", job.tab_title},
                            {"thumbnail", text_or_null(job.thumbnail)},
                            {"filename", job.name},
                            {"download_dir", job.download_dir},
                            {"handler", job.handler},
                            {"domain", text_or_null(job.domain)}};
  auto answer = job.core.request_user_consent_detailed("browser_download_confirm", std::move(payload));
  if (!answer) {
    reply(job, BrowserResponse::err(job.job_id, "timeout"));
    return std::nullopt;
  }
  const nlohmann::json& r = *answer;
  if (!is_true(r, "accepted")) {
    reply(job, BrowserResponse::err(job.job_id, "cancelled"));
    return std::nullopt;
  }
  if (auto name = non_empty_text(r, "filename")) choice.output_name = *name;
  if (auto dir = non_empty_text(r, "download_dir")) choice.output_dir = *dir;
  if (is_true(r, "trust_site") && job.domain) (void)job.core.add_trusted_site(*job.domain);
  choice.audio_only = is_true(r, "audio_only");
  choice.video_format_id = any_text(r, "video_format_id");
  choice.audio_format_id = any_text(r, "audio_format_id");
  if (auto it = r.find("subtitle_langs"); it != r.end() && it->is_array()) {
    std::vector<std::string> langs;
    for (const auto& e : *it)
      if (e.is_string()) langs.push_back(e.get<std::string>());
    choice.subtitle_langs = std::move(langs);
  }
  return choice;
}

void start_thumbnail(const Job& job, const std::string& task_id) {
  if (!job.thumbnail || !job.thumbnail->starts_with("http")) return;
  Core core = job.core;
  std::string url = *job.thumbnail;
  // Credentials captured for the media's host stay with that host.
  Headers headers = headers_for_target(job.headers, job.url, url);
  std::optional<std::string> page = job.tab_url.empty() ? std::nullopt : std::optional(job.tab_url);
  spawn_detached(fault_site(), [core, task_id, url, headers, page]() mutable {
    auto path = core.fetch_thumbnail_path_with_headers(url, headers, page);
    if (path) {
      core.update_task_meta(task_id, std::nullopt, *path, 0);
    } else {
      fmt::print(stderr, "[ws] thumbnail fetch failed for {}: {}\n", task_id, path.error());
    }
  });
}

void end_failed(const Job& job, const std::string& task_id, const SharedFlag& cancel, const std::string& error) {
  const char* form = job.hls ? "m3u8" : "yt-dlp";
  fmt::print(stderr, "[ws] {} failed for {}: {}\n", form, task_id, error);
  const bool cancelled = cancel && cancel->load();
  debug_log(
      fmt::format("[ws-err] {} job={} cancel_check={} msg={}", job.hls ? "m3u8" : "ytdlp", task_id, cancelled, error));
  end_url_run_failed(job.core, task_id, cancel, error);
}

std::string bundle_of(const Core& core) {
  const auto& id = core.config().bundle_id;
  return id && !id->empty() ? *id : std::string(kDefaultBundleId);
}

bool ffmpeg_available(const RequestEnvironment& env, const std::string& bundle) {
  return env.ffmpeg_available ? env.ffmpeg_available(bundle) : default_ffmpeg_available(bundle);
}

bool ffmpeg_installable(const RequestEnvironment& env) {
  return env.ffmpeg_installable ? env.ffmpeg_installable() : default_ffmpeg_installable();
}

Status install_ffmpeg(const RequestEnvironment& env, const std::string& bundle) {
  return env.install_ffmpeg ? env.install_ffmpeg(bundle) : default_install_ffmpeg(bundle);
}

// What the yt-dlp branch settled before its permit.
struct YtdlpTarget {
  std::string url;
  Headers headers;
  std::vector<std::string> langs;
  std::string bundle;
  bool dash = false;
};

void download_hls(const Job& job, const std::string& task_id, const Choice& choice, const SharedFlag& cancel);
void download_with_ytdlp(const Job& job, const std::string& task_id, const Choice& choice, const YtdlpTarget& target,
                         const SharedFlag& cancel);

void run_hls(const Job& job, const std::string& task_id, const Choice& choice) {
  std::optional<std::string> page_url = job.tab_url.empty() ? std::nullopt : std::optional(job.tab_url);
  nlohmann::json meta = {{"name", choice.output_name},
                         {"thumbnail", text_or_null(job.thumbnail)},
                         {"output_dir", choice.output_dir},
                         {"payload", text_or_null(job.payload)},
                         {"page_url", text_or_null(page_url)}};
  // Without a page title the card shows the name the file gets.
  std::optional<std::string> title = job.tab_title.empty() ? choice.output_name : job.tab_title;
  SharedFlag cancel = job.core.register_download_task(task_id, "m3u8", job.url, page_url, title, job.thumbnail,
                                                      headers_json(job.headers), json::write(meta));
  reply(job, BrowserResponse::task_received(job.job_id, task_id));

  Semaphore::Permit permit = job.core.download_sema()->acquire();
  job.core.notify_task_started(task_id);
  guard_url_run(job.core, task_id, cancel, [&] { download_hls(job, task_id, choice, cancel); });
}

void download_hls(const Job& job, const std::string& task_id, const Choice& choice, const SharedFlag& cancel) {
  const RequestEnvironment& env = *job.env;
  const AppSettings settings = job.core.get_settings();
  Core core = job.core;
  auto reporter = std::make_shared<HlsProgressPacer>(
      [core, task_id](std::uint64_t speed, std::uint64_t bytes, double progress) mutable {
        note_shown_bytes(task_id, bytes);
        core.update_task_progress(task_id, speed, bytes, progress);
      },
      std::chrono::milliseconds(settings.progress_update_ms));
  // A retry goes on from the segments its earlier attempt left.
  reporter->start_from(hls_bytes_on_disk(choice.output_dir, choice.output_name));
  reporter->show_at_least(shown_bytes(task_id));

  m3u8::M3u8Request request;
  request.url = job.url;
  request.headers = job.headers;
  request.output_dir = choice.output_dir;
  request.name = choice.output_name;
  request.cancel = cancel;
  request.segment_concurrency = static_cast<unsigned>(std::max<std::uint64_t>(settings.default_segments, 1));
  request.progress = [reporter](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
    (*reporter)(phase, done, total, bytes);
  };
  request.payload = job.payload;
  request.ad_hooks = job.core.build_m3u8_ad_hooks(task_id);
  request.preview_hook = job.core.build_m3u8_preview_hook(task_id);
  auto outcome = m3u8::download_m3u8(request, env.hls);
  reporter->finish();
  if (!outcome) return end_failed(job, task_id, cancel, outcome.error());

  // The card offers the preview only while the download runs: a finished
  // one keeps no server (its descriptors and thread) behind.
  outcome->preview.reset();
  job.core.remove_preview_server(task_id);
  fs::path file = outcome->path;
  // A live stream's warning stands unless the FFmpeg offer below has one of its own.
  std::optional<std::string> warning = outcome->warning;
  if (file.extension() == ".ts") {
    job.core.update_task_progress(task_id, 0, outcome->bytes, 0.95);
    nlohmann::json payload = {
        {"title", "Install FFmpeg"},
        {"message", "FFmpeg is required to convert this file to MP4. Install now and convert automatically? (~80MB)"},
        {"url", env.ffmpeg_info_url}};
    if (!ffmpeg_installable(env) || !job.core.request_user_consent("ffmpeg_install", std::move(payload))) {
      warning = "warning.ts_no_ffmpeg";
    } else {
      job.core.update_task_progress(task_id, 0, outcome->bytes, 0.96);
      if (Status installed = install_ffmpeg(env, bundle_of(job.core)); !installed) {
        fmt::print(stderr, "[ws] ffmpeg install failed: {}\n", installed.error());
        warning = "warning.ffmpeg_install_failed";
      } else {
        job.core.update_task_progress(task_id, 0, outcome->bytes, 0.98);
        auto mp4 = env.remux_to_mp4 ? env.remux_to_mp4(file) : m3u8::try_remux_to_mp4(file);
        if (mp4) {
          std::error_code ignored;
          fs::remove(file, ignored);
          file = *mp4;
        }
      }
    }
  }
  forget_shown_bytes(task_id);
  job.core.complete_task(task_id, outcome->bytes, display_path(file), warning);
}

void run_ytdlp(const Job& job, const std::string& task_id, const Choice& choice) {
  const RequestEnvironment& env = *job.env;
  const std::string bundle = bundle_of(job.core);
  if (!ffmpeg_available(env, bundle) && ffmpeg_installable(env)) {
    nlohmann::json payload = {
        {"title", "Install FFmpeg"},
        {"message", "FFmpeg is required to merge video and audio streams. Would you like to download it now? (~80MB)"},
        {"url", env.ffmpeg_info_url}};
    if (job.core.request_user_consent("ffmpeg_install", std::move(payload))) {
      if (Status installed = install_ffmpeg(env, bundle); !installed)
        fmt::print(stderr, "[ws] ffmpeg install failed: {}\n", installed.error());
    }
  }
  const bool dash = is_dash_url(job.url);
  const std::string url = dash ? job.url : (!job.tab_url.empty() ? job.tab_url : job.url);
  const Headers headers = dash ? job.headers : Headers{};
  const std::vector<std::string> langs =
      choice.subtitle_langs ? *choice.subtitle_langs : job.core.get_settings().default_subtitle_langs;
  nlohmann::json meta = {{"name", choice.output_name},
                         {"thumbnail", text_or_null(job.thumbnail)},
                         {"output_dir", choice.output_dir},
                         {"audio_only", choice.audio_only},
                         {"video_format_id", text_or_null(choice.video_format_id)},
                         {"audio_format_id", text_or_null(choice.audio_format_id)},
                         {"subtitle_langs", langs}};
  std::optional<std::string> title = job.tab_title.empty() ? std::nullopt : std::optional(job.tab_title);
  SharedFlag cancel = job.core.register_download_task(task_id, "ytdlp", url, std::nullopt, title, job.thumbnail,
                                                      headers_json(headers), json::write(meta));
  reply(job, BrowserResponse::task_received(job.job_id, task_id));

  Semaphore::Permit permit = job.core.download_sema()->acquire();
  job.core.notify_task_started(task_id);
  guard_url_run(job.core, task_id, cancel, [&] {
    download_with_ytdlp(job, task_id, choice, YtdlpTarget{url, headers, langs, bundle, dash}, cancel);
  });
}

void download_with_ytdlp(const Job& job, const std::string& task_id, const Choice& choice, const YtdlpTarget& target,
                         const SharedFlag& cancel) {
  const RequestEnvironment& env = *job.env;
  const auto& [url, headers, langs, bundle, dash] = target;
  YtdlpCall call{job.core,
                 url,
                 choice.output_dir,
                 task_id,
                 dash ? std::optional(choice.output_name) : std::nullopt,
                 choice.audio_only,
                 choice.video_format_id,
                 choice.audio_format_id,
                 langs,
                 headers,
                 cancel,
                 job.core.retry_count(),
                 bundle};
  auto result = env.download_ytdlp ? env.download_ytdlp(call) : default_download_ytdlp(call);
  if (!result) return end_failed(job, task_id, cancel, result.error());
  job.core.complete_task(task_id, result->bytes, display_path(result->path), std::nullopt);
}

void run_request(const Job& job) {
  if (!job.retry && job.core.has_active_task_for_url(job.url)) {
    fmt::print(stderr, "[ws] ignoring duplicate request for {}\n", redact_query(job.url));
    reply(job, BrowserResponse::err(job.job_id, "duplicate"));
    return;
  }
  auto choice = confirm(job);
  if (!choice) return;

  std::string task_id;
  auto target = job.retry_task_id ? job.core.task_output_target(*job.retry_task_id) : std::nullopt;
  if (target) {
    const auto& [name, dir] = *target;
    m3u8::stale_cached_playlist(dir, name);
    fmt::print(stderr, "[ws] retry continues task {} as {}/{}\n", *job.retry_task_id, json::detail::quoted_debug(dir),
               name);
    task_id = *job.retry_task_id;
    choice->output_name = name;
    choice->output_dir = dir;
  } else {
    // The extension picks job ids; one that is empty or already names a
    // task must not replace that task's record.
    task_id = job.job_id;
    if (task_id.empty() || job.core.task_record(task_id)) task_id = uuid_v4();
    // Reserved now, so two requests of one title never share a name or a
    // work folder.
    auto reserved = job.core.reserve_output_name(task_id, choice->output_dir, choice->output_name);
    if (!reserved) {
      fmt::print(stderr, "[ws] {}\n", reserved.error());
      reply(job, BrowserResponse::err(job.job_id, reserved.error()));
      return;
    }
    choice->output_name = std::move(*reserved);
  }
  start_thumbnail(job, task_id);
  debug_log(fmt::format("[ws] dispatch is_m3u8={} job={}", job.hls, task_id));
  if (job.hls) {
    run_hls(job, task_id, *choice);
  } else {
    run_ytdlp(job, task_id, *choice);
  }
}

// A retry continues a task only when Mivo itself offered it ("failRetry")
// and the task has ended without success; anything else is a new request.
bool retry_allowed(const Core& core, WsState& state, const std::string& task_id) {
  auto record = core.task_record(task_id);
  if (!record) return false;
  if (record->status != task_status::kFailed && record->status != task_status::kStopped) return false;
  return state.take_retry_offer(task_id);
}

// Starting a thread can take long on a busy machine (the process's memory
// map is shared with every running download), and announcing a request
// wakes the event consumer: neither belongs on the connection's reader,
// which has to answer the other messages at once. The reader only queues
// the request; one launcher thread takes each in arrival order (so the
// announcements keep the order of the messages), prepares it and starts
// its thread.
MpscQueue<std::function<void()>>& launcher_queue() {
  static auto queue = std::make_shared<MpscQueue<std::function<void()>>>();
  static std::once_flag started;
  std::call_once(started, [] {
    // The launcher holds its own reference: the queue must outlive the
    // static's destructor at exit, while the launcher still waits on it.
    spawn_detached(fault_site(), [queue = queue] {
      pthread_setname_np(pthread_self(), "mivo-ws-launch");
      while (auto next = queue->pop()) run_guarded(fault_site(), *next);
    });
  });
  return *queue;
}

void launch(std::function<void()> on_launcher) { launcher_queue().push(std::move(on_launcher)); }

// On the launcher: announces the request, settles its name, folder and
// domain, and starts its request thread.
void prepare_and_start(Core core, std::shared_ptr<WsState> state, IncomingRequest request,
                       std::shared_ptr<const RequestEnvironment> env) {
  // The reader has read this frame once already; it cannot fail here.
  auto message = read_message(request.frame);
  if (!message) return;
  auto data = read_request_data(message->data);
  Job job(core);
  job.job_id = message->id.value_or("");
  std::vector<HeaderPair> captured;
  bool incognito = false;
  std::optional<std::string> filename;
  if (data) {
    if (data->request) {
      job.url = data->request->url.value_or("");
      if (data->request->request_headers) captured = *data->request->request_headers;
    }
    if (data->tab) {
      job.tab_title = data->tab->title.value_or("");
      job.tab_url = data->tab->url.value_or("");
      job.thumbnail = data->tab->meta_image;
      incognito = data->tab->incognito.value_or(false);
    }
    filename = data->filename;
    job.album_session = data->album_session_id;
    if (request.retry) job.retry_task_id = data->task_id;
  }
  job.retry = request.retry;
  if (job.retry && !(job.retry_task_id && retry_allowed(core, *state, *job.retry_task_id))) {
    fmt::print(stderr, "[ws] retry without an offered failed task, handled as a new request\n");
    job.retry = false;
    job.retry_task_id.reset();
  }
  job.headers = download_headers(captured);
  job.handler = choose_handler(job.url, message->plugin_id);
  job.hls = job.handler == "m3u8";
  job.payload = std::move(message->payload);

  event::BrowserRequest announced;
  announced.job_id = job.job_id;
  announced.plugin_id = job.handler;
  announced.is_retry = job.retry;
  announced.url = job.url;
  // Header values can be credentials; the event names the headers only.
  for (const auto& [name, value] : job.headers) announced.headers.emplace_back(name, "");
  announced.tab_url = job.tab_url;
  announced.tab_title = job.tab_title;
  announced.filename = filename;
  announced.meta_image = job.thumbnail;
  announced.incognito = incognito;
  announced.payload = job.payload;
  announced.retry_task_id = job.retry_task_id;
  core.emit_event(Event(std::move(announced)));

  if (filename) {
    job.name = sanitize_filename(*filename);
  } else if (!job.tab_title.empty()) {
    job.name = sanitize_filename(job.tab_title);
  } else {
    // The page gave no title: the stream's address names it.
    job.name = stream_task_name(std::nullopt, job.url);
  }
  job.download_dir = core.effective_download_dir();
  job.domain = extract_domain(job.tab_url);
  job.state = std::move(state);
  job.env = std::move(env);
  job.client_id = request.client_id;
  spawn_detached(fault_site(), [job = std::move(job)] {
    pthread_setname_np(pthread_self(), "mivo-ws-request");
    run_request(job);
  });
}

}  // namespace

void start_request_launcher() { launcher_queue(); }

void handle_download_request(Core core, std::shared_ptr<WsState> state, IncomingRequest request,
                             std::shared_ptr<const RequestEnvironment> env) {
  launch(
      [core = std::move(core), state = std::move(state), request = std::move(request), env = std::move(env)]() mutable {
        prepare_and_start(std::move(core), std::move(state), std::move(request), std::move(env));
      });
}

}  // namespace mivo::ws
