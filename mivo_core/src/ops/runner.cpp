// run_operations: size pre-pass, the plans on up to `parallel` threads with
// their retries, then the report of every end in end order.
#include "mivo/operations.hpp"

#include <chrono>
#include <thread>

#include "byte_sum.hpp"
#include "mivo/diagnostic.hpp"
#include "mivo/text.hpp"
#include "mivo/time.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

using PlanEnd = Expected<std::pair<std::string, std::uint64_t>, ErrorReport>;  // (path, size)

// The pointer refers into run.plans, so that vector must not be changed or moved until every end
// has been reported.
struct EndedPlan {
  const OperationPlan* plan;
  PlanEnd end;
};

// Only feeds the jitter of the retry delay. A clock set before the epoch gives 0, since converting
// a negative count would give a huge one.
std::uint64_t wall_clock_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The job's size from HEAD requests of its download and plugin plans;
// none as soon as one answer has no usable Content-Length.
std::optional<std::uint64_t> job_size(const OperationRun& run) {
  auto client = HttpTransfer::create();
  if (!client) return std::nullopt;
  std::uint64_t total = 0;
  for (const OperationPlan& plan : run.plans) {
    // A probe transfers no body and may stand beside a download of the same URL, whose size would
    // then be counted twice.
    if (plan.kind == OperationKind::Probe) continue;
    auto answer = client->head({.url = plan.url, .cancel = run.cancel.get(), .limits = run.limits});
    // One unknown length makes the sum useless as a total, so the whole job goes without one.
    if (!answer) return std::nullopt;
    auto length = header_u64(answer->header("Content-Length"));
    if (!length) return std::nullopt;
    total = saturating_add(total, *length);
  }
  return total;
}

// One instance serves all worker threads. The settings and the core are filled in before the
// workers start and are only read by them; credentials has its own lock, and `ended` is the one
// member under this mutex.
struct Shared {
  const OperationRun& run;
  std::optional<Core> core;
  JobDownloadSettings settings;
  JobCredentials credentials;

  std::mutex mutex;  // guards `ended`
  std::vector<EndedPlan> ended;
};

OperationResult attempt(const OperationPlan& plan, Shared& shared) {
  const OperationRun& run = shared.run;
  switch (plan.kind) {
    case OperationKind::Probe:
      // Without a core there is nobody to ask for credentials, so the probe is passed over as a
      // success of 0 bytes.
      if (!shared.core) return std::uint64_t{0};
      return run_probe(*shared.core, plan.url, plan.headers, &shared.credentials, run.cancel, run.limits);
    case OperationKind::Download: {
      DirectDownload d = job_file_download(shared.settings, run.task_id, plan.url, plan.output.value_or(fs::path()));
      apply_headers(d.headers, plan.headers);
      // Looked up anew at each attempt. It is empty unless a probe of the same URL was asked for
      // credentials and got through with them.
      d.credentials = shared.credentials.lookup(plan.url);
      return run_download(d);
    }
    case OperationKind::Plugin:
      return run_plugin_plan(plan, shared.core, run.plugins, run.task_id, shared.settings);
  }
  // Reached only if kind holds a value outside the enumeration.
  return fail(error::report("unknown operation"));
}

