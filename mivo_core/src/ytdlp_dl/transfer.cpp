#include "mivo/ytdlp_transfer.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "mivo/body_limits.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/m3u8_http.hpp"
#include "mivo/m3u8_parser.hpp"
#include "mivo/range_resume.hpp"
#include "mivo/text.hpp"
#include "mivo/ytdlp_select.hpp"
#include "mivo/ytdlp_webvtt.hpp"

namespace mivo::ytdlp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kRangeSpan = 10485759;  // 10 MiB per range
constexpr std::chrono::seconds kStallWindow{30};

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

TransferRequest get_request(const std::string& url, const HttpHeaders& headers, const std::atomic<bool>* cancel,
                            const TransferPacing& pacing) {
  return {.url = url,
          .headers = headers,
          .cancel = cancel,
          .limits = file_transfer_limits(pacing.stall_window),
          .speed_limit = pacing.speed_limit};
}

// What the first range of a file tells before any of it is read.
struct Probe {
  std::optional<std::uint64_t> total;
  std::optional<std::string> validator;  // from a 2xx answer only
};

Probe probe_file(HttpTransfer& client, const std::string& url, const HttpHeaders& headers,
                 const TransferPacing& pacing) {
  HttpHeaders with_range = headers;
  with_range.emplace_back("Range", "bytes=0-0");
  Probe probe;
  auto result = client.perform(
      get_request(url, with_range, nullptr, pacing),
      [&](const ResponseHead& head) {
        probe.total = content_range_total(head.header("content-range"));
        if (head.status >= 200 && head.status <= 299) probe.validator = response_validator(head);
        return false;  // the body is not read
      },
      [](std::string_view) { return true; });
  if (!result) return {};
  return probe;
}

}  // namespace

TransferLimits stream_limits() { return file_transfer_limits(kStallWindow); }

Result<HttpTransfer> make_stream_client() { return HttpTransfer::create(); }

HttpHeaders request_headers(const HeaderMap& headers) {
  HttpHeaders out;
  for (const auto& [name, value] : headers) {
    if (is_valid_header_name(name) && is_valid_header_value(value)) out.emplace_back(name, value);
  }
  return out;
}

std::optional<std::uint64_t> probe_content_length(HttpTransfer& client, const std::string& url,
                                                  const HttpHeaders& headers) {
  return probe_file(client, url, headers, {}).total;
}

