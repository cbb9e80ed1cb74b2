// The task core: one handle through which the rest of the back end reaches
// the engine's state (settings, task registry, download semaphore, event
// stream, database queue, rule table, pending prompts, preview servers and
// the download runner). A Core is a cheap copy of one shared pointer; every
// copy sees the same state. It is created once per process by
// Core::create, which also keeps a copy in the process-wide slot read by
// core_handle().
//
// Locks: each table has its own; an operation holds one at a time, and
// never while it sends an event or a store message. remove and
// clear_completed take the registry first, then the preview-server table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/core_config.hpp"
#include "mivo/diagnostic.hpp"
#include "mivo/event.hpp"
#include "mivo/file_names.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/result.hpp"
#include "mivo/rule_files.hpp"
#include "mivo/rules.hpp"
#include "mivo/settings.hpp"
#include "mivo/sync.hpp"
#include "mivo/task_records.hpp"
#include "mivo/task_store.hpp"
#include "mivo/task_view.hpp"
#include "mivo/thumbnail_cache.hpp"

namespace mivo {

class Core;
class SetupGate;

// Starts the download of a resumed URL task and returns at once: a core
// copy, the task id, its spec as stored (the URL, the headers and meta
// texts) and the task's shared cancel flag. The URL-task runner installs
// itself here where the core is made (install_url_runner); the download
// then ends the task with complete_task, stop_task or fail_task.
using DownloadRunner = std::function<void(Core core, std::string task_id, TaskSpec::Url spec, SharedFlag cancel)>;

// A URL task its caller runs, as register_download_task takes it.
struct DownloadTask {
  std::string id;
  std::string kind;  // task_kind::kM3u8 or task_kind::kYtdlp
  std::string url;
  std::optional<std::string> page_url;   // the page it came from
  std::optional<std::string> name;       // the name its card shows
  std::optional<std::string> thumbnail;  // a web address or a cached file
  // The stored texts its run reads (a resumed one too).
  std::optional<std::string> headers_json;
  std::optional<std::string> meta_json;
};

// What a built-in task body is given.
struct TaskBodyInput {
  std::string task_id;
  TaskSpec spec;                          // the task's URL or job spec
  bool first_run = true;                  // false when started by resume
  std::optional<nlohmann::json> headers;  // first run of a URL task: its headers JSON read as JSON
  SharedFlag cancel_flag;
  std::string data_dir;                      // output folder of the core's own downloads
  std::uint64_t progress_interval_ms = 500;  // setting progressUpdateMs when the body was started
  double progress_delta = 0.01;              // CoreConfig::progress_delta
};

// The core's two built-in bodies: a URL task fetched as one file, and a
// job-manifest task. The core calls one on the body's own thread once the
// body holds its download permit and its start is marked ("Running",
// stored, TaskStarted); it returns when the task has reached its end, and
// the permit is released after it.
struct TaskBodies {
  std::function<void(Core core, const TaskBodyInput& input)> run_direct_task;
  std::function<void(Core core, const TaskBodyInput& input)> run_job_task;
};

// Waits the core makes; tests shorten them.
struct CoreTimeouts {
  std::chrono::milliseconds reload_wait{5000};         // for the stored tasks at start-up
  std::chrono::milliseconds consent{120000};           // request_user_consent
  std::chrono::milliseconds detailed_consent{300000};  // request_user_consent_detailed
};

class Core {
 public:
  // Start-up: creates the database and data folders, loads the settings
  // beside the database, starts the database worker, sets the process-wide
  // speed limit and the download semaphore, stores a copy in the
  // process-wide slot and reloads the stored tasks (waiting at most
  // timeouts.reload_wait for them).
  static Core create(CoreConfig config, EventSender events, CoreTimeouts timeouts = {});

  const CoreConfig& config() const;

  // ---- settings -----------------------------------------------------------

  AppSettings get_settings() const;

  // Saves `next` beside the database, then (only when that worked) swaps in
  // a new semaphore when concurrentLimit changed, a new speed limit when
  // bandwidthLimit changed, and the record. Calls are serialised. Errors:
  // "write settings.json.tmp: {}", "rename settings.json: {}".
  Status update_settings(AppSettings next);