// Repeats one plan until it succeeds or may not be retried. OperationStarted is sent once, however
// many attempts follow; the end is returned and not announced, as run_operations reports all ends
// later.
PlanEnd run_plan(const OperationPlan& plan, Shared& shared) {
  const OperationRun& run = shared.run;
  emit(run.events, event::OperationStarted{run.task_id, plan.url});
  for (std::uint32_t retries = 0;; ++retries) {
    OperationResult result = attempt(plan, shared);
    if (result) {
      const std::string path = plan.output ? utf8_lossy(plan.output->string()) : std::string();
      return std::make_pair(path, *result);
    }
    ErrorReport report = std::move(result).error();
    // The option counts retries, not runs: with attempts = 2 the values 0 and 1 of `retries` allow
    // another go and 2 does not, so a plan runs at most three times. A set cancel flag ends the
    // loop even for a retryable error.
    const bool again = is_retried(report) && retries < run.options.attempts &&
                       !(run.cancel && run.cancel->load(std::memory_order_acquire));
    // The URL is attached here because the final loop of run_operations reads it from the report.
    if (!again) return fail(error::with_op_url(std::move(report), plan.url));
    // The first retry passes 0, so it waits the plain base delay, within the ceiling, plus jitter.
    const std::uint64_t delay = retry_delay_ms(retries, run.options.backoff_ms, run.options.max_backoff_ms,
                                               run.options.jitter_ms, wall_clock_ns());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

// A probe and the download of the same file that follows it run as one
// unit, so that credentials the probe obtained reach that download.
std::vector<std::pair<std::size_t, std::size_t>> work_units(const std::vector<OperationPlan>& plans) {
  // For the plans Probe a, Download a, Download b the units are [0, 2) and [2, 3). They cover
  // every plan once, in order.
  std::vector<std::pair<std::size_t, std::size_t>> units;  // [first, last)
  for (std::size_t i = 0; i < plans.size();) {
    // Testing i + 1 against the size before reading the neighbour keeps a probe in last place from
    // reading past the end.
    const bool pair = plans[i].kind == OperationKind::Probe && i + 1 < plans.size() &&
                      plans[i + 1].kind == OperationKind::Download && plans[i + 1].url == plans[i].url;
    const std::size_t n = pair ? 2 : 1;
    units.emplace_back(i, i + n);
    i += n;
  }
  return units;
}

}  // namespace

// Takes the run by value and keeps it for the whole call, since Shared and the ended plans refer
// into it. Blocks until every plan has ended; one failure does not stop the others.
OperationsResult run_operations(OperationRun run) {
  OperationsResult result;
  // The thread count below relies on this return: with no units it would be 0, and threads - 1
  // would wrap to a huge number.
  if (run.plans.empty()) return result;

  Shared shared{.run = run,
                .core = core_handle(),
                .settings = {.events = run.events,
                             .cancel = run.cancel,
                             .interval_ms = run.interval_ms,
                             .delta = run.delta,
                             .limits = run.limits}};
  // Without a usable total, or with a total of 0, the aggregate stays null.
  if (auto total = job_size(run); total && *total > 0)
    shared.settings.aggregate = std::make_shared<AggregState>(*total);
  // One limiter is shared by all downloads of the job, so the rate holds for their sum and not for
  // each thread.
  if (run.options.job_byte_rate) shared.settings.job_limiter = make_rate_limiter(*run.options.job_byte_rate);
  if (shared.core) shared.settings.speed_limit = shared.core->speed_limit();

  const auto units = work_units(run.plans);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      // The atomic increment gives each unit to exactly one worker. Every worker stops at the
      // first index past the end.
      const std::size_t u = next.fetch_add(1);
      if (u >= units.size()) return;
      // The plans of a unit run in order on the same thread, so the probe has stored its
      // credentials before the download looks them up. The download runs even if the probe failed.
      for (std::size_t i = units[u].first; i < units[u].second; ++i) {
        PlanEnd end = run_plan(run.plans[i], shared);
        // Taken after the plan has ended, so the lock is held for the append alone and transfers
        // still run in parallel.
        std::lock_guard lock(shared.mutex);
        shared.ended.push_back(EndedPlan{&run.plans[i], std::move(end)});
      }
    }
  };
  // A parallel value of 0 counts as 1, and there are never more threads than units: 4 with two
  // units gives 2.
  const std::size_t threads = std::min(std::max<std::size_t>(run.options.parallel, 1), units.size());
  {
    // The calling thread is one of the workers, so only threads - 1 are started. Leaving the scope
    // joins them, which is why the loop below may read `ended` without the lock.
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
  }

  for (EndedPlan& ended : shared.ended) {
    const OperationPlan& plan = *ended.plan;
    if (ended.end) {
      auto& [path, size] = *ended.end;
      // History rows and completion events go out only now, from one thread, so they follow the
      // order in which plans ended and not their order in the job.
      run.store.send(
          DbMsg::InsertHistory{run.task_id, plan.url, std::nullopt, path, as_db_size(size), unix_now(), std::nullopt});
      emit(run.events, event::OperationCompleted{run.task_id, plan.url, size});
      result.total_bytes = saturating_add(result.total_bytes, size);
      // A probe writes nothing, so it names no output of the job.
      if (plan.kind != OperationKind::Probe) result.last_output = path;
      continue;
    }
    ErrorReport& report = ended.end.error();
    const std::string url = report.op_url.value_or("");
    result.all_succeeded = false;
    // A cancelled plan gets a stopped event but no history row, no diagnostic and no place as
    // first failure. The job still does not count as succeeded.
    if (report.domain == ErrorDomain::Scheduler && report.kind == "Cancelled") {
      emit(run.events, event::OperationStopped{run.task_id, url});
      result.any_cancelled = true;
      continue;
    }
    run.store.send(DbMsg::InsertHistory{run.task_id, url, std::nullopt, "", 0, unix_now(), report.message});
    record_diagnostic_if_needed(run.store, report, url, "m3u8", run.first_file_headers);
    // Copied before the last emit moves the report away. "First" is by time of ending, not by
    // position in the job.
    if (!result.first_failure) result.first_failure = report;
    // A braced list is read in order: the code and text are copied before the report moves.
    emit(run.events, event::OperationFailed{run.task_id, url, report.code, report.message, std::move(report)});
  }
  return result;
}

}  // namespace mivo