Result<std::uint64_t> download_direct(HttpTransfer& client, const std::string& url, const HttpHeaders& headers,
                                      const std::filesystem::path& dest, const std::atomic<bool>* cancel,
                                      std::uint32_t attempts, const DirectReporter& reporter,
                                      const TransferPacing& pacing) {
  const Probe probe = probe_file(client, url, headers, pacing);
  // The bytes an earlier run left are continued, unless they are of another
  // version of the file or more than its whole.
  PartFile file;
  if (auto ec = file.open(dest, true)) return fail(part_file_failure("create file", ec, dest));
  const bool other_version = file.validator() && probe.validator && *file.validator() != *probe.validator;
  if (file.size() > 0 && (other_version || (probe.total && file.size() > *probe.total))) {
    if (auto ec = file.restart()) return fail(part_file_failure("create file", ec, dest));
  }
  RangeFetch fetch{
      .client = client, .request = get_request(url, headers, cancel, pacing), .file = file, .total = probe.total};
  fetch.span = kRangeSpan;
  fetch.attempts = attempts;
  fetch.retry_pause = pacing.retry_pause;
  fetch.decide = [&](const RangeAsk& ask) {
    const long status = ask.head.status;
    switch (ask.answer.verdict) {
      case RangeVerdict::NotSatisfiable:
        if (auto end = fetch.total ? fetch.total : ask.answer.total; end && *end == ask.start) {
          return RangeStep::finished();
        }
        [[fallthrough]];
      case RangeVerdict::Refused:
        return RangeStep::retry(
            Failure::http(static_cast<std::uint16_t>(status),
                          fmt::format("GET {} returned {} for range {}", url, m3u8::status_text(status), ask.range)));
      case RangeVerdict::Elsewhere:
        return RangeStep::stop(Failure(FailureKind::BadAnswer,
                                       fmt::format("GET {} answered range {} with Content-Range {}", url, ask.range,
                                                   ask.head.header("content-range").value_or("(none)"))));
      case RangeVerdict::Changed:
        // Kept bytes of another version are dropped, and the file is asked
        // for again from its first byte.
        return RangeStep::start_over();
      case RangeVerdict::Whole: {
        // The whole file (a server that ignores Range, or If-Range that no
        // longer matches): it starts over from its first byte, and its
        // length is the size where it is given. A whole video of no
        // announced size has no ceiling of its kind: only the disk's
        // reserve bounds it, as a single file's.
        if (!fetch.total) fetch.total = ask.answer.total;
        const std::uint64_t ceiling = fetch.total.value_or(std::numeric_limits<std::uint64_t>::max());
        return RangeStep::take(ceiling, body_too_large(ceiling, "the stream"), ask.start > 0);
      }
      case RangeVerdict::Append:
        break;
    }
    // A size the probe did not learn comes with the first range. No more
    // than the range it answers, nor past the whole.
    if (!fetch.total) fetch.total = ask.answer.total;
    std::uint64_t ceiling = body_ceiling(ask.head, kRangeSpan + 1);
    if (fetch.total) ceiling = std::min(ceiling, *fetch.total - ask.start);
    return RangeStep::take(ceiling, body_too_large(ceiling, "range " + ask.range));
  };
  fetch.request_failed = [](Failure failure, const std::string& range, bool body_begun) {
    return body_begun ? "stream: " + std::move(failure) : fmt::format("GET range {}: ", range) + std::move(failure);
  };
  auto report = [&] {
    if (reporter) reporter(file.size(), fetch.total.value_or(0));
  };
  auto last_report = Clock::now();
  fetch.on_written = [&](std::uint64_t) {
    if (Clock::now() - last_report >= pacing.report_interval) {
      report();
      last_report = Clock::now();
    }
    return true;
  };
  // The count starts at the bytes kept on disk, before anything is fetched.
  report();
  if (Status fetched = fetch_ranges(fetch); !fetched) return fail(std::move(fetched).error());
  report();
  if (fetch.total && file.size() != *fetch.total) {
    return fail(fmt::format("GET {} ended after {} of {} bytes", url, file.size(), *fetch.total));
  }
  if (auto ec = file.finish()) {
    return fail(part_file_failure(fmt::format("flush: {} is gone", utf8_lossy(dest.native())), ec, dest));
  }
  file.complete();
  return file.size();
}

namespace {

// Where a part file of `fragment_count` fragments goes on: after the whole
// fragments its record names, the file cut back to their bytes; from the
// start when there is no record, it is of another fragment count, or the
// file is shorter than it says.
FragmentRecord dash_resume_point(const std::filesystem::path& dest, std::uint64_t fragment_count) {
  const FragmentRecord none{fragment_count, 0, 0};
  const auto record = read_fragment_record(dest);
  if (!record || record->fragment_count != fragment_count) return none;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(dest, ec);
  if (ec || size < record->bytes) return none;
  if (size > record->bytes) {
    // The tail of a fragment that was being written.
    std::filesystem::resize_file(dest, record->bytes, ec);
    if (ec) return none;
  }
  return *record;
}

}  // namespace

