// One browser request from its message to its task: the quick part on the
// launcher thread (announcement, name, folder, domain), the rest on a
// request thread of its own (duplicate check, questions, name reservation,
// registration), which hands the task to the URL-task runner.
#include "mivo/ws_request.hpp"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "mivo/event.hpp"
#include "mivo/fault.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/url_task.hpp"
#include "mivo/url_task_meta.hpp"
#include "mivo/m3u8_source.hpp"
#include "mivo/prompts.hpp"
#include "mivo/sync.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"
#include "mivo/uuid.hpp"
#include "mivo/ws.hpp"

namespace mivo::ws {
namespace fs = std::filesystem;
namespace {

// Everything the request thread works from.
struct Job {
  mutable Core core;  // a shared handle: its copies all reach the same core
  std::shared_ptr<WsState> state;
  std::shared_ptr<const RequestEnvironment> env;
  std::uint64_t client_id = 0;
  std::string job_id;
  std::string url;
  HttpHeaders headers;
  std::string tab_title;
  std::string tab_url;
  std::optional<std::string> thumbnail;
  std::optional<std::string> album_session;
  std::optional<std::string> retry_task_id;
  std::optional<std::string> payload;
  bool retry = false;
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

// A text that names something: none when empty.
std::optional<std::string> named(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The album folder of the request's session, asking once per session.
std::optional<std::string> album_dir(const Job& job) {
  if (!job.album_session) return std::nullopt;
  std::optional<std::string> folder;
  if (auto known = job.state->album_folder(*job.album_session)) {
    folder = *known;
  } else {
    const std::string default_folder = sanitize_filename(job.tab_title);
    auto reply = job.core.request_user_consent_detailed(AlbumFolderPrompt{.default_folder = default_folder,
                                                                          .download_dir = job.download_dir,
                                                                          .session_id = *job.album_session,
                                                                          .tab_title = job.tab_title});
    const auto answer = reply ? answer_of<AlbumFolderAnswer>(*reply) : AlbumFolderAnswer{};
    if (answer.accepted) {
      // The folder name comes from the page or the user: it names one
      // folder inside the download directory, never a path of its own, and
      // one that the rule refuses gives way to the default.
      if (auto name = named(answer.folder_name)) folder = named(sanitize_filename(*name));
      if (!folder) folder = named(default_folder);
    }
    job.state->remember_album_folder(*job.album_session, folder);
  }
  if (!folder) return std::nullopt;
  return utf8_lossy((fs::path(job.download_dir) / sanitize_filename(*folder)).string());
}

// The confirmation step; none when the request was turned away (the
// extension has been told).
std::optional<Choice> confirm(const Job& job) {
  if (auto album = album_dir(job)) return Choice{.output_dir = *album, .output_name = job.name};
  const bool auto_accept = job.core.get_settings().auto_accept_plugin_request;
  const bool trusted = job.domain && job.core.is_trusted_site(*job.domain);
  if (trusted || auto_accept || job.retry) return Choice{.output_dir = job.download_dir, .output_name = job.name};

  auto answered = job.core.request_user_consent_detailed(BrowserDownloadPrompt{.domain = job.domain,
                                                                               .download_dir = job.download_dir,
                                                                               .filename = job.name,
                                                                               .handler = job.handler,
                                                                               .tab_title = job.tab_title,
                                                                               .tab_url = job.tab_url,
                                                                               .thumbnail = job.thumbnail,
                                                                               .url = job.url});
  if (!answered) {
    reply(job, BrowserResponse::err(job.job_id, "timeout"));
    return std::nullopt;
  }
  auto answer = answer_of<BrowserDownloadAnswer>(*answered);
  if (!answer.accepted) {
    reply(job, BrowserResponse::err(job.job_id, "cancelled"));
    return std::nullopt;
  }
  if (answer.trust_site && job.domain) (void)job.core.add_trusted_site(*job.domain);
  return Choice{.output_dir = named(answer.download_dir).value_or(job.download_dir),
                .output_name = named(answer.filename).value_or(job.name),
                .audio_only = answer.audio_only,
                .video_format_id = std::move(answer.video_format_id),
                .audio_format_id = std::move(answer.audio_format_id),
                .subtitle_langs = std::move(answer.subtitle_langs)};
}

// The task of the request, for the runner's one entry: its route is the
// handler's, its card's name the page's title (a stream without one shows
// the name its file gets).
UrlTask request_task(const Job& job, std::string task_id, Choice choice) {
  const bool hls = job.handler == "m3u8";
  UrlTask task{.core = job.core,
               .task_id = std::move(task_id),
               .url = job.url,
               .headers = job.headers,
               .route = hls ? UrlRoute::Hls : UrlRoute::Ytdlp};
  UrlTaskMeta& meta = task.meta;
  meta.name = std::move(choice.output_name);
  meta.thumbnail = job.thumbnail;
  meta.output_dir = std::move(choice.output_dir);
  if (!job.tab_title.empty()) meta.title = job.tab_title;
  if (hls) {
    meta.payload = job.payload;
    if (!job.tab_url.empty()) meta.page_url = job.tab_url;
    return task;
  }
  // yt-dlp reads the page; only a DASH manifest is fetched as captured,
  // with its headers.
  if (!is_dash_manifest_url(job.url)) {
    if (!job.tab_url.empty()) task.url = job.tab_url;
    task.headers.clear();
  }
  meta.audio_only = choice.audio_only;
  meta.video_format_id = std::move(choice.video_format_id);
  meta.audio_format_id = std::move(choice.audio_format_id);
  meta.subtitle_langs =
      choice.subtitle_langs ? std::move(*choice.subtitle_langs) : job.core.get_settings().default_subtitle_langs;
  return task;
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
    // The retried task keeps its name and folder.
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
  }
  // The request thread ends here; a queued task holds no thread.
  Status started = start_new_url_task(request_task(job, task_id, std::move(*choice)), job.env,
                                      [&] { reply(job, BrowserResponse::task_received(job.job_id, task_id)); });
  if (!started) {
    // Every name of this title is taken: the extension shows only the
    // reasons it knows, and to it that is a duplicate. The detail is logged.
    fmt::print(stderr, "[ws] {}\n", started.error().text);
    reply(job, BrowserResponse::err(job.job_id, "duplicate"));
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

// On the launcher: announces the request, settles its name, folder and
// domain, and starts its request thread.
void prepare_and_start(Core core, std::shared_ptr<WsState> state, IncomingRequest request,
                       std::shared_ptr<const RequestEnvironment> env) {
  // The reader has read this frame once already; it cannot fail here.
  auto message = read_message(request.frame);
  if (!message) return;
  auto data = read_request_data(message->data).value_or(BrowserRequestData{});
  auto captured = std::move(data.request).value_or(RequestInfo{});
  const auto tab = std::move(data.tab).value_or(TabInfo{});
  Job job{.core = core,
          .state = std::move(state),
          .env = std::move(env),
          .client_id = request.client_id,
          .job_id = message->id.value_or(""),
          .url = captured.url.value_or(""),
          .headers = download_headers(std::move(captured.request_headers).value_or(std::vector<HeaderPair>{})),
          .tab_title = tab.title.value_or(""),
          .tab_url = tab.url.value_or(""),
          .thumbnail = tab.meta_image,
          .album_session = data.album_session_id,
          .retry_task_id = request.retry ? data.task_id : std::nullopt,
          .payload = std::move(message->payload),
          .retry = request.retry};
  if (job.retry && !(job.retry_task_id && retry_allowed(core, *job.state, *job.retry_task_id))) {
    fmt::print(stderr, "[ws] retry without an offered failed task, handled as a new request\n");
    job.retry = false;
    job.retry_task_id.reset();
  }
  job.handler = choose_handler(job.url, message->plugin_id);

  event::BrowserRequest announced{.job_id = job.job_id,
                                  .plugin_id = job.handler,
                                  .is_retry = job.retry,
                                  .url = job.url,
                                  .tab_url = job.tab_url,
                                  .tab_title = job.tab_title,
                                  .filename = data.filename,
                                  .meta_image = job.thumbnail,
                                  .incognito = tab.incognito.value_or(false),
                                  .payload = job.payload,
                                  .retry_task_id = job.retry_task_id};
  // Header values can be credentials; the event names the headers only.
  for (const auto& [name, value] : job.headers) announced.headers.emplace_back(name, "");
  core.emit_event(Event(std::move(announced)));

  if (data.filename) {
    job.name = sanitize_filename(*data.filename);
  } else if (!job.tab_title.empty()) {
    job.name = sanitize_filename(job.tab_title);
  } else {
    // The page gave no title: the stream's address names it.
    job.name = stream_task_name(std::nullopt, job.url);
  }
  job.download_dir = core.effective_download_dir();
  job.domain = extract_domain(job.tab_url);
  spawn_detached(fault_site(), [job = std::move(job)] {
    pthread_setname_np(pthread_self(), "mivo-ws-request");
    run_request(job);
  });
}

}  // namespace

void start_request_launcher() { launcher_queue(); }

void handle_download_request(Core core, std::shared_ptr<WsState> state, IncomingRequest request,
                             std::shared_ptr<const RequestEnvironment> env) {
  launcher_queue().push(
      [core = std::move(core), state = std::move(state), request = std::move(request), env = std::move(env)]() mutable {
        prepare_and_start(std::move(core), std::move(state), std::move(request), std::move(env));
      });
}

}  // namespace mivo::ws
