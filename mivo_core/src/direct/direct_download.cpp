#include "mivo/direct_download.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mivo/core.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/prompts.hpp"
#include "mivo/text.hpp"

namespace mivo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

EventSink event_sink(const Core& core) {
  return [core](Event e) { core.emit_event(std::move(e)); };
}

void report_to_task(DirectDownload& download, const Core& core) {
  download.events = [core = Core(core)](Event e) mutable {
    if (auto* p = std::get_if<event::Progress>(&e)) {
      core.update_task_progress(p->task_id, p->speed, p->eta, p->progress);
      return;
    }
    core.emit_event(std::move(e));
  };
  download.on_total = [core = Core(core), id = download.task_id](std::uint64_t total) mutable {
    core.update_task_meta(id, std::nullopt, std::nullopt, total);
  };
  download.on_owned = [core = Core(core), id = download.task_id](const fs::path& file) mutable {
    core.note_partial_file(id, file.string());
  };
}

namespace {

Failure http_status_failure(long status) {
  return Failure::http(static_cast<std::uint16_t>(status), http_status_text(static_cast<int>(status)));
}

std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The Progress of `done` bytes of `total` (0: unknown) at `fraction` when one
// is due since `last` (the interval passed, or the fraction moved by the
// step), `last` moved on to it; none otherwise.
std::optional<event::Progress> paced(PaceMark& last, std::uint64_t done, std::uint64_t total, double fraction,
                                     const DirectDownload& r) {
  const auto now = Clock::now();
  const auto since = now - last.at;
  const bool interval_passed = since >= std::chrono::milliseconds(r.interval_ms);
  if (!(interval_passed || (r.delta > 0 && std::abs(fraction - last.fraction) >= r.delta))) return std::nullopt;
  const std::uint64_t step = done > last.bytes ? done - last.bytes : 0;
  const double seconds = std::max(std::chrono::duration<double>(since).count(), 0.000001);
  const std::uint64_t speed = saturating_u64(static_cast<double>(step) / seconds);
  const std::uint64_t left = total > done ? total - done : 0;
  const std::uint64_t eta =
      speed > 0 && total > 0 ? saturating_u64(static_cast<double>(left) / static_cast<double>(speed)) : 0;
  last = {now, done, fraction};
  return event::Progress{r.task_id, fraction, speed, eta, std::nullopt};
}

// Paced Progress events of one file and, through it, of the whole job.
class Pacer {
 public:
  Pacer(const DirectDownload& r) : r_(r) {}

  void start(std::uint64_t existing, std::uint64_t total) {
    total_ = total;
    downloaded_ = existing;
    last_ = {Clock::now(), existing, total > 0 ? static_cast<double>(existing) / static_cast<double>(total) : 0.0};
  }

  void add(std::uint64_t n) {
    downloaded_ += n;
    const std::uint64_t before = last_.bytes;
    const double fraction = total_ > 0 ? static_cast<double>(downloaded_) / static_cast<double>(total_) : 0.0;
    auto progress = paced(last_, downloaded_, total_, fraction, r_);
    if (!progress) return;
    progress->file_url = r_.url;
    emit(r_.events, std::move(*progress));
    if (r_.aggregate && r_.aggregate->total > 0) aggregate_step(downloaded_ > before ? downloaded_ - before : 0);
  }

  void finish() { emit(r_.events, event::Progress{r_.task_id, 1.0, 0, 0, r_.url}); }

 private:
  void aggregate_step(std::uint64_t step) {
    AggregState& a = *r_.aggregate;
    const std::uint64_t done = a.downloaded.fetch_add(step) + step;
    std::lock_guard lock(a.mutex);
    const double fraction = std::min(static_cast<double>(done) / static_cast<double>(a.total), 1.0);
    if (auto progress = paced(a.last, done, a.total, fraction, r_)) emit(r_.events, std::move(*progress));
  }