Result<std::uint64_t> download_dash_segments(HttpTransfer& client, const std::vector<std::string>& fragments,
                                             const HttpHeaders& headers, const std::filesystem::path& dest,
                                             const std::atomic<bool>* cancel, std::uint32_t attempts,
                                             const DashReporter& reporter, const TransferPacing& pacing) {
  attempts = std::max<std::uint32_t>(attempts, 1);
  FragmentRecord kept = dash_resume_point(dest, fragments.size());
  PartFile file;
  if (auto ec = file.open(dest, kept.whole > 0)) return fail(part_file_failure("create file", ec, dest));
  if (kept.whole == 0) clear_fragment_record(dest);
  // The count starts at the fragments kept on disk, before anything is fetched.
  if (reporter) reporter(kept.whole, kept.bytes);
  DiskRoom room(folder_of(dest));
  std::uint64_t written = kept.bytes;  // the whole fragments' bytes
  auto last_report = Clock::now();
  // Each fragment is written to the file as it arrives, after the whole
  // ones; what a fragment that does not end whole left is cut off again,
  // so the file stops at its last whole fragment, as its record says.
  auto stop = [&](Failure failure) -> Result<std::uint64_t> {
    (void)file.cut_to(written);
    return fail(std::move(failure));
  };
  for (std::size_t j = kept.whole; j < fragments.size(); ++j) {
    if (cancelled(cancel)) return stop(Failure::cancelled());  // the whole fragments stay for the resume
    const std::string item = fmt::format("fragment {}", j);
    for (std::uint32_t k = 0;; ++k) {
      if (auto ec = file.cut_to(written)) return stop(part_file_failure("write " + item, ec, dest));
      std::optional<Failure> recorded;  // retried while attempts remain
      std::optional<Failure> fatal;     // ends the transfer at once
      bool ok_status = false;
      AnswerBound bound{written, pacing.item_ceiling, {}};
      auto result = client.perform(
          get_request(fragments[j], headers, cancel, pacing),
          [&](const ResponseHead& head) {
            if (head.status >= 200 && head.status <= 299) {
              ok_status = true;
              bound.ceiling = body_ceiling(head, pacing.item_ceiling);
              bound.past_ceiling = body_too_large(bound.ceiling, item);
              return true;
            }
            Failure status = Failure::http(static_cast<std::uint16_t>(head.status),
                                           fmt::format("fragment {} returned {}", j, m3u8::status_text(head.status)));
            (head.status < 500 ? fatal : recorded) = std::move(status);
            return false;
          },
          [&](std::string_view chunk) {
            if (Status appended = append_within(file, room, bound, chunk, "write " + item); !appended) {
              fatal = appended.error();
              return false;
            }
            return true;
          });
      if (cancelled(cancel) || (!result && result.error().cancelled)) return stop(Failure::cancelled());
      if (fatal) return stop(std::move(*fatal));
      if (!result) {
        recorded =
            (ok_status ? fmt::format("read {}: ", item) : fmt::format("fetch {}: ", item)) + result.error().failure();
      }
      if (!recorded) break;
      if (k + 1 >= attempts) return stop(std::move(*recorded));
      (void)pause_unless_cancelled(pacing.retry_pause * (k + 1), cancel);
    }
    written = file.size();
    write_fragment_record(dest, {fragments.size(), j + 1, written});
    if (Clock::now() - last_report >= pacing.report_interval || j + 1 == fragments.size()) {
      if (reporter) reporter(j + 1, written);
      last_report = Clock::now();
    }
  }
  if (auto ec = file.finish()) return fail(part_file_failure("flush", ec, dest));
  // The record stays, saying every fragment is whole: a later run (another
  // stream of the download failed) fetches none of them again.
  write_fragment_record(dest, {fragments.size(), fragments.size(), written});
  return written;
}

namespace {

// One GET of a whole body of the subtitle, held in memory: a subtitle is
// small by nature, and `room` (at most body_limit::kSubtitle) is what is
// left of its ceiling. Errors: "fetch: {}", "HTTP {}", "read: {}", and
// TooLarge past the ceiling.
Result<std::string> fetch_body(HttpTransfer& client, const std::string& url, const HttpHeaders& headers,
                               const std::atomic<bool>* cancel, std::uint64_t room, const TransferPacing& pacing) {
  std::string body;
  std::optional<Failure> status_error;
  bool ok_status = false;
  bool too_large = false;
  auto result = client.perform(
      get_request(url, headers, cancel, pacing),
      [&](const ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
          status_error =
              Failure::http(static_cast<std::uint16_t>(head.status), "HTTP " + m3u8::status_text(head.status));
          return false;
        }
        ok_status = true;
        return true;
      },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > room) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (status_error) return fail(std::move(*status_error));
  if (too_large) return fail(body_too_large(body_limit::kSubtitle, "the subtitle"));
  if (!result) return fail((ok_status ? "read: " : "fetch: ") + result.error().failure());
  return body;
}

bool is_hls_playlist(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body.substr(first).starts_with("#EXTM3U");
}