  // The setting downloadFailRetries.
  std::uint32_t retry_count() const;

  // The download semaphore current now; a body keeps the one it started on.
  std::shared_ptr<Semaphore> download_sema() const;

  // The user's speed limit (bandwidthLimit), which every download of this
  // core keeps to: a changed setting reaches running transfers at their
  // next chunk.
  SharedSpeedLimit speed_limit() const;

  // The managed runtime's set-up (laid out at every start), which a URL
  // task bound for yt-dlp waits for instead of failing for want of it.
  std::shared_ptr<SetupGate> runtime_setup() const;

  // downloadDir when it is not empty, else the configured data directory.
  std::string effective_download_dir() const;

  // True when trustedSites holds `domain` byte for byte.
  bool is_trusted_site(std::string_view domain) const;

  // Adds `domain` to trustedSites unless it is there, saving as
  // update_settings does; read and update are one step, so concurrent
  // additions are all kept.
  Status add_trusted_site(std::string domain);

  // ---- events and the store ----------------------------------------------

  // Sends one event; a send nobody receives is dropped.
  void emit_event(Event event) const;
  // Sends OpenUrl.
  void open_url(std::string url) const;
  // Sends FailRetry.
  void fail_retry(std::string task_id, std::string url, bool incognito) const;

  // Queues a message for the database worker; false when the worker is gone.
  bool store(DbMsg message) const;
  // The worker's queue, for helpers that queue their own messages.
  const DbSender& db_sender() const;

  // Returns once the database worker has applied every message queued
  // before this call; false when `timeout` passed first.
  bool wait_for_store(std::chrono::milliseconds timeout) const;

  // Ends the store for a quit: later messages are refused (each with a line
  // on standard error and in the debug log), the worker applies every
  // message queued before, checkpoints the write-ahead log into the
  // database file and closes its connection, so that the file alone holds
  // everything. Returns once the worker has ended; false when `wait` passed
  // first.
  bool close_store(std::chrono::milliseconds wait) const;

  // History and diagnostic packs, read on the caller's thread or queued.
  // count_aged_completed counts the "Completed" task rows with since <
  // updated_at <= until (they stay listed for autoRemoveCompletedDays); 0
  // when the database cannot be read.
  Result<std::string> history_json(const std::optional<std::string>& filter) const;
  void delete_history(std::string task_id) const;
  void delete_history_before(std::int64_t cutoff) const;
  std::uint32_t count_aged_completed(std::int64_t since, std::int64_t until) const;
  std::vector<DiagnosticPack> list_diagnostic_packs() const;
  void delete_diagnostic_pack(std::string id) const;
  void cleanup_expired_diagnostic_packs() const;

  // ---- task registry and lifecycle ---------------------------------------

  // Registers a URL task run by its caller: "Pending", row stored, TaskAdded.
  // Replaces a record of the same id. Answers the task's cancel flag.
  SharedFlag register_download_task(DownloadTask task);

  // Reserves the file name (without extension) under which task `id` writes
  // its HLS output in `folder`, before the task is registered. Guarantees:
  // no two tasks of this core ever hold the same name (in any folder), so
  // two tasks never share a work folder "{name}.mp4.mvd" or replace each
  // other's "{name}.mp4" / "{name}.ts"; and none of those three existed in
  // `folder` when the name was given out (names held by stored tasks of an
  // earlier run count as taken too). The name is `wanted` cleaned with
  // sanitize_filename ("download" when that leaves nothing), else the
  // first free "{wanted} (2)", "{wanted} (3)", ..., each within the name
  // budget of file_names.hpp. Reserving again for the same id answers the
  // name it holds. The name is freed when the task leaves the registry
  // (remove, clear_completed). Thread-safe; the names lock is never held
  // while the folder is looked at. Error, after 10000 names found on disk:
  // "no free output name for {name} after 10000 tries".
  Result<std::string> reserve_output_name(std::string_view id, std::string_view folder, std::string_view wanted);
  // The same for a single file's whole name (with its extension): the
  // numbered names are "{stem} (2){extension}", ..., and a name is free
  // when nothing of that name is in `folder`.
  Result<std::string> reserve_file_name(std::string_view id, std::string_view folder, std::string_view wanted);