  const DirectDownload& r_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  PaceMark last_;
};

enum class FileExistsChoice { Resume, Overwrite, Cancel };

// The answer to "file_exists": its "action" when it has one, else the
// interface dialog's "accepted" (true overwrites, false cancels); anything
// else resumes.
FileExistsChoice read_file_exists_reply(const Result<nlohmann::json>& reply) {
  const auto answer = reply ? answer_of<FileExistsAnswer>(*reply) : FileExistsAnswer{};
  if (answer.action == "cancel") return FileExistsChoice::Cancel;
  if (answer.action == "overwrite") return FileExistsChoice::Overwrite;
  if (answer.action || !answer.accepted) return FileExistsChoice::Resume;
  return *answer.accepted ? FileExistsChoice::Overwrite : FileExistsChoice::Cancel;
}

constexpr std::uint64_t kPromptTimeoutMs = 30000;

// The wire's report of a failure; one of the user's disk (`disk_error`)
// that is no known kind of disk trouble still reports its category.
download::Failed failed(Failure failure, std::error_code disk_error = {}) {
  ErrorReport report = error::from_failure(failure);
  if (disk_error && failure.kind == FailureKind::Other) {
    report = disk_error == std::errc::file_exists ? error::filesystem_open(failure.text)
                                                  : error::filesystem_write(failure.text);
  }
  return download::Failed{std::move(failure), std::move(report)};
}

download::Failed failed_on_disk(std::string_view context, std::error_code ec, const fs::path& path) {
  return failed(part_file_failure(context, ec, path), ec);
}

// The transfer's bounds: the caller's, held at least to the stall rule of
// file transfers (a line that moves a few bytes a second is as stalled as
// one that moves none); a job's own speed limit below the rule's speed must
// not count as a stall.
TransferLimits limits_for(const DirectDownload& r) {
  TransferLimits limits = r.limits;
  const TransferLimits rule = file_transfer_limits();
  limits.low_speed_bytes = std::max(limits.low_speed_bytes, rule.low_speed_bytes);
  limits.low_speed_time = std::min(limits.low_speed_time, rule.low_speed_time);
  if (r.job_limiter && r.job_limiter->rate() > 0) {
    const auto floor = static_cast<long>(std::max<std::uint64_t>(1, r.job_limiter->rate() / 2));
    limits.low_speed_bytes = std::min(limits.low_speed_bytes, floor);
  }
  return limits;
}

}  // namespace

ErrorReport http_status_report(long status) { return error::from_failure(http_status_failure(status)); }