// An HLS subtitle rendition (its media playlist fetched from `url`) as one
// WebVTT text: its segments fetched in order and joined. What cannot be
// joined as text fails, so the track is left out rather than muxed empty.
Result<std::string> hls_subtitle_text(HttpTransfer& client, std::string_view playlist, const std::string& url,
                                      const HttpHeaders& headers, const std::atomic<bool>* cancel,
                                      const TransferPacing& pacing) {
  auto no_key = [](const std::string&) -> Result<m3u8::Bytes> { return fail("no key fetcher"); };
  auto parsed = m3u8::parse_playlist(playlist, url, no_key);
  if (!parsed) return fail("HLS subtitles: " + parsed.error());
  const auto* media = std::get_if<m3u8::MediaPlaylist>(&*parsed);
  if (media == nullptr) return fail("HLS subtitles: a master playlist, not a rendition");
  std::vector<std::string> segments;
  std::uint64_t held = 0;  // the segments together are one subtitle, under its ceiling
  for (const auto& segment : media->segments) {
    if (segment.is_init) return fail("HLS subtitles: segments in fragmented MP4, not WebVTT text");
    if (segment.encryption) return fail("HLS subtitles: encrypted segments");
    if (segment.byte_range) return fail("HLS subtitles: byte-range segments");
    if (cancelled(cancel)) return fail(Failure::cancelled());
    auto body = fetch_body(client, segment.url, headers, cancel, body_limit::kSubtitle - held, pacing);
    if (!body) return fail(fmt::format("HLS subtitles: segment {}: ", segments.size()) + body.error());
    held += body->size();
    segments.push_back(std::move(*body));
  }
  auto joined = join_webvtt_segments(segments);
  if (!joined) return fail("HLS subtitles: " + joined.error());
  return joined;
}

}  // namespace

Status download_subtitle(HttpTransfer& client, const std::string& url, const HttpHeaders& headers,
                         const std::filesystem::path& dest, const std::atomic<bool>* cancel,
                         const TransferPacing& pacing) {
  auto body = fetch_body(client, url, headers, cancel, body_limit::kSubtitle, pacing);
  if (!body) return fail(body.error());
  if (body->empty()) return fail("empty body");
  // An HLS rendition (yt-dlp's "m3u8" and "m3u8_native" subtitles): its
  // playlist text is no subtitle file.
  if (is_hls_playlist(*body)) {
    auto joined = hls_subtitle_text(client, *body, url, headers, cancel, pacing);
    if (!joined) return fail(joined.error());
    body = std::move(joined);
  }
  DiskRoom room(folder_of(dest));
  if (Status room_left = room.take(body->size()); !room_left) return fail("write: " + room_left.error());
  PartFile file;
  if (auto ec = file.open(dest, false)) return fail("write: " + part_file_failure("create file", ec, dest));
  std::error_code ec = file.write(*body);
  if (!ec) ec = file.finish();
  if (ec) return fail(part_file_failure("write", ec, dest));
  return {};
}

std::vector<std::pair<std::filesystem::path, SubtitleTrack>> download_selected_subtitles(
    HttpTransfer& client, const std::vector<SubtitleTrack>& offered, const std::vector<std::string>& wanted,
    const std::filesystem::path& work_dir, const std::optional<VideoFormat>& video, const std::atomic<bool>* cancel,
    const TransferPacing& pacing) {
  std::vector<std::pair<std::filesystem::path, SubtitleTrack>> kept;
  auto tracks = select_subtitle_tracks(offered, wanted);
  if (tracks.empty()) return kept;
  HttpHeaders headers;
  if (video) {
    headers = request_headers(video->http_headers);
    if (video->cookies && is_valid_header_value(*video->cookies)) headers.emplace_back("Cookie", *video->cookies);
  }
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (cancelled(cancel)) break;
    const auto& track = tracks[i];
    auto dest = work_dir / fmt::format("sub_{}_{}.{}", i, sanitize_filename(track.lang_code, kNamePieceBytes),
                                       sanitize_filename(track.ext, kNamePieceBytes));
    if (auto r = download_subtitle(client, track.url, headers, dest, cancel, pacing); r) {
      std::fprintf(stderr, "[ytdlp_dl] subtitle downloaded: %s (%s)\n", track.lang_code.c_str(),
                   track.is_auto ? "auto" : "manual");
      kept.emplace_back(dest, track);
    } else {
      std::fprintf(stderr, "[ytdlp_dl] subtitle %s skipped: %s\n", track.lang_code.c_str(), r.error().text.c_str());
      if (r.error().is_disk()) break;  // the next track would meet the same disk
    }
  }
  return kept;
}

