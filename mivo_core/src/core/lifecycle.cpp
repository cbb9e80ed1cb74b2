// Adding tasks, starting their bodies, and pause, resume, reset and remove.
#include "mivo/core.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "mivo/debug_log.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/uuid.hpp"
#include "state.hpp"

namespace mivo {

namespace fs = std::filesystem;

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

namespace {

void raise_flags(const TaskRecord& record) {
  // Paused first, so a body that sees the cancel also sees the pause.
  record.user_paused->store(true, std::memory_order_release);
  record.cancel_flag->store(true, std::memory_order_release);
}

void clear_flags(const SharedFlag& user_paused, const SharedFlag& cancel) {
  user_paused->store(false, std::memory_order_release);
  cancel->store(false, std::memory_order_release);
}

// Marks that a built-in body runs the task; the token identifies its end.
std::uint64_t claim_for_builtin_body(Core::State& state, TaskEntry& entry) {
  entry.body = TaskEntry::Body::BuiltIn;
  entry.body_token = ++state.last_body_token;
  return entry.body_token;
}

void delete_file(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// One piece of a file name without dots: an extension such as "mp4".
bool is_extension(std::string_view piece) { return !piece.empty() && piece.find('.') == std::string_view::npos; }

// What follows "{name}." in `entry`; none when it does not begin so.
std::optional<std::string_view> after_name(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name) || entry.size() <= name.size() + 1 || entry[name.size()] != '.') return std::nullopt;
  return entry.substr(name.size() + 1);
}

// Whether `entry` is a work folder of a task whose output is `name`:
// "{name}.{ext}.mvd" (the HLS engine's "{name}.mp4.mvd" among them).
bool is_work_folder_name(std::string_view entry, std::string_view name) {
  const auto rest = after_name(entry, name);
  return rest && rest->ends_with(".mvd") && is_extension(rest->substr(0, rest->size() - 4));
}

// Whether `entry` is the muxer's part file of the output "{name}.{ext}":
// ".{name}.{ext}.part.{ext}".
bool is_part_file_name(std::string_view entry, std::string_view name) {
  if (!entry.starts_with('.')) return false;
  const auto rest = after_name(entry.substr(1), name);
  const std::size_t part = rest ? rest->find(".part.") : std::string_view::npos;
  return part != std::string_view::npos && is_extension(rest->substr(0, part)) &&
         rest->substr(part + 6) == rest->substr(0, part);
}

// Deletes what the task owns: only entries directly in its output folder
// whose names its output names give, never through a symbolic link.
void delete_owned_files(const OwnedFiles& owned) {
  if (owned.file_path) delete_file(*owned.file_path);
  std::error_code ec;
  std::vector<fs::path> doomed;
  if (owned.partial_file) {
    // The single file and the marks the downloader keeps beside it; files
    // only, never a folder.
    const fs::path partial(*owned.partial_file);
    const std::string marks = partial.filename().string() + ".mivo-";
    std::vector<fs::path> files{partial};
    for (fs::directory_iterator it(partial.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(marks)) files.push_back(it->path());
    }
    for (const fs::path& file : files) {
      if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::remove(file, ec);
    }
  }
  for (fs::directory_iterator it(owned.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    const auto owns_entry = [&](const std::string& name) {
      return (fs::is_directory(status) && is_work_folder_name(entry, name)) ||
             (fs::is_regular_file(status) && is_part_file_name(entry, name));
    };
    if (std::ranges::any_of(owned.names, owns_entry)) doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) fs::remove_all(path, ec);
}

// The files of a task, read before it leaves the registry.
OwnedFiles owned_files(const Core::State& state, const TaskRecord& record, const std::string& download_dir) {
  OwnedFiles owned;
  const UrlTaskMeta meta = spec_url_meta(record.spec);
  owned.folder = output_folder(meta, download_dir);
  auto add_name = [&](const std::optional<std::string>& name) {
    if (name && is_plain_name(*name) && std::find(owned.names.begin(), owned.names.end(), *name) == owned.names.end()) {
      owned.names.push_back(*name);
    }
  };
  add_name(meta.name);
  {
    std::lock_guard lock(state.names_mutex);
    if (auto held = state.output_names.find(record.id); held != state.output_names.end()) add_name(held->second);
  }
  owned.file_path = record.file_path;
  owned.partial_file = record.partial_file;
  return owned;
}

// A thumbnail the cache made for the task. Other texts (a web address, or
// a path that came with a web page) are display data and never deleted.
void delete_cached_thumbnail(const Core::State& state, const TaskRecord& record) {
  if (record.thumbnail && record.thumbnail->starts_with('/') && state.thumbnails.owns(*record.thumbnail)) {
    delete_file(*record.thumbnail);
  }
}

// A resumed task until its body holds a permit: "Pending", stored so. The
// runner's body (`external`) is marked as the task's.
void wait_as_pending(Core::State& state, std::string_view id, std::uint64_t token, bool external) {
  std::optional<DbMsg::UpdateTaskStatus> row;
  change_entry(state, id, [&](TaskEntry& entry) {
    entry.record.status = std::string(task_status::kPending);
    if (external && entry.body_token == token) entry.body = TaskEntry::Body::External;
    row = status_row(entry.record);
  });
  if (row) state.db.send(std::move(*row));
}

// Resumes the tasks `wanted` picks in the order they are to get their
// permits: the downloads that ran when the process ended first, then the
// others, each in the order they were added. Answers how many were accepted.
std::uint32_t resume_in_order(Core& core, const std::function<bool(const TaskEntry&)>& wanted) {
  const Core::State& state = CoreAccess::state(core);
  struct Place {
    bool waited;
    std::int64_t added_at;
    std::uint64_t added_seq;
    std::string id;
    auto operator<=>(const Place&) const = default;
  };
  std::vector<Place> places;
  {
    std::shared_lock lock(state.tasks_mutex);
    for (const auto& [id, entry] : state.tasks) {
      if (wanted(entry)) places.push_back({!entry.was_running, entry.added_at, entry.added_seq, id});
    }
  }
  std::sort(places.begin(), places.end());
  std::uint32_t accepted = 0;
  for (const Place& place : places) accepted += core.resume(place.id) ? 1 : 0;
  return accepted;
}

struct BodyStart {
  std::string id;
  TaskSpec spec;
  bool first_run = true;
  SharedFlag cancel;
  std::uint64_t token = 0;
};

// Starts a built-in body on a thread of its own: it waits for a permit of
// the semaphore current now, marks the start, runs the installed body and
// then gives the task free for another body.
void launch_body(Core core, BodyStart start) {
  Core::State& s = CoreAccess::state(core);
  TaskBodyInput input;
  input.task_id = start.id;
  input.first_run = start.first_run;
  if (const auto* url = start.spec.as_url(); url && start.first_run && url->headers_json) {
    nlohmann::json headers = nlohmann::json::parse(*url->headers_json, nullptr, false);
    if (!headers.is_discarded()) input.headers = std::move(headers);
  }
  const bool direct = start.spec.as_url() != nullptr;
  input.spec = std::move(start.spec);
  input.cancel_flag = std::move(start.cancel);
  input.data_dir = s.config.data_dir;
  input.progress_interval_ms = core.get_settings().progress_update_ms;
  input.progress_delta = s.config.progress_delta;
  std::shared_ptr<Semaphore> semaphore = core.download_sema();
  const std::uint64_t token = start.token;

  s.launcher.launch("task body", [core, input = std::move(input), semaphore, token, direct]() mutable {
    Semaphore::Permit permit = semaphore->acquire();
    struct EndOfBody {
      Core& core;
      const std::string& id;
      std::uint64_t token;
      ~EndOfBody() {
        Core::State& state = CoreAccess::state(core);
        bool resume_now = false;
        change_entry(state, id, [&](TaskEntry& entry) {
          if (entry.body != TaskEntry::Body::BuiltIn || entry.body_token != token) return;
          entry.body = TaskEntry::Body::None;
          resume_now = std::exchange(entry.resume_when_ended, false);
        });
        finish_removal(state, id);
        if (resume_now) (void)core.resume(id);
      }
    } end{core, input.task_id, token};

    const std::string& id = input.task_id;
    core.notify_task_started(id);

    std::shared_ptr<const TaskBodies> bodies;
    {
      Core::State& state = CoreAccess::state(core);
      std::shared_lock lock(state.bodies_mutex);
      bodies = state.bodies;
    }
    const auto* body = bodies ? (direct ? &bodies->run_direct_task : &bodies->run_job_task) : nullptr;
    if (body == nullptr || !*body) return core.fail_task(id, Failure(std::string("no task body")));
    (*body)(core, input);
  });
}

}  // namespace

std::string Core::add_task(TaskSpec spec) {
  State& s = *state_;
  std::string id = uuid_v4();
  std::string kind(spec.as_url() ? task_kind::kUrl : task_kind::kCustom);
  TaskEntry entry{pending_record(id, kind, spec, get_settings().m3u8_ad_auto_cut)};
  SharedFlag cancel = entry.record.cancel_flag;
  std::string spec_json = stored_spec_json(spec);

  std::uint64_t token = 0;
  {
    std::unique_lock lock(s.tasks_mutex);
    token = claim_for_builtin_body(s, entry);
    insert_new_entry(s, id, std::move(entry));
  }
  announce_new_task(s, id, std::move(spec_json), std::move(kind));
  launch_body(*this, BodyStart{id, std::move(spec), true, std::move(cancel), token});
  return id;
}

void Core::set_task_bodies(TaskBodies bodies) {
  auto next = std::make_shared<const TaskBodies>(std::move(bodies));
  std::unique_lock lock(state_->bodies_mutex);
  state_->bodies = std::move(next);
}

bool Core::wait_for_bodies(std::chrono::milliseconds timeout) const { return state_->launcher.wait_idle(timeout); }

bool Core::pause(std::string_view id) {
  std::string status;
  const bool found = change_entry(*state_, id, [&](TaskEntry& entry) {
    raise_flags(entry.record);
    entry.resume_when_ended = false;  // the later wish wins
    status = entry.record.status;
  });
  if (!found) {
    debug_log(fmt::format("[pause] id={} NOT FOUND", id));
    return false;
  }
  debug_log(fmt::format("[pause] id={} cancel=true status={}", id, status));
  // Stored, so the next launch leaves the task paused.
  state_->db.send(DbMsg::SetTaskPaused{true, std::string(id)});
  return true;
}

std::uint32_t Core::pause_all() {
  std::vector<std::string> ids;
  {
    std::unique_lock lock(state_->tasks_mutex);
    for (auto& [id, entry] : state_->tasks) {
      raise_flags(entry.record);
      entry.resume_when_ended = false;
      ids.push_back(id);
    }
  }
  for (auto& id : ids) state_->db.send(DbMsg::SetTaskPaused{true, std::move(id)});
  return static_cast<std::uint32_t>(ids.size());
}

bool Core::resume(std::string_view id) {
  State& s = *state_;
  enum class Next { Start, Refuse, AfterStop, BodyGoesOn } next = Next::Start;
  std::string status;
  std::string kind;
  TaskSpec spec;
  SharedFlag user_paused;
  SharedFlag cancel;
  bool cancel_was = false;
  std::uint64_t token = 0;
  const bool found = change_entry(s, id, [&](TaskEntry& entry) {
    status = entry.record.status;
    kind = entry.record.kind;
    spec = entry.record.spec;
    user_paused = entry.record.user_paused;
    cancel = entry.record.cancel_flag;
    cancel_was = cancel->load(std::memory_order_acquire);
    if (status == task_status::kRunning && !cancel_was) {
      next = Next::Refuse;
    } else if (entry.body != TaskEntry::Body::None && cancel_was && status != task_status::kPending) {
      // Its engine may have seen the cancel already, and clearing the flags
      // now would not stop it from ending the run as cancelled, which then
      // reads as a failure.
      entry.resume_when_ended = true;
      next = Next::AfterStop;
    } else if (entry.body != TaskEntry::Body::None) {
      // Not paused, or still waiting for its permit: its body goes on. The
      // flags are cleared under the lock its start takes to mark the task
      // "Running", so its engine never sees them raised.
      clear_flags(user_paused, cancel);
      next = Next::BodyGoesOn;
    } else {
      token = claim_for_builtin_body(s, entry);
    }
  });
  if (!found) {
    debug_log(fmt::format("[resume] id={} NOT FOUND in memory", id));
    return false;
  }
  debug_log(fmt::format("[resume] id={} status={} kind={} cancel_was={}", id, status, kind, cancel_was));
  if (next == Next::Refuse) {
    debug_log(fmt::format("[resume] id={} already running — skip duplicate spawn", id));
    return false;
  }
  s.db.send(DbMsg::SetTaskPaused{false, std::string(id)});
  if (next == Next::AfterStop) {
    debug_log(fmt::format("[resume] id={} body still stopping — resumes once it has stopped", id));
    return true;
  }
  if (next == Next::BodyGoesOn) {
    debug_log(fmt::format("[resume] id={} body still alive — pause cleared", id));
    return true;
  }
  clear_flags(user_paused, cancel);
  s.events.send(event::TaskResuming{std::string(id)});

  // A resumed task waits as a new one does: "Pending" until its body holds
  // a download permit, which marks it "Running" and sends TaskStarted. It
  // is marked before its body starts, so that start is never overwritten.
  if (const auto* url = spec.as_url(); url == nullptr) {
    wait_as_pending(s, id, token, false);
  } else {
    std::shared_lock runner_lock(s.runner_mutex);
    debug_log(fmt::format("[resume] id={} Url spec, runner_present={}", id, s.runner != nullptr));
    wait_as_pending(s, id, token, s.runner != nullptr);
    if (s.runner) {
      debug_log(fmt::format("[resume] id={} invoking runner (cancel={})", id, cancel->load(std::memory_order_acquire)));
      (*s.runner)(*this, std::string(id), *url, cancel);
      return true;
    }
    runner_lock.unlock();
    debug_log(fmt::format("[resume] id={} NO runner — using plain HTTP fallback", id));
  }
  launch_body(*this, BodyStart{std::string(id), std::move(spec), false, std::move(cancel), token});
  return true;
}

std::uint32_t Core::resume_all() {
  return resume_in_order(*this, [](const TaskEntry& entry) {
    return entry.record.status != task_status::kCompleted && entry.record.status != task_status::kRunning;
  });
}

std::uint32_t Core::resume_interrupted_downloads() {
  // A task the user paused stays paused until the user resumes it.
  return resume_in_order(*this, [](const TaskEntry& entry) {
    return entry.record.status == task_status::kStopped && entry.record.spec.as_url() != nullptr &&
           !entry.record.user_paused->load(std::memory_order_acquire);
  });
}

bool Core::reset_and_resume(std::string_view id) {
  State& s = *state_;
  const std::string download_dir = effective_download_dir();
  // A body still alive owns the output and the advertisement decision:
  // resetting under it would corrupt both, so it is only resumed.
  const auto record = read_entry(s, id, std::optional<TaskRecord>(), [](const TaskEntry& entry) {
    return entry.body == TaskEntry::Body::None ? std::optional(entry.record) : std::nullopt;
  });
  if (record) {
    double progress = 0.0;
    std::uint64_t kept = 0;  // what the restart begins with
    if (record->kind == task_kind::kM3u8) {
      if (auto target = spec_mvd_target(record->spec, download_dir)) {
        progress = mvd_segment_progress(target->second, target->first).value_or(0.0);
        kept = m3u8::kept_segment_bytes(target->second, target->first);
      }
    }
    if (record->file_path) delete_file(*record->file_path);
    const bool cut = get_settings().m3u8_ad_auto_cut;
    change_entry(s, id, [&](TaskEntry& entry) {
      entry.record.progress = progress;
      entry.record.downloaded = kept;
      entry.record.status = std::string(task_status::kPending);
      entry.record.ad = make_ad_state(cut);
    });
  }
  return resume(id);
}

bool Core::remove(std::string_view id, bool remove_files) {
  State& s = *state_;
  const std::string download_dir = effective_download_dir();
  std::unique_lock lock(s.tasks_mutex);
  auto it = s.tasks.find(id);
  if (it == s.tasks.end()) return false;
  const bool run_alive = it->second.body != TaskEntry::Body::None;
  const TaskRecord record = std::move(it->second.record);
  s.tasks.erase(it);

  raise_flags(record);
  // The run still writes into its work folder until it has stopped.
  std::optional<OwnedFiles> owned;
  if (remove_files) owned = owned_files(s, record, download_dir);
  if (owned && run_alive) {
    std::lock_guard removals(s.removals_mutex);
    s.removals.insert_or_assign(std::string(id), std::move(*owned));
    owned.reset();
  }
  delete_cached_thumbnail(s, record);
  {
    std::lock_guard previews(s.preview_mutex);
    if (auto server = s.previews.find(id); server != s.previews.end()) {
      // The server serves "segments" in the task's work folder.
      if (auto target = spec_mvd_target(record.spec, download_dir)) {
        const fs::path work_dir = m3u8::work_dir_for(target->second, target->first);
        std::error_code ec;
        if (work_dir.extension() == ".mvd") fs::remove_all(work_dir, ec);
      }
      s.previews.erase(server);
    }
  }
  s.db.send(DbMsg::DeleteTask{std::string(id)});
  lock.unlock();
  if (owned) delete_owned_files(*owned);
  release_output_name(s, id);
  return true;
}

void finish_removal(Core::State& state, std::string_view id, const std::optional<std::string>& finished_file) {
  std::optional<OwnedFiles> owned;
  {
    std::lock_guard lock(state.removals_mutex);
    auto it = state.removals.find(id);
    if (it == state.removals.end()) return;
    owned = std::move(it->second);
    state.removals.erase(it);
  }
  if (finished_file) owned->file_path = finished_file;
  delete_owned_files(*owned);
}

std::uint32_t Core::clear_completed() {
  State& s = *state_;
  std::vector<std::string> ids;
  {
    std::shared_lock lock(s.tasks_mutex);
    for (const auto& [id, entry] : s.tasks) {
      if (entry.record.status == task_status::kCompleted) ids.push_back(id);
    }
  }
  std::uint32_t removed = 0;
  for (const auto& id : ids) {
    std::unique_lock lock(s.tasks_mutex);
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) continue;
    const TaskRecord record = std::move(it->second.record);
    s.tasks.erase(it);
    record.cancel_flag->store(true, std::memory_order_release);
    delete_cached_thumbnail(s, record);
    {
      std::lock_guard previews(s.preview_mutex);
      if (auto server = s.previews.find(id); server != s.previews.end()) s.previews.erase(server);
    }
    s.db.send(DbMsg::DeleteTask{id});
    lock.unlock();
    release_output_name(s, id);
    ++removed;
  }
  return removed;
}

void Core::set_download_runner(DownloadRunner runner) {
  std::shared_ptr<const DownloadRunner> next;
  if (runner) next = std::make_shared<const DownloadRunner>(std::move(runner));
  std::unique_lock lock(state_->runner_mutex);
  state_->runner.swap(next);  // the earlier runner goes after the lock is released
}

}  // namespace mivo
