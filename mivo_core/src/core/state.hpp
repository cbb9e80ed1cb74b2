// The state every Core copy shares, and the small pieces the core's source
// files use among themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core.hpp"
#include "mivo/prompts.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/setup_gate.hpp"

namespace mivo {

// One registry entry: the record, and what runs it. A body is alive from
// the moment one is started (or its caller registered the task to run it)
// until it ends; a second body is never started while one lives, since two
// bodies writing one output corrupt it.
struct TaskEntry {
  enum class Body {
    None,      // nothing runs the task
    External,  // its registrar or the download runner; ends with complete/fail/stop_task
    BuiltIn,   // a body the core started; ends when that body returns
  };

  TaskRecord record;
  Body body = Body::None;
  std::uint64_t body_token = 0;  // tells one built-in body's end from a later one's
  // A resume came while a paused body was still stopping: its engine has
  // seen the cancel and cannot take it back, so the task is resumed once
  // that body has ended. A pause or a removal takes the resume back.
  bool resume_when_ended = false;
  // Its place in the order tasks were added: its row's creation time, then
  // the order it was registered or reloaded in (rows of one second).
  std::int64_t added_at = 0;
  std::uint64_t added_seq = 0;
  // Reloaded from a row whose download ran when the process ended.
  bool was_running = false;
};

using TaskMap = std::map<std::string, TaskEntry, std::less<>>;

// What a removal "with its files" deletes: the output file, and in the
// task's output folder the work folders and part files named after its
// output names. Kept until the task's run has ended when one still runs.
struct OwnedFiles {
  std::filesystem::path folder;
  std::vector<std::string> names;
  std::optional<std::string> file_path;
  std::optional<std::string> partial_file;  // with its "{file}.mivo-*" marks
};

struct Core::State {
  State(CoreConfig cfg, EventSender ev, CoreTimeouts t);

  const CoreConfig config;
  const CoreTimeouts timeouts;
  const std::optional<std::filesystem::path> settings_folder;  // parent of db_path, if any
  DbSender db;
  StoreWorker store_worker;  // ended by close_store
  EventSender events;
  // The store's notices to the user, from the worker and the reload alike.
  StoreObserver store_notices;

  mutable std::shared_mutex settings_mutex;
  AppSettings settings;
  std::mutex settings_update_mutex;  // one update_settings at a time

  mutable std::shared_mutex tasks_mutex;
  TaskMap tasks;
  std::uint64_t last_body_token = 0;  // guarded by tasks_mutex
  std::uint64_t last_added_seq = 0;   // guarded by tasks_mutex

  mutable std::shared_mutex semaphore_mutex;
  std::shared_ptr<Semaphore> semaphore;
  const SharedSpeedLimit speed_limit = std::make_shared<SpeedLimit>();
  const std::shared_ptr<SetupGate> runtime_setup = SetupGate::create();

  mutable std::shared_mutex rules_mutex;
  std::vector<RuleEntry> rules;

  PendingReplies replies;

  mutable std::mutex preview_mutex;
  std::map<std::string, m3u8::HlsPreviewServer, std::less<>> previews;

  // Output names held by tasks: task id -> name (see reserve_output_name).
  mutable std::mutex names_mutex;
  std::map<std::string, std::string, std::less<>> output_names;

  // Removed tasks whose files go once their run has ended: task id -> files.
  std::mutex removals_mutex;
  std::map<std::string, OwnedFiles, std::less<>> removals;

  mutable std::shared_mutex runner_mutex;
  std::shared_ptr<const DownloadRunner> runner;

  mutable std::shared_mutex bodies_mutex;
  std::shared_ptr<const TaskBodies> bodies;

  TaskLauncher launcher;
  ThumbnailCache thumbnails;
};

// The internals of a Core, for the core's own source files.
struct CoreAccess {
  static Core::State& state(const Core& core) { return *core.state_; }
};

// Runs `change(entry)` on the registered entry of `id` under the registry's
// write lock; false when the task is not registered.
template <class Change>
bool change_entry(Core::State& state, std::string_view id, Change&& change) {
  std::unique_lock lock(state.tasks_mutex);
  auto it = state.tasks.find(id);
  if (it == state.tasks.end()) return false;
  change(it->second);
  return true;
}

// `read(entry)` of the registered entry of `id` under the registry's read
// lock; `missing` when the task is not registered.
template <class T, class Read>
T read_entry(const Core::State& state, std::string_view id, T missing, Read&& read) {
  std::shared_lock lock(state.tasks_mutex);
  auto it = state.tasks.find(id);
  return it == state.tasks.end() ? std::move(missing) : T(read(it->second));
}

// The record of a new task: "Pending", the spec's URL, fresh flags and an
// open advertisement state whose cut is `cut`.
TaskRecord pending_record(std::string id, std::string kind, TaskSpec spec, bool cut);

// A removed task's run has ended: deletes the files its removal kept for
// this moment, with `finished_file` (the output it completed meanwhile).
void finish_removal(Core::State& state, std::string_view id, const std::optional<std::string>& finished_file = {});

// A name that stays a single entry of its folder.
bool is_plain_name(std::string_view name);

// Gives the output name of a task free again (the task left the registry).
void release_output_name(Core::State& state, std::string_view id);

// Puts a new entry into the registry (under the write lock, held by the
// caller) at the end of the order of adding, replacing one of the same id.
void insert_new_entry(Core::State& state, std::string id, TaskEntry entry);

// The task row's status as the record has it, for the next start to tell
// a download that ran from one that waited.
DbMsg::UpdateTaskStatus status_row(const TaskRecord& record);

// Stores a new task's "Pending" row, then sends TaskAdded.
void announce_new_task(const Core::State& state, const std::string& id, std::string spec_json, std::string kind);

// A failed task's report as its row keeps it; a row whose text is no report
// gives none (the task shows a failure without its cause).
std::optional<ErrorReport> error_of_row(const std::optional<std::string>& stored);

// The history row of a completed task, completed at `when`.
DbMsg::InsertHistory history_row(const TaskRecord& record, std::int64_t when);

// The text of a JSON object's string member `key`; none when it is absent
// or not a string.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

// Every task the registry holds as a row, and each completed one's history
// row: what a store made afresh while running is given back.
std::vector<DbMsg> store_holdings(const Core::State& state);

// What a stored row's spec keeps beside the spec: the partial file
// (stored_row_spec), and the display name of rows stored before the title
// lived in the meta; none of either when the row has none.
struct StoredRowExtras {
  std::optional<std::string> display_name;
  std::optional<std::string> partial_file;
};
StoredRowExtras stored_row_extras(std::string_view spec_json);

// A Progress event's count of bytes, read as the interface reads it: the
// share of the size when that is known, else the count the event carries
// in its eta (the stream engines' fetched bytes).
std::uint64_t card_bytes(std::uint64_t size, double progress, std::uint64_t eta);

}  // namespace mivo