namespace {

std::uint64_t eta_seconds(std::uint64_t total, std::uint64_t cumulative, std::uint64_t speed) {
  if (speed == 0) return 0;
  return (total > cumulative ? total - cumulative : 0) / speed;
}

// The count a report of the task shows: never fewer bytes than its card
// shows now, an earlier run's count included, so the card never steps back
// (a resumed run reports its finished streams again before it reaches the
// one it stopped in).
std::uint64_t shown_count(const Core& core, const std::string& task_id, std::uint64_t cumulative) {
  return std::max(cumulative, core.task_downloaded(task_id));
}

double fraction(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : std::min(1.0, static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

DashReporter dash_reporter(ProgressTarget target, std::uint64_t fragments_before, std::uint64_t fragment_total) {
  auto window = std::make_shared<SpeedEstimator>();
  std::uint64_t base = target.downloaded->load();
  // The fraction the task shows as this stream starts: a resumed run
  // reports its finished streams again before the one it stopped in, and
  // the card does not step back meanwhile.
  const auto record = target.core.task_record(target.task_id);
  const double shown_before = record ? record->progress : 0.0;
  // The transfer's first report, made before anything is fetched, is where
  // this run's speed starts: the fragments an earlier run left are shown
  // (at 0 B/s) but never counted as fetched; with none kept it shows nothing.
  bool first = true;
  return [target = std::move(target), window, base, fragments_before, fragment_total, shown_before, first](
             std::uint64_t n, std::uint64_t bytes) mutable {
    std::uint64_t cumulative = base + bytes;
    target.downloaded->store(cumulative);
    std::uint64_t speed = window->add(Clock::now(), cumulative);
    if (std::exchange(first, false) && bytes == 0) return;
    target.core.update_task_progress(target.task_id, speed, shown_count(target.core, target.task_id, cumulative),
                                     std::max(shown_before, fraction(fragments_before + n, fragment_total)));
  };
}

DirectReporter direct_reporter(ProgressTarget target, std::uint64_t total_bytes) {
  auto window = std::make_shared<SpeedEstimator>();
  std::uint64_t base = target.downloaded->load();
  // As for DASH: the first report gives the bytes kept on disk.
  bool first = true;
  return [target = std::move(target), window, base, total_bytes, first](std::uint64_t bytes,
                                                                        std::uint64_t file_total) mutable {
    // A size yt-dlp did not know (or knew too small) is taken from the
    // server's answer, and the task shows it.
    if (file_total > 0 && base + file_total > total_bytes) {
      total_bytes = base + file_total;
      target.core.update_task_meta(target.task_id, std::nullopt, std::nullopt, total_bytes);
    }
    std::uint64_t cumulative = base + bytes;
    target.downloaded->store(cumulative);
    std::uint64_t speed = window->add(Clock::now(), cumulative);
    if (std::exchange(first, false) && bytes == 0) return;
    const std::uint64_t shown = shown_count(target.core, target.task_id, cumulative);
    target.core.update_task_progress(target.task_id, speed, eta_seconds(total_bytes, shown, speed),
                                     fraction(shown, total_bytes));
  };
}

m3u8::ProgressFn stream_reporter(ProgressTarget target, std::uint64_t total_bytes, std::uint64_t kept_bytes) {
  struct State {
    std::mutex mutex;
    Clock::time_point last_report = Clock::now();
    bool reported = false;
    SpeedEstimator window;
  };
  auto state = std::make_shared<State>();
  // The engine counts only what this run fetches; the finished segments an
  // earlier run left count from the start, but never as speed.
  std::uint64_t base = target.downloaded->load() + kept_bytes;
  state->window.add(state->last_report, base);  // the stream's start: its first report has a speed
  return [target = std::move(target), state, base, total_bytes, kept_bytes](
             std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) mutable {
    if (phase != "downloading" || total == 0) return;
    // Held through the report, so that reports from several segment
    // workers reach the task in the order of their counts.
    std::lock_guard lock(state->mutex);
    auto now = Clock::now();
    // The kept segments are shown at once, before the first one is fetched.
    const bool shows_kept = !state->reported && kept_bytes > 0;
    if (!shows_kept && done < total && now - state->last_report < std::chrono::milliseconds(500)) return;
    state->last_report = now;
    state->reported = true;
    std::uint64_t cumulative = base + bytes;
    target.downloaded->store(cumulative);
    const std::uint64_t shown = shown_count(target.core, target.task_id, cumulative);
    double progress =
        total_bytes > 0 ? fraction(shown, total_bytes) : static_cast<double>(done) / static_cast<double>(total) * 0.9;
    std::uint64_t speed = state->window.add(now, cumulative);
    target.core.update_task_progress(target.task_id, speed, eta_seconds(total_bytes, shown, speed), progress);
  };
}

}  // namespace mivo::ytdlp
