// Start-up reload of the stored tasks into the registry.
#include "mivo/core.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "mivo/fault.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/time.hpp"
#include "state.hpp"

namespace mivo {

namespace {

struct ReloadSettings {
  std::int64_t since = 0;
  bool ad_auto_cut = false;
  std::string download_dir;
};

ReloadSettings reload_settings(const Core::State& state) {
  std::shared_lock lock(state.settings_mutex);
  const AppSettings& settings = state.settings;
  const std::int64_t days = settings.auto_remove_completed_days;
  return {days > 0 ? unix_now() - days * 86400 : 0, settings.m3u8_ad_auto_cut,
          settings.download_dir.empty() ? state.config.data_dir : settings.download_dir};
}

// The output of an HLS download that ended while its completion was not yet
// recorded (the process ended between the two): its name was free when the
// task took it, and the engine moves the file into place before it removes
// the work folder, so the file without its work folder is the finished download.
std::optional<std::filesystem::path> finished_output(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  if (!is_plain_name(name)) return std::nullopt;
  if (std::filesystem::exists(m3u8::work_dir_for(folder, name), ec)) return std::nullopt;
  for (const char* extension : {".mp4", ".ts"}) {
    const std::filesystem::path file = folder / (name + extension);
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

// The registry record of one stored row; none for a row whose spec cannot
// be read (it stays in the database untouched).
std::optional<TaskRecord> record_from_row(PersistedTask row, const ReloadSettings& settings) {
  std::optional<TaskSpec> spec = spec_from_stored_json(row.spec_json);
  if (!spec) return std::nullopt;
  const UrlTaskMeta meta = spec_url_meta(*spec);

  TaskRecord record;
  record.id = std::move(row.id);
  record.status = std::move(row.status);
  record.progress = row.progress;
  record.size = row.size;
  record.downloaded = row.downloaded;
  record.file_path = std::move(row.file_path);
  if (const auto* url = spec->as_url()) {
    record.kind = std::string(m3u8::is_m3u8_url(url->url) ? task_kind::kM3u8 : task_kind::kYtdlp);
    record.url = url->url;
    // Not the meta's "name": that names the output file.
    StoredRowExtras extras = stored_row_extras(row.spec_json);
    record.name = meta.title ? meta.title : std::move(extras.display_name);
    record.partial_file = std::move(extras.partial_file);
    record.page_url = meta.page_url;
  } else {
    record.kind = std::string(task_kind::kCustom);
  }
  // No body survived the previous run. Job tasks too come back "Stopped":
  // left "Running" they could never be resumed.
  if (record.status == task_status::kPending || record.status == task_status::kRunning) {
    record.status = std::string(task_status::kStopped);
  }
  if (record.status == task_status::kCompleted) record.completed_at = row.updated_at;

  const bool interrupted = record.status == task_status::kStopped || record.status == task_status::kFailed;
  std::error_code ec;
  // Both engines record their final file only once it is whole, before they
  // remove their work folder, and the row keeps that path until the
  // completion is stored: the download is done.
  bool finished = (record.kind == task_kind::kYtdlp || record.kind == task_kind::kM3u8) && interrupted &&
                  record.file_path && std::filesystem::is_regular_file(*record.file_path, ec);
  const std::optional<std::string>& output_name = meta.name;
  if (record.kind == task_kind::kM3u8 && !finished && interrupted && output_name) {
    const std::string folder = output_folder(meta, settings.download_dir);
    if (auto output = finished_output(folder, *output_name)) {
      record.file_path = output->string();
      finished = true;
    } else {
      if (auto progress = mvd_segment_progress(folder, *output_name)) record.progress = *progress;
      // A stream's size is known only once it is whole: the card counts
      // the segments on disk, and never less than it showed (it counted
      // the segments in flight too).
      record.downloaded = std::max(record.downloaded, m3u8::kept_segment_bytes(folder, *output_name));
    }
  }
  if (finished) {
    record.status = std::string(task_status::kCompleted);
    record.progress = 1.0;
    record.completed_at = unix_now();  // when it finished is not known; it is found now
  }
  // A failure shows the cause it was stored with.
  if (record.status == task_status::kFailed) record.error = error_of_row(row.error);
  record.spec = std::move(*spec);
  record.ad = make_ad_state(settings.ad_auto_cut);
  record.cancel_flag = make_shared_flag(row.paused);
  record.user_paused = make_shared_flag(row.paused);
  if (record.status == task_status::kCompleted && record.file_path) {
    const auto size = std::filesystem::file_size(*record.file_path, ec);
    if (!ec) record.size = size;
  }
  if (record.downloaded == 0) record.downloaded = card_bytes(record.size, record.progress, 0);
  return record;
}

// Puts the reloaded rows into the registry. A late answer (the store was
// held past the start-up wait) leaves alone what is there by now and tells
// the interface of each task it adds.
void take_rows(Core::State& state, std::vector<PersistedTask>& rows, const ReloadSettings& settings, bool late) {
  for (PersistedTask& row : rows) {
    const bool was_completed = row.status == task_status::kCompleted;
    // Stored "Running" from its start until its end: it ran when the
    // process ended; a "Pending" one waited for its permit.
    const bool was_running = row.status == task_status::kRunning;
    const std::int64_t added_at = row.created_at;
    std::optional<TaskRecord> record = record_from_row(std::move(row), settings);
    if (!record) continue;
    if (!was_completed && record->status == task_status::kCompleted) {
      // A download finished on disk but not in the store: recorded now.
      const std::int64_t when = *record->completed_at;
      state.db.send(DbMsg::CompleteTask{record->file_path, when, record->id, history_row(*record, when)});
    }
    std::string id = record->id;
    std::string kind = record->kind;
    const bool stopped = record->status == task_status::kStopped;
    bool added = true;
    TaskEntry entry{std::move(*record)};
    entry.added_at = added_at;
    entry.was_running = was_running && entry.record.status == task_status::kStopped;
    {
      std::unique_lock lock(state.tasks_mutex);
      // The rows come in the order they were added.
      entry.added_seq = ++state.last_added_seq;
      if (late) {
        added = state.tasks.try_emplace(id, std::move(entry)).second;
      } else {
        state.tasks.insert_or_assign(id, std::move(entry));
      }
    }
    if (!late || !added) continue;
    state.events.send(event::TaskAdded{id, std::move(kind)});
    // The interface shows an added task as waiting to start: a stopped one says so.
    if (stopped) state.events.send(event::TaskStopped{std::move(id)});
  }
}

}  // namespace

void reload_stored_tasks(const std::shared_ptr<Core::State>& state) {
  const ReloadSettings settings = reload_settings(*state);
  auto [reply, answer] = one_shot<std::vector<PersistedTask>>();
  state->db.send(DbMsg::LoadTasks{settings.since, std::move(reply)});
  if (std::optional<std::vector<PersistedTask>> rows = answer.wait_for(state->timeouts.reload_wait)) {
    take_rows(*state, *rows, settings, false);
    return;
  }
  // The store is held (another process, a slow disk): the start goes on with
  // what it has, and the stored tasks join the list once the store answers.
  // The worker keeps the reload until then, and none is lost: what is added
  // meanwhile is queued behind it.
  state->store_notices(StoreNotice{StoreNotice::Kind::Refusing, fmt::format("the database has not answered for {} ms",
                                                                            state->timeouts.reload_wait.count())});
  auto waiting = std::make_shared<OneShotReceiver<std::vector<PersistedTask>>>(std::move(answer));
  spawn_detached("late reload", [state, waiting, settings] {
    std::optional<std::vector<PersistedTask>> rows = waiting->wait();
    if (!rows) return;
    take_rows(*state, *rows, settings, true);
    state->store_notices(StoreNotice{StoreNotice::Kind::Accepting, {}});
  });
}

}  // namespace mivo
