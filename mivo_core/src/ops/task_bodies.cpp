/*
 * Runs a task from start to its final state, with one body for a single URL and one for a job of
 * several operations. Each body does its transfers on the calling thread or waits for them, then
 * turns the result into three things that must agree: the status in the core, the stored rows and
 * the event. Failures before and after the transfer both go to the core's fail_task, and stops
 * share one helper. builtin_task_bodies packs both bodies as callables that hold their own plugins
 * and limits.
 */
#include "mivo/task_bodies.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "byte_sum.hpp"
#include "mivo/diagnostic.hpp"
#include "mivo/direct_download.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/job_manifest.hpp"
#include "mivo/operations.hpp"
#include "mivo/text.hpp"
#include "mivo/time.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

// Used by both bodies, so a stopped task leaves the same status, row and event whichever kind it
// was.
void end_stopped(Core& core, const std::string& id) {
  core.set_task_status(id, task_status::kStopped);
  core.store(DbMsg::UpdateTaskStatus{std::string(task_status::kStopped), 0.0, std::nullopt, unix_now(), id});
  core.emit_event(event::TaskStopped{id});
}

}  // namespace

// Works on its own copy of the core. Every way out settles the task as completed, stopped or
// failed, so a new early return must do so too.
void run_direct_task(const Core& core_ref, const TaskBodyInput& input, const TransferLimits& limits) {
  Core core = core_ref;
  const std::string& id = input.task_id;
  const auto* spec = input.spec.as_url();
  if (spec == nullptr) return core.fail_task(id, Failure("not a URL task"));
  const std::string& url = spec->url;

  const fs::path folder(input.data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows when the file is opened
  // When the URL yields no usable file name, the task id stands in: the id "t7" gives "t7.bin" in
  // the data folder.
  const fs::path output = folder / safe_filename_from_url(url).value_or(fmt::format("{}.bin", id));

  DownloadOutcome outcome = download_to_file_cancellable({.url = url,
                                                          .output = output,
                                                          .events = event_sink(core),
                                                          .task_id = id,
                                                          .cancel = input.cancel_flag,
                                                          .interval_ms = input.progress_interval_ms,
                                                          .delta = input.progress_delta,
                                                          .speed_limit = core.speed_limit(),
                                                          .limits = limits});

  // Handled first and without a history row, since a stop is not a result of the download.
  if (std::holds_alternative<download::Cancelled>(outcome)) return end_stopped(core, id);
  if (auto* done = std::get_if<download::Done>(&outcome)) {
    const std::string path = utf8_lossy(output.string());
    core.set_task_status(id, task_status::kCompleted, 1.0, path);
    // Row and history row in one transaction, as complete_task writes them.
    const std::int64_t now = unix_now();
    core.store(DbMsg::CompleteTask{
        path, now, id, DbMsg::InsertHistory{id, url, std::nullopt, path, as_db_size(done->bytes), now, std::nullopt}});
    core.emit_event(event::TaskCompleted{id, done->bytes, std::nullopt});
    return;
  }
  // The outcome is moved from here and must not be read afterwards.
  ErrorReport report = std::get<download::Failed>(std::move(outcome)).report;
  // A failed download is also kept in the history, with an empty path, size 0 and the error
  // message.
  core.store(DbMsg::InsertHistory{id, url, std::nullopt, "", 0, unix_now(), report.message});
  // Limited to the first run, so running the task again does not record another diagnostic for the
  // same trouble.
  if (input.first_run) record_diagnostic_if_needed(core.db_sender(), report, url, "direct", input.headers);
  // Comes last because it moves the report, whose text the rows above still need.
  core.fail_task(id, std::move(report));
}

// Turns the manifest into plans, lets run_operations carry them out, and settles the task from the
// summary. History rows and events of the single plans were already sent there, so only the state
// of the whole job is handled here.
void run_job_task(const Core& core_ref, const TaskBodyInput& input, const std::optional<PluginHost>& plugins,
                  const TransferLimits& limits) {
  Core core = core_ref;
  const std::string& id = input.task_id;
  const auto* spec = input.spec.as_custom();
  // A spec of another kind is read as empty text and not refused here; the test for empty plans
  // below is what catches a job with nothing to do.
  const JobManifest manifest = read_job_manifest(spec != nullptr ? std::string_view(spec->json) : std::string_view());
  std::vector<OperationPlan> plans = plan_operations(manifest, input.data_dir, id);
  if (plans.empty()) return core.fail_task(id, error::manifest_empty("empty manifest"));

  const OperationsResult result =
      run_operations({.plans = std::move(plans),
                      .task_id = id,
                      .options = job_run_options(manifest.options),
                      .first_file_headers = manifest.files.empty() ? std::nullopt : manifest.files.front().headers,
                      .events = event_sink(core),
                      .store = core.db_sender(),
                      .cancel = input.cancel_flag,
                      .interval_ms = input.progress_interval_ms,
                      .delta = input.progress_delta,
                      .plugins = plugins,
                      .limits = limits});

  // One failed or cancelled plan is enough to miss this branch. A completed job's task row is
  // deleted, whereas a direct task's row is marked complete; the history rows of its plans remain.
  if (result.all_succeeded) {
    core.set_task_status(id, task_status::kCompleted, 1.0, result.last_output);
    core.store(DbMsg::DeleteTask{id});
    core.emit_event(event::TaskCompleted{id, result.total_bytes, std::nullopt});
    return;
  }
  // No job stays "Running" once its body has ended.
  const bool paused =
      input.cancel_flag && input.cancel_flag->load(std::memory_order_acquire) && core.is_user_paused(id);
  // A pause by the user wins over a failure that happened at the same time. Without a first
  // failure every unsuccessful plan was cancelled, so the job counts as stopped, not failed.
  if (paused || !result.first_failure) return end_stopped(core, id);
  core.fail_task(id, *result.first_failure);
}

// Both callables own what they capture, so they may outlive this call and its arguments. The
// limits are copied into each; the plugins are needed by the job body alone and are moved into it.
TaskBodies builtin_task_bodies(std::optional<PluginHost> plugins, TransferLimits limits) {
  TaskBodies bodies;
  bodies.run_direct_task = [limits](const Core& core, const TaskBodyInput& input) {
    run_direct_task(core, input, limits);
  };
  bodies.run_job_task = [plugins = std::move(plugins), limits](const Core& core, const TaskBodyInput& input) {
    run_job_task(core, input, plugins, limits);
  };
  return bodies;
}

}  // namespace mivo
