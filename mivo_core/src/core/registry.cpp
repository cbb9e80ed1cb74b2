// The task registry: registration, the lifecycle reports of the engines and
// the queries on the registry.
#include "mivo/core.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/debug_log.hpp"
#include "mivo/error.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/time.hpp"
#include "mivo/url_task_meta.hpp"
#include "state.hpp"

namespace mivo {

TaskRecord pending_record(std::string id, std::string kind, TaskSpec spec, bool cut) {
  TaskRecord record;
  record.id = std::move(id);
  record.status = std::string(task_status::kPending);
  record.kind = std::move(kind);
  if (const auto* url = spec.as_url()) record.url = url->url;
  record.spec = std::move(spec);
  record.ad = make_ad_state(cut);
  return record;
}

void insert_new_entry(Core::State& state, std::string id, TaskEntry entry) {
  entry.added_at = unix_now();
  entry.added_seq = ++state.last_added_seq;
  state.tasks.insert_or_assign(std::move(id), std::move(entry));
}

DbMsg::UpdateTaskStatus status_row(const TaskRecord& record) {
  return DbMsg::UpdateTaskStatus{record.status, record.progress, record.file_path, unix_now(), record.id};
}

void announce_new_task(const Core::State& state, const std::string& id, std::string spec_json, std::string kind) {
  const std::int64_t now = unix_now();
  state.db.send(
      DbMsg::UpsertTask{id, std::move(spec_json), std::string(task_status::kPending), 0.0, std::nullopt, now, now});
  state.events.send(event::TaskAdded{id, std::move(kind)});
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t card_bytes(std::uint64_t size, double progress, std::uint64_t eta) {
  if (size == 0) return eta;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(size) * std::clamp(progress, 0.0, 1.0)));
}

DbMsg::InsertHistory history_row(const TaskRecord& record, std::int64_t when) {
  return DbMsg::InsertHistory{record.id,
                              record.url.value_or(""),
                              record.page_url,
                              record.file_path.value_or(""),
                              static_cast<std::int64_t>(record.size),
                              when,
                              std::nullopt};
}

std::optional<ErrorReport> error_of_row(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto report = json::read<ErrorReport>(*stored);
  return report ? std::optional(std::move(*report)) : std::nullopt;
}

