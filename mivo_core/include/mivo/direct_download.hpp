// The direct downloader: one http or https URL into one local file, with
// its size from a HEAD request, resume of a partial file bound to the same
// remote file (its validator is kept beside the partial bytes and sent as
// If-Range), the "file_exists" and "folder_permission" prompts when a core
// is installed, the user's speed limit and a job's own limit, and paced
// Progress events for the file and for the whole job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "mivo/error.hpp"
#include "mivo/event.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/range_resume.hpp"
#include "mivo/rate_limiter.hpp"

namespace mivo {

// Where the last paced Progress event of a count stood.
struct PaceMark {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  double fraction = 0.0;
};

// The job-wide progress record shared by every download of one job run.
struct AggregState {
  explicit AggregState(std::uint64_t job_total) : total(job_total) {}

  const std::uint64_t total;  // the job's size, above 0
  std::atomic<std::uint64_t> downloaded{0};
  std::mutex mutex;  // guards `last`
  PaceMark last;
};

using SharedAggregState = std::shared_ptr<AggregState>;

// Where a download's events go.
using EventSink = std::function<void(Event)>;

// Sends `event` to the sink unless it is empty.
inline void emit(const EventSink& sink, Event event) {
  if (sink) sink(std::move(event));
}

class Core;
// A sink that sends through the core's event stream.
EventSink event_sink(const Core& core);

struct DirectDownload {
  std::string url;                        // also the file_url of per-file Progress events
  std::filesystem::path output;           // its folder must exist
  std::optional<nlohmann::json> headers;  // an object of name to string value
  EventSink events;
  std::string task_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t interval_ms = 500;  // least time between two paced events
  double delta = 0.01;              // a change of the fraction that also paces; <= 0: off
  SharedAggregState aggregate;
  SharedRateLimiter job_limiter;
  // Basic credentials the user gave for this URL (sent to its origin only).
  std::optional<BasicCredentials> credentials;
  TransferLimits limits = file_transfer_limits();
  // Told the file's whole size whenever the answer that is read gives one,
  // before that answer's first Progress event.
  std::function<void(std::uint64_t total)> on_total;
  // Told the path once the file there is this download's (opened and
  // marked as its own), before anything is written to it.
  std::function<void(const std::filesystem::path& file)> on_owned;
};

// Makes `download` report to its task through the core: Progress goes
// through the task registry (so the task's record knows it) and the file's
// size becomes the task's size, so the count a card shows (size times
// fraction) starts at the bytes kept on disk when a download resumes. The
// file it owns becomes the task's partial file (removed with its files).
// Call it once the download's task id is set.
void report_to_task(DirectDownload& download, const Core& core);

namespace download {
struct Done {
  std::uint64_t bytes = 0;  // the file's size at the end
};
struct Cancelled {};
struct Failed {
  Failure failure;     // the kind and the text, as decided where it happened
  ErrorReport report;  // the wire's report of it (error::from_failure)
};
}  // namespace download

using DownloadOutcome = std::variant<download::Done, download::Cancelled, download::Failed>;

// Runs the download on the calling thread (prompts, file opens and writes
// included) through the range loop (fetch_ranges: resume with If-Range,
// the disk's reserve) and ends done, cancelled (the cancel flag, or
// "cancel" at the "file_exists" prompt) or failed. The size is a
// successful HEAD's, then whatever the GET that is read answers (its
// Content-Range total, else its own Content-Length). A partial file is
// never deleted here, and never grows past that size: past it, TooLarge
// ("the body runs past the announced size of {} bytes"); a body short of
// it fails too ("the body ended after {} of the announced {} bytes"), as
// does a file no longer at its path when the body ends ("{path} is gone:
// ..."), each keeping the bytes for the next attempt. Failures carry their
// kind from where they happen: the status, the transfer, the disk.
DownloadOutcome download_to_file_cancellable(const DirectDownload& request);

// The Http report of a status outside 200..299: "http status {code}
// {reason}", or "<unknown status code>" in place of an unknown reason.
ErrorReport http_status_report(long status);

}  // namespace mivo
