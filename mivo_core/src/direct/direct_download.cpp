#include "mivo/direct_download.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "mivo/core.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/prompts.hpp"
#include "mivo/text.hpp"

namespace mivo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ErrorReport map_io_error(std::string_view context, std::error_code error) {
  std::string message = fmt::format(
      "{}: {}", context, error.category() == std::system_category() ? os_error_text(error.value()) : error.message());
  const auto is = [&](std::errc e) { return error == std::make_error_condition(e); };
  if (is(std::errc::no_such_file_or_directory)) return error::filesystem_not_found(std::move(message));
  if (is(std::errc::permission_denied) || is(std::errc::operation_not_permitted)) {
    return error::filesystem_permission(std::move(message));
  }
  if (is(std::errc::file_exists)) return error::filesystem_open(std::move(message));
  if (is(std::errc::no_space_on_device)) return error::filesystem_no_space(std::move(message));
  return error::filesystem_write(std::move(message));
}

Failure http_status_failure(long status) {
  const std::string_view reason = canonical_reason(static_cast<int>(status));
  return Failure::http(
      static_cast<std::uint16_t>(status),
      fmt::format("http status {} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason));
}

ErrorReport http_status_report(long status) { return error::from_failure(http_status_failure(status)); }

EventSink event_sink(EventSender sender) {
  return [sender = std::move(sender)](Event e) { sender.send(std::move(e)); };
}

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

std::uint64_t existing_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t elapsed_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<Clock::rep>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

double elapsed_seconds(Clock::duration d) { return std::max(0.0, std::chrono::duration<double>(d).count()); }

// Paced Progress events of one file and, through it, of the whole job.
class Pacer {
 public:
  Pacer(const DirectDownload& r) : r_(r) {}

  void start(std::uint64_t existing, std::uint64_t total) {
    total_ = total;
    downloaded_ = existing;
    last_emit_ = Clock::now();
    last_bytes_ = existing;
    last_fraction_ = total > 0 ? static_cast<double>(existing) / static_cast<double>(total) : 0.0;
  }

  void set_total(std::uint64_t total) { total_ = total; }
  std::uint64_t downloaded() const { return downloaded_; }

  void add(std::uint64_t n) {
    downloaded_ += n;
    const auto now = Clock::now();
    const auto since = now - last_emit_;
    const std::uint64_t ms = elapsed_ms(since);
    const double fraction = total_ > 0 ? static_cast<double>(downloaded_) / static_cast<double>(total_) : 0.0;
    const bool due = ms >= r_.interval_ms || (r_.delta > 0 && std::abs(fraction - last_fraction_) >= r_.delta);
    if (!due) return;
    const std::uint64_t step = downloaded_ > last_bytes_ ? downloaded_ - last_bytes_ : 0;
    const std::uint64_t speed = saturating_u64(static_cast<double>(step) / std::max(elapsed_seconds(since), 0.000001));
    const std::uint64_t left = total_ > downloaded_ ? total_ - downloaded_ : 0;
    const std::uint64_t eta =
        speed > 0 && total_ > 0 ? saturating_u64(static_cast<double>(left) / static_cast<double>(speed)) : 0;
    emit(r_.events, event::Progress{r_.task_id, fraction, speed, eta, r_.url});
    last_emit_ = now;
    last_bytes_ = downloaded_;
    last_fraction_ = fraction;
    if (r_.aggregate && r_.aggregate->total > 0) aggregate_step(step);
  }

  void finish() { emit(r_.events, event::Progress{r_.task_id, 1.0, 0, 0, r_.url}); }

 private:
  void aggregate_step(std::uint64_t step) {
    AggregState& a = *r_.aggregate;
    const std::uint64_t done = a.downloaded.fetch_add(step) + step;
    std::lock_guard lock(a.mutex);
    const auto now = Clock::now();
    const auto since = now - a.last_emit;
    const double fraction = std::min(static_cast<double>(done) / static_cast<double>(a.total), 1.0);
    if (!(elapsed_ms(since) >= r_.interval_ms || (r_.delta > 0 && std::abs(fraction - a.last_fraction) >= r_.delta))) {
      return;
    }
    const std::uint64_t bytes = done > a.last_bytes ? done - a.last_bytes : 0;
    const std::uint64_t speed = saturating_u64(static_cast<double>(bytes) / std::max(elapsed_seconds(since), 0.000001));
    const std::uint64_t left = a.total > done ? a.total - done : 0;
    const std::uint64_t eta = speed > 0 ? saturating_u64(static_cast<double>(left) / static_cast<double>(speed)) : 0;
    emit(r_.events, event::Progress{r_.task_id, fraction, speed, eta, std::nullopt});
    a.last_emit = now;
    a.last_bytes = done;
    a.last_fraction = fraction;
  }

  const DirectDownload& r_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  Clock::time_point last_emit_;
  std::uint64_t last_bytes_ = 0;
  double last_fraction_ = 0.0;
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

download::Failed failed(Failure failure) {
  ErrorReport report = error::from_failure(failure);
  return download::Failed{std::move(failure), std::move(report)};
}

// An error on the user's disk: its kind from the error; one that is no
// known kind of disk trouble still reports its category (Write, Open).
download::Failed failed_on_disk(std::string_view context, std::error_code ec, const fs::path& path) {
  Failure failure = part_file_failure(context, ec, path);
  ErrorReport report = failure.kind == FailureKind::Other ? map_io_error(context, ec) : error::from_failure(failure);
  return download::Failed{std::move(failure), std::move(report)};
}

fs::path folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

bool cancel_set(const DirectDownload& r) { return r.cancel && r.cancel->load(std::memory_order_acquire); }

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

DownloadOutcome download_to_file_cancellable(const DirectDownload& r) {
  auto client = HttpTransfer::create();
  if (!client) return failed(client.error());
  HttpTransfer& http = *client;

  TransferRequest base;
  base.url = r.url;
  base.cancel = r.cancel.get();
  base.speed_limited = true;
  base.limits = limits_for(r);
  base.credentials = r.credentials;

  // Size and validator from HEAD, only when it succeeds: a server that
  // refuses HEAD (405, or 403 with an error page for signed links) tells
  // the length of its refusal, not of the file.
  std::uint64_t total = 0;
  std::optional<std::string> remote_validator;
  {
    TransferRequest head = base;
    apply_headers(head.headers, r.headers);
    auto answer = http.head(head);
    if (answer && answer->status >= 200 && answer->status <= 299) {
      total = header_u64(answer->header("Content-Length")).value_or(0);
      remote_validator = response_validator(*answer);
    } else if (!answer && answer.error().cancelled) {
      return download::Cancelled{};
    }
  }

  std::uint64_t existing = existing_size(r.output);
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
  PartOwnership ownership(r.output, owner);
  if (r.on_owned) r.on_owned(r.output);
  DiskRoom room(folder_of(r.output));

  Pacer pacer(r);
  bool send_range = file.size() > 0;

  enum class Next { None, WithoutRange, Restart, Fail, Cancel };
  for (;;) {
    Next next = Next::None;
    std::optional<download::Failed> failure;

    TransferRequest get = base;
    if (send_range) file.add_range(get.headers);
    apply_headers(get.headers, r.headers);

    auto on_head = [&](const ResponseHead& head) {
      const RangeAnswer answer = file.judge(head, send_range);
      switch (answer.verdict) {
        case RangeVerdict::NotSatisfiable:
          if (send_range) {
            next = Next::WithoutRange;
            return false;
          }
          [[fallthrough]];
        case RangeVerdict::Refused:
          next = Next::Fail;
          failure = failed(http_status_failure(head.status));
          return false;
        case RangeVerdict::Whole:
          // The whole file while bytes are kept: they go, and a fresh
          // request fills the emptied file.
          if (file.size() > 0) {
            next = Next::Restart;
            return false;
          }
          break;
        case RangeVerdict::Elsewhere:
        case RangeVerdict::Changed:
          // Only the bytes right after ours, of the same file, are appended.
          next = Next::Restart;
          return false;
        case RangeVerdict::Append:
          break;
      }
      // The answer that is read decides the size.
      if (answer.total) total = *answer.total;
      if (total > 0 && r.on_total) r.on_total(total);
      file.begin(head);
      pacer.start(file.size(), total);
      return true;
    };

    auto on_body = [&](std::string_view chunk) {
      if (cancel_set(r)) {
        next = Next::Cancel;
        return false;
      }
      const auto n = static_cast<std::uint64_t>(chunk.size());
      // The file never grows past the announced whole.
      if (total > 0 && n > total - std::min(total, pacer.downloaded())) {
        next = Next::Fail;
        failure = failed(
            Failure(FailureKind::TooLarge, fmt::format("the body runs past the announced size of {} bytes", total)));
        return false;
      }
      // Nor does it leave the disk without its reserve.
      if (Status room_left = room.take(n); !room_left) {
        next = Next::Fail;
        failure = failed(room_left.error());
        return false;
      }
      // The client has kept the chunk to the user's speed limit; a job's
      // own limit comes on top.
      const bool stop = !pass_bytes(r.job_limiter.get(), n, r.cancel.get());
      if (std::error_code ec = file.write(chunk)) {
        next = Next::Fail;
        failure = failed_on_disk("write", ec, r.output);
        return false;
      }
      ownership.update(file.size());
      pacer.add(n);
      if (stop) next = Next::Cancel;
      return !stop;
    };

    auto result = http.perform(get, on_head, on_body);
    if (!result) {
      if (result.error().cancelled) return download::Cancelled{};
      return failed(result.error().failure());
    }
    switch (next) {
      case Next::None: {
        // A body that ends before the whole is a partial file for the next
        // attempt to resume, not a download.
        if (total > 0 && pacer.downloaded() < total) {
          return failed(fmt::format("the body ended after {} of the announced {} bytes", pacer.downloaded(), total));
        }
        if (std::error_code ec = file.finish())
          return failed_on_disk(fmt::format("{} is gone", path_text), ec, r.output);
        file.complete();
        pacer.finish();
        return download::Done{pacer.downloaded()};
      }
      case Next::WithoutRange:
        send_range = false;
        continue;
      case Next::Restart:
        if (std::error_code ec = file.restart()) return failed_on_disk("open-truncate", ec, r.output);
        ownership.update(0);
        send_range = false;
        continue;
      case Next::Fail:
        return std::move(*failure);
      case Next::Cancel:
        return download::Cancelled{};
    }
  }
}

}  // namespace mivo