  // The task's body holds its permit: "Running" if known, stored so, its
  // earlier failure cleared; TaskStarted in every case (the one sender of
  // that event, for every kind of body).
  void notify_task_started(std::string_view id);
  // The hot path: progress and speed on the record, then Progress. No store
  // write and no pacing.
  void update_task_progress(std::string_view id, std::uint64_t speed, std::uint64_t eta, double progress);
  // Replaces the given name and thumbnail and a size other than 0, then
  // TaskMetaUpdated with the given values.
  void update_task_meta(std::string_view id, std::optional<std::string> name, std::optional<std::string> thumbnail,
                        std::uint64_t size);
  // "Completed": row deleted, history row, TaskCompleted, default colour tag.
  void complete_task(std::string_view id, std::uint64_t size, std::optional<std::string> file_path,
                     std::optional<std::string> warning);
  // "Failed" (progress raised to the HLS segments on disk) with the
  // failure's report (error::from_failure), kept on the record and stored
  // with its row, so the task shows the same cause after a restart;
  // TaskFailed with it.
  void fail_task(std::string_view id, Failure failure);
  // The same with a report already made (the direct downloader's, a job
  // operation's).
  void fail_task(std::string_view id, ErrorReport report);
  // The file a task's download writes in place is its own now; kept with
  // the task's row, so that a removal with files takes it also after a
  // restart.
  void note_partial_file(std::string_view id, std::string path);
  // "Stopped" with speed 0; TaskStopped. The progress and size it reached
  // are stored, so that a restart shows them.
  void stop_task(std::string_view id);

  std::vector<TaskSummary> list_tasks() const;
  std::optional<TaskView> get_task(std::string_view id) const;
  // A copy of the record (sharing its flags and advertisement state).
  std::optional<TaskRecord> task_record(std::string_view id) const;
  bool has_task(std::string_view id) const;
  // The bytes the task's card shows (TaskView::downloaded); 0 for a task
  // that is not registered.
  std::uint64_t task_downloaded(std::string_view id) const;
  // Some task not "Failed" or "Completed" has exactly this URL.
  bool has_active_task_for_url(std::string_view url) const;
  // (name, folder) of a URL task whose meta names its output.
  std::optional<std::pair<std::string, std::string>> task_output_target(std::string_view id) const;
  // Tasks whose status is "Running".
  std::uint32_t active_task_count() const;
  // The task's user-paused flag; true for a task that is not registered.
  bool is_user_paused(std::string_view id) const;

  // For built-in bodies: sets the status (and the progress and file path
  // when given) of a registered task. False when the task is gone.
  bool set_task_status(std::string_view id, std::string_view status, std::optional<double> progress = std::nullopt,
                       std::optional<std::string> file_path = std::nullopt);

  // ---- adding tasks and their bodies -------------------------------------

  // Creates a task from `spec` under a fresh id ("Url" or "Custom",
  // "Pending", row stored, TaskAdded) and starts its built-in body.
  std::string add_task(TaskSpec spec);

  // Installs the built-in bodies. Without one, a body ends its task
  // "Failed" with "no task body".
  void set_task_bodies(TaskBodies bodies);

  // Waits until every body this core started has ended; false on time-out.
  bool wait_for_bodies(std::chrono::milliseconds timeout) const;

  // ---- pause, resume, reset, remove --------------------------------------