DownloadOutcome download_to_file_cancellable(const DirectDownload& r) {
  auto client = HttpTransfer::create();
  if (!client) return failed(client.error());
  HttpTransfer& http = *client;

  const TransferRequest base{.url = r.url,
                             .headers = r.headers,
                             .credentials = r.credentials,
                             .cancel = r.cancel.get(),
                             .limits = limits_for(r),
                             .speed_limit = r.speed_limit};

  // Size and validator from HEAD, only when it succeeds: a server that
  // refuses HEAD (405, or 403 with an error page for signed links) tells
  // the length of its refusal, not of the file.
  std::uint64_t total = 0;
  std::optional<std::string> remote_validator;
  {
    auto answer = http.head(base);
    if (answer && answer->status >= 200 && answer->status <= 299) {
      total = header_u64(answer->header("Content-Length")).value_or(0);
      remote_validator = response_validator(*answer);
    } else if (!answer && answer.error().cancelled) {
      return download::Cancelled{};
    }
  }

  std::uint64_t existing = size_on_disk(r.output);
  std::optional<std::string> kept_validator = existing > 0 ? read_resume_validator(r.output) : std::nullopt;
  // Bytes of another version of the remote file are never resumed.
  if (kept_validator && remote_validator && *kept_validator != *remote_validator) existing = 0;

  // A file larger than the whole is none of its versions: it goes on to the
  // resume, which the server refuses, and is then fetched anew.
  if (total > 0 && existing == total) {
    clear_resume_validator(r.output);
    clear_part_owner(r.output);
    if (r.on_total) r.on_total(total);
    emit(r.events, event::Progress{r.task_id, 1.0, 0, 0, r.url});
    return download::Done{existing};
  }

  const std::optional<Core> core = core_handle();
  const std::string path_text = utf8_lossy(r.output.string());
  // The bytes this task's own earlier run left are its to continue; any
  // other file at the path is the user's to decide about.
  const std::string owner = part_owner_mark(r.task_id, r.url);
  const bool own_part = existing > 0 && !owner.empty() && read_part_owner(r.output) == owner;
  if (existing > 0 && core && !own_part) {
    const FileExistsPrompt prompt{existing, path_text, total, r.url};
    switch (read_file_exists_reply(core->emit_blocking(prompt, kPromptTimeoutMs))) {
      case FileExistsChoice::Cancel:
        return download::Cancelled{};
      case FileExistsChoice::Overwrite:
        existing = 0;
        break;
      case FileExistsChoice::Resume:
        break;
    }
  }

  PartFile file;
  if (std::error_code ec = file.open(r.output, existing > 0)) {
    const bool refused = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    if (refused && core) {
      (void)core->emit_blocking(FolderPermissionPrompt{path_text}, kPromptTimeoutMs);
      if (std::error_code again = file.open(r.output, existing > 0)) return failed_on_disk("open", again, r.output);
    } else {
      return failed_on_disk("open", ec, r.output);
    }
  }
  // From here the file is this download's, whatever it held before.
  file.mark_owner(owner);
  if (r.on_owned) r.on_owned(r.output);

  Pacer pacer(r);
  RangeFetch fetch{
      .client = http, .request = base, .file = file, .total = total > 0 ? std::optional(total) : std::nullopt};
  fetch.restart_context = "open-truncate";
  fetch.decide = [&](const RangeAsk& ask) {
    switch (ask.answer.verdict) {
      case RangeVerdict::NotSatisfiable:
        if (ask.range_sent) return RangeStep::without_range();
        [[fallthrough]];
      case RangeVerdict::Refused:
        return RangeStep::stop(http_status_failure(ask.head.status));
      case RangeVerdict::Whole:
        // The whole file while bytes are kept: they go, and a fresh
        // request fills the emptied file.
        if (ask.start > 0) return RangeStep::start_over();
        break;
      case RangeVerdict::Elsewhere:
      case RangeVerdict::Changed:
        // Only the bytes right after ours, of the same file, are appended.
        return RangeStep::start_over();
      case RangeVerdict::Append:
        break;
    }
    // The answer that is read decides the size.
    if (ask.answer.total) fetch.total = *ask.answer.total > 0 ? ask.answer.total : std::nullopt;
    if (fetch.total && r.on_total) r.on_total(*fetch.total);
    pacer.start(ask.start, fetch.total.value_or(0));
    if (!fetch.total) return RangeStep::take(std::numeric_limits<std::uint64_t>::max(), {});
    // The file never grows past the announced whole.
    const std::uint64_t whole = *fetch.total;
    return RangeStep::take(
        whole - std::min(whole, ask.start),
        Failure(FailureKind::TooLarge, fmt::format("the body runs past the announced size of {} bytes", whole)));
  };
  fetch.on_written = [&](std::uint64_t n) {
    pacer.add(n);
    // The client has kept the chunk to the user's speed limit; a job's own
    // limit comes on top.
    return pass_bytes(r.job_limiter.get(), n, r.cancel.get());
  };
  if (Status fetched = fetch_ranges(fetch); !fetched) {
    if (fetched.error().is_cancelled()) return download::Cancelled{};
    return failed(std::move(fetched).error(), fetch.disk_error);
  }
  // A body that ends before the whole is a partial file for the next
  // attempt to resume, not a download.
  if (fetch.total && file.size() < *fetch.total) {
    return failed(fmt::format("the body ended after {} of the announced {} bytes", file.size(), *fetch.total));
  }
  if (std::error_code ec = file.finish()) return failed_on_disk(fmt::format("{} is gone", path_text), ec, r.output);
  file.complete();
  pacer.finish();
  return download::Done{file.size()};
}

}  // namespace mivo
