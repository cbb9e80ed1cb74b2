// The operation runner: the plans of one job task run up to `parallel` at
// a time, each with its own retries and back-off, sharing the job's
// progress record and speed limit; their ends are reported (history rows,
// Operation events, diagnostic packs) once every plan has ended, in the
// order in which they ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/core.hpp"
#include "mivo/direct_download.hpp"
#include "mivo/error.hpp"
#include "mivo/event.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/job_manifest.hpp"
#include "mivo/plugin_host.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/task_records.hpp"
#include "mivo/task_store.hpp"

namespace mivo {

// One attempt of a plan: a byte count, or the report of why it failed.
using OperationResult = Expected<std::uint64_t, ErrorReport>;

// The Scheduler report of a cancelled operation: "cancelled", code 90001.
ErrorReport cancelled_report();

// One direct download; cancelled becomes cancelled_report().
OperationResult run_download(const DirectDownload& request);

// Basic credentials the user gave during one job run, by URL, so that the
// download of a probed file uses them too. Never logged.
class JobCredentials {
 public:
  void remember(const std::string& url, BasicCredentials credentials);
  std::optional<BasicCredentials> lookup(const std::string& url) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, BasicCredentials, std::less<>> by_url_;
};

// A HEAD check of a URL; a 401 asks the user for Basic credentials
// ("credential_required", with "insecure": true over plain http) and tries
// once more with them, remembered in `credentials` (may be null) when they
// work. Succeeds with 0.
OperationResult run_probe(const Core& core, const std::string& url, const std::optional<nlohmann::json>& headers,
                          JobCredentials* credentials, const SharedFlag& cancel, const TransferLimits& limits);

// What every download of one job shares.
struct JobDownloadSettings {
  EventSink events;
  SharedFlag cancel;
  std::uint64_t interval_ms = 500;
  double delta = 0.01;
  SharedAggregState aggregate;
  SharedSpeedLimit speed_limit;
  SharedRateLimiter job_limiter;
  TransferLimits limits;
};

// The download of one file of the job, paced and limited as the job is.
DirectDownload job_file_download(const JobDownloadSettings& settings, std::string task_id, std::string url,
                                 std::filesystem::path output);

// One attempt of a Plugin plan: the listing plugin names the segments,
// which are fetched into the plan's segment folder (by default
// "{task_id}_segments" beside the output) and joined
// by the post step's plugin or by concatenation. Succeeds with the
// segments' bytes; without a core it succeeds with 0 and does nothing.
OperationResult run_plugin_plan(const OperationPlan& plan, const std::optional<Core>& core,
                                const std::optional<PluginHost>& plugins, const std::string& task_id,
                                const JobDownloadSettings& settings);

struct OperationRun {
  std::vector<OperationPlan> plans;
  std::string task_id;
  JobRunOptions options;
  std::optional<nlohmann::json> first_file_headers;  // for diagnostic packs only
  EventSink events;
  DbSender store;
  SharedFlag cancel;
  std::uint64_t interval_ms = 500;
  double delta = 0.01;
  std::optional<PluginHost> plugins;
  TransferLimits limits;
};

struct OperationsResult {
  bool all_succeeded = true;
  std::uint64_t total_bytes = 0;  // of the successful plans, saturating
  // The output of the download or plugin plan that was reported last.
  std::optional<std::string> last_output;
  // The first failure reported that was not a cancellation.
  std::optional<ErrorReport> first_failure;
  bool any_cancelled = false;
};

// Runs the plans and reports their ends; never fails as a whole.
OperationsResult run_operations(OperationRun run);

// The wait before retry `attempt` (0 for the first retry): base × 2^min(attempt, 10),
// capped at the ceiling, plus a pseudo-random 0..jitter-1 from `clock_ns`.
std::uint64_t retry_delay_ms(std::uint32_t attempt, std::uint64_t base_ms, std::uint64_t ceiling_ms,
                             std::uint64_t jitter_ms, std::uint64_t clock_ns);

// Whether a failed attempt is tried again: a Network or Http report that is
// retryable or has a status of 500 or more.
bool is_retried(const ErrorReport& report);

}  // namespace mivo