  // Raises user_paused, then cancel_flag, and takes back a resume that
  // waits for the task's body to stop. False for an unknown id.
  bool pause(std::string_view id);
  // pause of every task; answers how many tasks there are.
  std::uint32_t pause_all();
  // Clears the flags and hands the task to its body: the download runner
  // for a URL task (else the built-in URL body), the built-in job body for
  // a job. A task whose body is still alive is not started again: one that
  // was not paused, or still waits for its permit ("Pending"), goes on; a
  // paused one past that point keeps its flags until that body has stopped
  // (stop_task or its end), and is resumed then. False for an unknown id
  // and for a "Running" task whose cancel flag is clear.
  bool resume(std::string_view id);
  // resume of every task neither "Completed" nor "Running"; how many accepted.
  std::uint32_t resume_all();
  // resume of every "Stopped" URL task; how many accepted.
  std::uint32_t resume_interrupted_downloads();
  // Deletes the output file, resets progress (to the HLS segments on disk
  // for an "m3u8" task), status "Pending" and the advertisement state,
  // then resume.
  bool reset_and_resume(std::string_view id);
  // Takes the task out of the registry and the store and cancels it;
  // deletes its output file when asked, its cached thumbnail, and its HLS
  // work folder when a preview server is kept for it.
  bool remove(std::string_view id, bool remove_files);
  // remove of every "Completed" task, keeping output files; how many.
  std::uint32_t clear_completed();
  // Installs the download runner, replacing an earlier one.
  void set_download_runner(DownloadRunner runner);

  // ---- prompts -----------------------------------------------------------

  // Asks the interface (a Request event) and waits for respond_event:
  // true only for a reply object whose "accepted" is true; false on
  // time-out (120 s).
  bool request_user_consent(Prompt prompt) const;
  // The reply (read it with answer_of), or "timeout" after 300 s.
  Result<nlohmann::json> request_user_consent_detailed(Prompt prompt) const;
  // The reply, or "timeout" after max(timeout_ms, 1) ms on this thread.
  Result<nlohmann::json> emit_blocking(Prompt prompt, std::uint64_t timeout_ms) const;
  // Routes an answer (JSON text; invalid text becomes {}) to its waiter.
  // False when no request of that id waits.
  bool respond_event(std::string_view id, std::string_view payload_json) const;

  // ---- HLS hooks and preview servers -------------------------------------

  // The advertisement hooks of a task, or none when ffprobe is not found.
  std::optional<m3u8::AdHooks> build_m3u8_ad_hooks(std::string_view id) const;
  // The task's advertisement state, or null when it is not registered.
  SharedAdState task_ad_state(std::string_view id) const;
  // Sets the user's cut choice unless the decision is locked. Error:
  // "task not found".
  Status set_task_ad_cut(std::string_view id, bool cut) const;
  // The preview hook of a task: sends M3u8PreviewReady.
  m3u8::PreviewHook build_m3u8_preview_hook(std::string_view id) const;
  // Keeps a running preview server for the task, stopping an earlier one;
  // for a task no longer registered (removed while it merged) the server is
  // stopped instead.
  void store_preview_server(std::string_view id, m3u8::HlsPreviewServer server);
  // Stops and forgets the task's preview server, if any.
  void remove_preview_server(std::string_view id);
  bool has_preview_server(std::string_view id) const;

  // ---- thumbnails ----------------------------------------------------------

  static std::string thumb_key(std::string_view url);
  Result<std::string> fetch_thumbnail_path_with_headers(std::string_view url, const HttpHeaders& headers,
                                                        const std::optional<std::string>& page_url) const;
  Result<std::string> fetch_thumbnail_path(std::string_view url, const std::optional<std::string>& page_url) const;
  Result<std::string> store_thumbnail_base64(std::string_view text) const;

  // ---- rule files and URL rules -------------------------------------------

  // Replaces the rule-file entries with those of "{dir}/*.json"; the first
  // problem leaves them unchanged and is returned.
  Status load_rules_dir(std::string_view dir);
  // The entry serving the URL's host as compact JSON, "{}" without a hit.
  std::string rule_hit_json(std::string_view url) const;
  // The user rules beside the database (empty without a folder).
  std::vector<Rule> get_user_rules() const;
  // Error: "no data directory" without a folder, else the save's.
  Status save_user_rules(const std::vector<Rule>& rules) const;
  // The merged rules beside the database (the built-in ones without a folder).
  std::vector<Rule> get_merged_rules() const;

  struct State;

 private:
  friend struct CoreAccess;
  explicit Core(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A copy of the core kept by the last Core::create; none before.
std::optional<Core> core_handle();

}  // namespace mivo