namespace {

// Rows stored before the title lived in the meta kept it beside the spec.
constexpr const char* kLegacyDisplayName = "display_name";
constexpr const char* kPartialFile = "partial_file";

// The spec with the task's name as its meta's title.
TaskSpec spec_with_title(const TaskSpec& spec, const std::optional<std::string>& title) {
  const auto* url = spec.as_url();
  if (url == nullptr) return spec;
  UrlTaskMeta meta = read_url_task_meta(url->meta_json);
  if (meta.title == title) return spec;
  meta.title = title;
  TaskSpec::Url named = *url;
  named.meta_json = write_url_task_meta(meta);
  return named;
}

// The stored form of a task's spec, its meta's title the name the task is
// shown under (the record's name; the meta's "name" is the output name).
// The file a single file's download owns goes beside it ("partial_file").
std::string stored_row_spec(const TaskRecord& record) {
  std::string stored = stored_spec_json(spec_with_title(record.spec, record.name));
  if (!record.partial_file) return stored;
  nlohmann::json row = nlohmann::json::parse(stored, nullptr, false);
  if (row.is_discarded() || !row.is_object()) return stored;
  row[kPartialFile] = *record.partial_file;
  return row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A failed task's report as its row keeps it (JSON text).
std::optional<std::string> stored_error(const std::optional<ErrorReport>& error) {
  return error ? std::optional(json::write(*error)) : std::nullopt;
}

// The whole row of a task as it stands, for UpsertTask.
DbMsg::UpsertTask stored_row(const TaskRecord& record, std::int64_t when) {
  return DbMsg::UpsertTask{record.id,
                           stored_row_spec(record),
                           record.status,
                           record.progress,
                           record.file_path,
                           when,
                           when,
                           record.user_paused->load(std::memory_order_acquire),
                           record.size,
                           record.downloaded,
                           stored_error(record.error)};
}

// The tasks in the order they were added; under the caller's lock.
std::vector<const TaskEntry*> in_added_order(const TaskMap& tasks) {
  std::vector<const TaskEntry*> entries;
  entries.reserve(tasks.size());
  for (const auto& [id, entry] : tasks) entries.push_back(&entry);
  std::ranges::sort(entries, {}, [](const TaskEntry* entry) { return std::tie(entry->added_at, entry->added_seq); });
  return entries;
}

// Marks that the registrar's or the runner's body of the task has ended;
// true when a resume waits for that end (see TaskEntry).
bool end_external_body(TaskEntry& entry) {
  if (entry.body != TaskEntry::Body::External) return false;
  entry.body = TaskEntry::Body::None;
  return std::exchange(entry.resume_when_ended, false);
}

}  // namespace

StoredRowExtras stored_row_extras(std::string_view spec_json) {
  nlohmann::json row = nlohmann::json::parse(spec_json, nullptr, false);
  if (row.is_discarded() || !row.is_object()) return {};
  return {string_member(row, kLegacyDisplayName), string_member(row, kPartialFile)};
}

std::vector<DbMsg> store_holdings(const Core::State& state) {
  const std::int64_t now = unix_now();
  std::vector<DbMsg> out;
  std::shared_lock lock(state.tasks_mutex);
  // In the order they were added, which the next start reads them in.
  for (const TaskEntry* entry : in_added_order(state.tasks)) {
    const TaskRecord& record = entry->record;
    const std::int64_t when = record.completed_at.value_or(now);
    DbMsg::UpsertTask row = stored_row(record, when);
    row.created_at = entry->added_at;
    out.emplace_back(std::move(row));
    if (record.status == task_status::kCompleted) out.emplace_back(DbMsg::RestoreHistory{history_row(record, when)});
  }
  return out;
}

TaskView task_view(const TaskRecord& record) {
  return TaskView{.ad_cut = record.ad->cut.load(std::memory_order_acquire),
                  .ad_groups_detected = record.ad->groups_detected.load(std::memory_order_acquire),
                  .ad_locked = record.ad->locked.load(std::memory_order_acquire),
                  .completed_at = record.completed_at,
                  .downloaded = record.downloaded,
                  .error = record.error,
                  .file_path = record.file_path,
                  .kind = record.kind,
                  .name = record.name,
                  .page_url = record.page_url,
                  .progress = record.progress,
                  .size = record.size,
                  .speed = record.speed,
                  .status = record.status,
                  .task_id = record.id,
                  .thumbnail = record.thumbnail,
                  .url = record.url,
                  .warning = record.warning};
}

SharedFlag Core::register_download_task(DownloadTask task) {
  State& s = *state_;
  TaskEntry entry{pending_record(
      task.id, task.kind, TaskSpec::Url{std::move(task.url), std::move(task.headers_json), std::move(task.meta_json)},
      get_settings().m3u8_ad_auto_cut)};
  TaskRecord& record = entry.record;
  record.page_url = std::move(task.page_url);
  record.name = std::move(task.name);
  record.thumbnail = std::move(task.thumbnail);
  // The registrar runs the download: resume must not start a second one.
  entry.body = TaskEntry::Body::External;
  SharedFlag cancel = record.cancel_flag;
  std::string spec_json = stored_row_spec(record);

  {
    std::unique_lock lock(s.tasks_mutex);
    insert_new_entry(s, task.id, std::move(entry));
  }
  announce_new_task(s, task.id, std::move(spec_json), std::move(task.kind));
  return cancel;
}

void Core::notify_task_started(std::string_view id) {
  std::optional<DbMsg::UpdateTaskStatus> row;
  change_entry(*state_, id, [&](TaskEntry& entry) {
    entry.record.status = std::string(task_status::kRunning);
    entry.record.error.reset();
    row = status_row(entry.record);
  });
  // Stored, so that the next start resumes the downloads that ran first.
  if (row) state_->db.send(std::move(*row));
  state_->events.send(event::TaskStarted{std::string(id)});
}

void Core::update_task_progress(std::string_view id, std::uint64_t speed, std::uint64_t eta, double progress) {
  change_entry(*state_, id, [&](TaskEntry& entry) {
    entry.record.progress = progress;
    entry.record.speed = speed;
    entry.record.downloaded = card_bytes(entry.record.size, progress, eta);
  });
  state_->events.send(event::Progress{std::string(id), progress, speed, eta, std::nullopt});
}

void Core::note_partial_file(std::string_view id, std::string path) {
  std::optional<DbMsg::UpsertTask> row;
  change_entry(*state_, id, [&](TaskEntry& entry) {
    if (entry.record.partial_file == path) return;
    entry.record.partial_file = std::move(path);
    row = stored_row(entry.record, unix_now());
  });
  if (row) state_->db.send(std::move(*row));
}

void Core::update_task_meta(std::string_view id, std::optional<std::string> name, std::optional<std::string> thumbnail,
                            std::uint64_t size) {
  std::optional<DbMsg::SetTaskBytes> reached;
  std::optional<DbMsg::UpsertTask> named;
  change_entry(*state_, id, [&](TaskEntry& entry) {
    TaskRecord& record = entry.record;
    if (name && record.name != name) {
      record.name = name;
      // A completed task's row was written by its completion.
      if (record.status != task_status::kCompleted) named = stored_row(record, unix_now());
    }
    if (thumbnail) record.thumbnail = thumbnail;
    if (size != 0 && size != record.size) {
      record.size = size;
      reached = DbMsg::SetTaskBytes{record.progress, size, record.downloaded, std::string(id)};
    }
  });
  // Stored, so that after a restart the card still shows its title and the
  // bytes of the size.
  if (named) state_->db.send(std::move(*named));
  if (reached) state_->db.send(std::move(*reached));
  state_->events.send(event::TaskMetaUpdated{std::string(id), std::move(name), std::move(thumbnail), size});
}

void Core::complete_task(std::string_view id, std::uint64_t size, std::optional<std::string> file_path,
                         std::optional<std::string> warning) {
  State& s = *state_;
  // A download's size is its file's: what an engine fetched may differ (a
  // stream's remuxed file, a resumed transfer), and a restart reads the file.
  if (file_path) {
    std::error_code ec;
    const std::uint64_t on_disk = std::filesystem::file_size(*file_path, ec);
    if (!ec) size = on_disk;
  }
  debug_log(fmt::format("[complete_task] id={} size={}", id, size));
  const std::int64_t now = unix_now();
  // What the history keeps, also of a task no longer registered.
  DbMsg::InsertHistory history{
      std::string(id), "", std::nullopt, file_path.value_or(""), static_cast<std::int64_t>(size), now, std::nullopt};
  change_entry(s, id, [&](TaskEntry& entry) {
    TaskRecord& record = entry.record;
    record.status = std::string(task_status::kCompleted);
    record.progress = 1.0;
    record.speed = 0;
    record.size = size;
    record.downloaded = size;
    record.file_path = file_path;
    record.warning = warning;
    record.error.reset();
    history = history_row(record, now);
    // The download finished before it saw the pause: nothing to resume.
    (void)end_external_body(entry);
  });
  // One transaction: a crash can never leave the download in neither list.
  // The row stays "Completed" for the reload window of autoRemoveCompletedDays.
  s.db.send(DbMsg::CompleteTask{file_path, now, std::string(id), std::move(history)});
  s.events.send(event::TaskCompleted{std::string(id), size, std::move(warning)});
  finish_removal(s, id, file_path);
  if (const std::uint8_t colour = get_settings().default_tag_color; file_path && colour != 0) {
    file_tags::set_color_tag(*file_path, colour);
  }
}

void Core::fail_task(std::string_view id, Failure failure) { fail_task(id, error::from_failure(std::move(failure))); }

void Core::fail_task(std::string_view id, ErrorReport report) {
  State& s = *state_;
  debug_log(fmt::format("[fail_task] id={} msg={}", id, report.message));
  const std::string download_dir = effective_download_dir();

  // The segments already on disk, read without holding the registry lock.
  std::optional<double> on_disk;
  if (std::optional<TaskRecord> record = task_record(id)) {
    if (auto target = spec_mvd_target(record->spec, download_dir)) {
      on_disk = mvd_segment_progress(target->second, target->first);
    }
  }
  double progress = 0.0;
  change_entry(s, id, [&](TaskEntry& entry) {
    TaskRecord& record = entry.record;
    record.status = std::string(task_status::kFailed);
    record.speed = 0;
    if (on_disk) record.progress = std::max(record.progress, *on_disk);
    progress = record.progress;
    record.error = report;
    // A failure stands as reported; the user retries it.
    (void)end_external_body(entry);
  });
  // Stored with the status, so the next start shows the same cause.
  s.db.send(DbMsg::UpdateTaskStatus{std::string(task_status::kFailed), progress, std::nullopt, unix_now(),
                                    std::string(id), stored_error(report)});
  // The code and message are copied before the report moves: braces evaluate in order.
  s.events.send(event::TaskFailed{std::string(id), report.code, report.message, std::move(report)});
  finish_removal(s, id);
}

void Core::stop_task(std::string_view id) {
  debug_log(fmt::format("[stop_task] id={}", id));
  bool resume_now = false;
  std::optional<DbMsg::SetTaskBytes> reached;
  std::optional<DbMsg::UpdateTaskStatus> row;
  change_entry(*state_, id, [&](TaskEntry& entry) {
    TaskRecord& record = entry.record;
    // A completed download's row stays as its completion wrote it.
    const bool completed = record.status == task_status::kCompleted;
    record.status = std::string(task_status::kStopped);
    record.speed = 0;
    record.error.reset();
    reached = DbMsg::SetTaskBytes{record.progress, record.size, record.downloaded, std::string(id)};
    if (!completed) row = status_row(record);
    resume_now = end_external_body(entry);
  });
  // Where the download stands, for the card after a restart.
  if (reached) state_->db.send(std::move(*reached));
  if (row) state_->db.send(std::move(*row));
  state_->events.send(event::TaskStopped{std::string(id)});
  finish_removal(*state_, id);
  if (resume_now) {
    debug_log(fmt::format("[resume] id={} stopped — resuming as asked while it stopped", id));
    (void)resume(id);
  }
}

std::vector<TaskSummary> Core::list_tasks() const {
  std::shared_lock lock(state_->tasks_mutex);
  std::vector<TaskSummary> out;
  out.reserve(state_->tasks.size());
  // In the order they were added, before and after a restart alike.
  for (const TaskEntry* entry : in_added_order(state_->tasks))
    out.push_back({entry->record.id, entry->record.status, entry->record.progress});
  return out;
}

std::optional<TaskView> Core::get_task(std::string_view id) const {
  return read_entry(*state_, id, std::optional<TaskView>(),
                    [](const TaskEntry& entry) { return task_view(entry.record); });
}

std::optional<TaskRecord> Core::task_record(std::string_view id) const {
  return read_entry(*state_, id, std::optional<TaskRecord>(), [](const TaskEntry& entry) { return entry.record; });
}

bool Core::has_active_task_for_url(std::string_view url) const {
  std::shared_lock lock(state_->tasks_mutex);
  return std::any_of(state_->tasks.begin(), state_->tasks.end(), [&](const auto& item) {
    const TaskRecord& record = item.second.record;
    return record.url && *record.url == url && record.status != task_status::kFailed &&
           record.status != task_status::kCompleted;
  });
}

std::optional<std::pair<std::string, std::string>> Core::task_output_target(std::string_view id) const {
  const std::string download_dir = effective_download_dir();
  return read_entry(*state_, id, std::optional<std::pair<std::string, std::string>>(),
                    [&](const TaskEntry& entry) { return spec_mvd_target(entry.record.spec, download_dir); });
}

std::uint32_t Core::active_task_count() const {
  std::shared_lock lock(state_->tasks_mutex);
  return static_cast<std::uint32_t>(std::count_if(state_->tasks.begin(), state_->tasks.end(), [](const auto& item) {
    return item.second.record.status == task_status::kRunning;
  }));
}

bool Core::has_task(std::string_view id) const {
  std::shared_lock lock(state_->tasks_mutex);
  return state_->tasks.find(id) != state_->tasks.end();
}

std::uint64_t Core::task_downloaded(std::string_view id) const {
  return read_entry(*state_, id, std::uint64_t{0}, [](const TaskEntry& entry) { return entry.record.downloaded; });
}

bool Core::is_user_paused(std::string_view id) const {
  // A removed task ends as stopped, not failed.
  return read_entry(*state_, id, true,
                    [](const TaskEntry& entry) { return entry.record.user_paused->load(std::memory_order_acquire); });
}

bool Core::set_task_status(std::string_view id, std::string_view status, std::optional<double> progress,
                           std::optional<std::string> file_path) {
  return change_entry(*state_, id, [&](TaskEntry& entry) {
    TaskRecord& record = entry.record;
    record.status = std::string(status);
    if (status != task_status::kFailed) record.error.reset();
    if (progress) record.progress = *progress;
    if (file_path) record.file_path = std::move(file_path);
  });
}

}  // namespace mivo
