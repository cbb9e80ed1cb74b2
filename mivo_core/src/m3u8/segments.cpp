#include "mivo/m3u8_segments.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/base64.hpp"
#include "mivo/debug_log.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/m3u8_crypto.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/sync.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"
#include "mivo/url.hpp"

#include "file_writes.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;
namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kSweepPause{750};
constexpr std::uint64_t kSweepMaxConsecutiveFailures = 7;

std::string segment_file_name(std::uint64_t index) { return fmt::format("{:06}.ts", index); }

// One segment to fetch: of the video playlist or of the audio track.
struct Item {
  const Segment* segment = nullptr;
  const MediaPlaylist* playlist = nullptr;
  const fs::path* folder = nullptr;
  bool audio = false;
};

// Both playlists' segments in one list ordered by playing time (video
// first at equal times), so that the two advance together. Gaps keep their
// time but are not fetched: the server has nothing for them.
std::vector<Item> interleave(const SegmentJob& job) {
  std::vector<Item> items;
  const auto& video = job.playlist->segments;
  static const std::vector<Segment> kNone;
  // A reference to the playlist's own segments: items point into them.
  const std::vector<Segment>& audio = job.audio ? job.audio->playlist->segments : kNone;
  items.reserve(video.size() + audio.size());
  std::size_t v = 0, a = 0;
  double v_start = 0, a_start = 0;
  while (v < video.size() || a < audio.size()) {
    if (a >= audio.size() || (v < video.size() && v_start <= a_start)) {
      if (!video[v].gap) items.push_back({&video[v], job.playlist, &job.folder, false});
      v_start += video[v++].duration;
    } else {
      if (!audio[a].gap) items.push_back({&audio[a], job.audio->playlist, &job.audio->folder, true});
      a_start += audio[a++].duration;
    }
  }
  return items;
}

// The indices of the non-empty segment files already in a folder, read
// once, so that no segment asks the disk whether it is there.
std::set<std::uint64_t> finished_segments(const fs::path& folder) {
  std::set<std::uint64_t> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "{:06}.ts" and nothing else: the name its leading number gives back.
    std::uint64_t index = 0;
    std::from_chars(name.data(), name.data() + name.size(), index);
    if (segment_file_name(index) != name) continue;
    std::error_code size_error;
    if (it->file_size(size_error) > 0 && !size_error) found.insert(index);
  }
  return found;
}

// Failures after which no other segment of the download can do better:
// the disk refuses, or a server sends more than its item can hold. The
// download stops at once and keeps what it has for a later run.
bool ends_the_download(const Failure& failure) { return failure.is_disk() || failure.is(FailureKind::TooLarge); }

// The headers of one segment request: `base`, with its "authority" header
// (a captured pseudo-header) set to the segment's host when that differs
// from the playlist's.
HeaderMap build_segment_headers(const HeaderMap& base, std::string_view segment_url, std::string_view playlist_url) {
  HeaderMap headers = base;
  auto segment_host = url_host(segment_url);
  auto playlist_host = url_host(playlist_url);
  if (segment_host && playlist_host && *segment_host != *playlist_host && headers.get("authority")) {
    headers.set("authority", *segment_host);
  }
  return headers;
}

// Everything the segment tasks of one call share.
struct Run {
  const SegmentJob& job;
  const std::vector<Item> items;
  MonotonicClock& clock;
  HeaderMap base_headers;
  Throttle throttle;
  DiskRoom room;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex groups_mutex;
  std::set<std::uint64_t> groups_seen;
  std::set<std::uint64_t> video_on_disk;
  std::set<std::uint64_t> audio_on_disk;

  CancelFlag cancel;

  Run(const SegmentJob& j, MonotonicClock& c)
      : job(j),
        items(interleave(j)),
        clock(c),
        base_headers(HeaderMap::from_list(j.headers)),
        throttle(c),
        room(j.folder, j.disk_reserve),
        total(items.size()),
        video_on_disk(finished_segments(j.folder)),
        audio_on_disk(j.audio ? finished_segments(j.audio->folder) : std::set<std::uint64_t>{}),
        cancel(j.cancel ? j.cancel : std::make_shared<std::atomic<bool>>(false)) {}

  bool cancelled() const { return cancel->load(); }

  // Gives the stream up: the other tasks stop at their next check.
  Failure give_up(Failure why) {
    cancel->store(true);
    return why;
  }

  bool on_disk(const Item& item) const {
    return (item.audio ? audio_on_disk : video_on_disk).count(item.segment->index) != 0;
  }

  void report_progress() {
    if (job.callbacks.progress)
      job.callbacks.progress(done.load(std::memory_order_relaxed), total, bytes.load(std::memory_order_relaxed));
  }
};

// The IV block and key of a segment's AES-128: its own IV, or `sequence` as
// a 128-bit big-endian number when it has none.
Result<crypto::Aes128Cbc> cbc_mode(const Bytes& key, const Bytes& iv, std::uint64_t sequence) {
  if (key.size() != 16) {
    crypto::CryptoError error{crypto::CryptoErrorKind::InvalidKeyLength, std::to_string(key.size())};
    return fail(fmt::format("decrypt config: {}", error.text()));
  }
  crypto::Aes128Cbc mode;
  std::copy(key.begin(), key.end(), mode.key.begin());
  if (!iv.empty()) {
    std::copy_n(iv.begin(), std::min<std::size_t>(iv.size(), 16), mode.iv.begin());
  } else {
    for (int i = 0; i < 8; ++i) mode.iv[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  }
  return mode;
}

// Enough of a segment's start to tell whether junk precedes its first TS
// packet: every offset strip_leading_junk may cut at, plus two packets.
constexpr std::size_t kJunkWindow = 65536 + 376;

// What a segment's file is written in: libcurl hands a body on 16 KiB at a
// time, and a write of each costs the file system several times what one
// write of this much does.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Pieces at least this long (libcurl hands on what the socket holds, often
// far more than 16 KiB) are written as they are: copying them into the
// buffer first costs more than the writes it would save.
constexpr std::size_t kDirectWrite = kWriteChunk / 2;

// What one segment worker keeps from segment to segment: its client, whose
// connections stay open, and the buffer its files are written through.
struct Worker {
  explicit Worker(const SegmentJob& job) : client(job.limits, job.speed_limit) { buffer.reserve(kWriteChunk); }
  HttpClient client;
  Bytes buffer;
};

// Writes one segment's answer into its ".part" file as it arrives: cut to
// the segment's byte range when the server sent the whole resource,
// decrypted, and without junk before its first TS packet, through the
// worker's buffer and within the room the disk has. Only the start of the
// segment that the junk rule reads, one cipher block and that buffer are
// ever held, so memory stays flat however long the answer is.
class SegmentWriter final : public BodySink {
 public:
  SegmentWriter(const Segment& segment, fs::path part, std::optional<crypto::Aes128Cbc> cipher, Bytes& buffer,
                DiskRoom& room)
      : segment_(segment),
        part_(std::move(part)),
        name_(segment_file_name(segment.index)),
        buffer_(buffer),
        room_(room) {
    if (cipher) decryptor_.emplace(cipher->key, cipher->iv);
    buffer_.clear();
  }

  void begin(long status) override {
    slicing_ = segment_.byte_range && status != 206;
    fd_ = UniqueFd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_) error_ = disk_failure(fmt::format("write {}: {}", name_, os_error_text(errno)), errno, part_);
  }

  bool write(std::string_view chunk) override {
    if (error_) return false;
    received_ += chunk.size();
    if (slicing_) {
      const ByteRange& range = *segment_.byte_range;
      const std::uint64_t start = position_;
      position_ += chunk.size();
      if (position_ <= range.offset) return true;
      const std::uint64_t skip = range.offset > start ? range.offset - start : 0;
      chunk.remove_prefix(static_cast<std::size_t>(skip));
      chunk = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), range.length - taken_)));
      taken_ += chunk.size();
      if (!take(chunk)) return false;
      return taken_ < range.length;  // the rest of the resource is not needed
    }
    return take(chunk);
  }

  // A write, disk or decryption failure: not to be retried.
  const std::optional<Failure>& error() const { return error_; }
  std::uint64_t received() const { return received_; }

  // Ends the file after a complete answer. Errors: the byte range outside
  // the body, "decrypt segment ...", "write ..." (a disk kind).
  Status finish(const std::string& shown_url) {
    if (error_) return fail(*error_);
    if (slicing_ && taken_ < segment_.byte_range->length) {
      const ByteRange& range = *segment_.byte_range;
      return fail(Failure(FailureKind::BadAnswer,
                          fmt::format("GET {} ignored the byte range: byte range {}@{} lies outside the {}-byte body",
                                      shown_url, range.length, range.offset, received_)));
    }
    if (decryptor_) {
      plain_.clear();
      if (auto done = decryptor_->finish(plain_); !done) {
        return fail(fmt::format("decrypt segment {}: {}", segment_.index, done.error().text()));
      }
      if (!store(plain_)) return fail(*error_);
    }
    if (!junk_decided_ && !flush_head()) return fail(*error_);
    if (!flush()) return fail(*error_);
    if (const int fd = fd_.release(); fd >= 0 && ::close(fd) != 0) {
      return fail(disk_failure(fmt::format("write {}: {}", name_, os_error_text(errno)), errno, part_));
    }
    return {};
  }

 private:
  bool take(std::string_view data) {
    if (!decryptor_) return store(bytes_of(data));
    plain_.clear();
    if (auto done = decryptor_->update(bytes_of(data), plain_); !done) {
      error_ = fmt::format("decrypt segment {}: {}", segment_.index, done.error().text());
      return false;
    }
    return store(plain_);
  }

  static std::span<const std::uint8_t> bytes_of(std::string_view data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
  }

  bool store(std::span<const std::uint8_t> clear) {
    if (junk_decided_) return put(clear);
    head_.insert(head_.end(), clear.begin(), clear.end());
    return head_.size() < kJunkWindow || flush_head();
  }

  bool flush_head() {
    junk_decided_ = true;
    const Bytes head = strip_leading_junk(std::move(head_));
    head_ = Bytes();
    return put(head);
  }

  bool put(std::span<const std::uint8_t> data) {
    if (data.size() >= kDirectWrite) return flush() && write_out(data);
    while (!data.empty()) {
      const std::size_t room = kWriteChunk - buffer_.size();
      const std::size_t n = std::min(room, data.size());
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (buffer_.size() == kWriteChunk && !flush()) return false;
    }
    return true;
  }

  bool flush() {
    const bool written = buffer_.empty() || write_out(buffer_);
    buffer_.clear();
    return written;
  }

  bool write_out(std::span<const std::uint8_t> bytes) {
    if (auto room = room_.take(bytes.size()); !room) {
      error_ = std::move(room).error();
      return false;
    }
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = write_all(fd_.get(), data, part_); !written) {
      error_ = fmt::format("write {}: ", name_) + std::move(written).error();
      return false;
    }
    return true;
  }

  const Segment& segment_;
  const fs::path part_;
  const std::string name_;
  Bytes& buffer_;
  DiskRoom& room_;
  std::optional<crypto::CbcDecryptor> decryptor_;
  UniqueFd fd_;
  bool slicing_ = false;
  std::uint64_t position_ = 0;  // in the whole resource, when slicing
  std::uint64_t taken_ = 0;     // of the byte range
  std::uint64_t received_ = 0;
  bool junk_decided_ = false;
  Bytes head_;   // the start, until the junk rule has decided
  Bytes plain_;  // one piece's plaintext
  std::optional<Failure> error_;
};

// Why one request of a segment brought no file: the words the download
// shows, with the kind of what happened.
Failure request_failure(const HttpFailure& failure, const Segment& segment, const std::string& shown) {
  // "the server sent more than {} bytes for segment {}"
  if (failure.kind == FailureKind::TooLarge)
    return failure.as(fmt::format("{} for segment {}", failure.message, segment.index));
  // A body cut short or stalled is asked for again, like any other
  // transport failure.
  if (failure.in_body) return failure.as(fmt::format("read {}: {}", redact_query(segment.url), failure.message));
  return failure.as(fmt::format("GET {}: {}", shown, failure.message));
}

Result<fs::path> download_one_segment(Run& run, Worker& worker, const Item& item) {
  const Segment& segment = *item.segment;
  const fs::path final_path = *item.folder / segment_file_name(segment.index);
  if (run.on_disk(item)) return final_path;

  std::optional<crypto::Aes128Cbc> cipher;
  if (segment.encryption) {
    if (segment.encryption->method != "AES-128") return fail(Failure(FailureKind::Protected, "content protected"));
    auto mode = cbc_mode(segment.encryption->key, segment.encryption->iv, segment.sequence.value_or(0));
    if (!mode) return fail(std::move(mode).error());
    cipher = *mode;
  }

  struct Candidate {
    std::string url;
    CredentialScope scope;
  };
  std::vector<Candidate> candidates;
  // The upstream address is the segment's own host's; it never gets the
  // captured credentials.
  if (auto upstream = upstream_url(segment.url)) candidates.push_back({*upstream, CredentialScope::none()});
  candidates.push_back({segment.url, run.job.scope});

  const std::atomic<bool>& cancel = *run.cancel;
  HttpOptions options;
  // A segment takes as long as the line needs: only the client's stall
  // rule ends it.
  options.timeout = std::chrono::milliseconds(0);
  options.cancel = run.cancel.get();
  options.range = segment.byte_range;
  options.max_body = run.job.max_segment_bytes;
  options.on_chunk = [&run](std::size_t n) {
    run.bytes.fetch_add(n, std::memory_order_relaxed);
    run.report_progress();
  };

  fs::path part = final_path;
  part += ".part";
  // A segment that failed leaves no part file behind.
  auto give_up = [&part](Failure why) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail(std::move(why));
  };
  Failure last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) run.clock.sleep_for(retry_backoff(attempt - 1, segment.index), &cancel);
    while (run.throttle.now_ms() < run.throttle.pause_until_ms() && !run.cancelled()) {
      run.clock.sleep_for(std::chrono::milliseconds(run.throttle.pause_until_ms() - run.throttle.now_ms()), &cancel);
    }
    if (run.cancelled()) return give_up(Failure::cancelled());

    for (const Candidate& candidate : candidates) {
      HeaderMap headers = build_segment_headers(run.base_headers, candidate.url, item.playlist->base_url);
      const std::string shown = redact_query(candidate.url);
      SegmentWriter writer(segment, part, cipher, worker.buffer, run.room);
      options.sink = &writer;
      auto response = worker.client.get(candidate.url, headers, candidate.scope, options);
      if (writer.error()) return give_up(*writer.error());
      if (!response) {
        if (run.cancelled()) return give_up(Failure::cancelled());
        last_error = request_failure(response.error(), segment, shown);
        if (ends_the_download(last_error)) return give_up(std::move(last_error));
        continue;
      }
      if (response->status < 200 || response->status > 299) {
        last_error = Failure::http(static_cast<std::uint16_t>(response->status),
                                   fmt::format("GET {} returned {}", shown, status_text(response->status)));
        continue;
      }
      if (writer.received() == 0) {
        last_error = Failure(FailureKind::BadAnswer, fmt::format("GET {}: empty response body", shown));
        continue;
      }
      if (auto finished = writer.finish(shown); !finished) return give_up(std::move(finished).error());
      run.throttle.on_success();
      if (::rename(part.c_str(), final_path.c_str()) != 0) {
        const int error = errno;
        const std::string name = segment_file_name(segment.index);
        return give_up(disk_failure(fmt::format("finalize {}: {}", name, os_error_text(error)), error, final_path));
      }
      run.done.fetch_add(1, std::memory_order_relaxed);
      run.report_progress();
      return final_path;
    }
  }
  run.throttle.on_failure();
  return give_up(std::move(last_error));
}

Result<fs::path> segment_task(Run& run, Worker& worker, const Item& item) {
  if (run.cancelled()) return fail(Failure::cancelled());
  auto result = download_one_segment(run, worker, item);
  if (!result || item.audio) return result;  // the preview and the probes follow the video
  const Segment& segment = *item.segment;
  if (run.job.callbacks.segment_ready) run.job.callbacks.segment_ready(segment.index);
  if (run.job.callbacks.first_of_group && !segment.is_init) {
    bool first = false;
    {
      std::lock_guard lock(run.groups_mutex);
      first = run.groups_seen.insert(segment.discontinuity_index).second;
    }
    if (first) run.job.callbacks.first_of_group(segment.index, segment.discontinuity_index, *result);
  }
  return result;
}

struct TaskResult {
  Result<fs::path> result;
  bool crashed = false;
};

// The segment tasks, a fixed number of threads taking segments in index
// order; results are read back in index order.
class Workers {
 public:
  Workers(Run& run, unsigned count) : run_(run), results_(run.total), threads_("m3u8 segment worker", count) {
    for (unsigned i = 0; i < count; ++i) threads_.submit([this] { work(); });
  }

  // Blocks until the task of segment `index` has ended.
  TaskResult take(std::size_t index) { return results_[index].get_future().get(); }

 private:
  void work() {
    Worker worker(run_.job);
    for (std::size_t index = next_++; index < results_.size(); index = next_++) {
      try {
        results_[index].set_value({segment_task(run_, worker, run_.items[index])});
      } catch (const std::exception& e) {
        results_[index].set_value({fail(std::string(e.what())), true});
      } catch (...) {
        results_[index].set_value({fail(std::string("unknown failure")), true});
      }
    }
  }

  Run& run_;
  std::vector<std::promise<TaskResult>> results_;
  std::atomic<std::size_t> next_{0};
  ThreadPool threads_;  // last: its threads end before the rest goes
};

struct SegmentFailure {
  std::size_t item;  // position in Run::items
  Failure failure;
};

// (item position, file) of each segment on disk.
using Successes = std::vector<std::pair<std::size_t, fs::path>>;

StreamFiles sorted_files(const Run& run, Successes& successes) {
  std::sort(successes.begin(), successes.end());
  StreamFiles files;
  for (auto& [position, path] : successes) {
    (run.items[position].audio ? files.audio : files.video).push_back(std::move(path));
  }
  return files;
}

Result<StreamFiles> sweep(Run& run, Successes& successes, const std::vector<SegmentFailure>& failures) {
  debug_log(fmt::format("[m3u8] sweep: retrying {} missing segments one at a time", failures.size()));
  Worker worker(run.job);
  std::uint64_t consecutive_failures = 0;
  std::uint64_t recovered = 0;
  std::optional<Failure> sweep_error;
  // Failures were collected in item order.
  for (const SegmentFailure& failure : failures) {
    const Item& item = run.items[failure.item];
    if (run.cancelled() || consecutive_failures > kSweepMaxConsecutiveFailures) break;
    run.clock.sleep_for(kSweepPause, run.cancel.get());
    if (run.cancelled()) break;
    auto result = download_one_segment(run, worker, item);
    if (result) {
      consecutive_failures = 0;
      ++recovered;
      if (run.job.callbacks.segment_ready && !item.audio) run.job.callbacks.segment_ready(item.segment->index);
      successes.emplace_back(failure.item, *result);
    } else {
      ++consecutive_failures;
      debug_log(fmt::format("[m3u8] sweep: {}segment {} failed: {}", item.audio ? "audio " : "", item.segment->index,
                            result.error().text));
      if (ends_the_download(result.error())) return fail(run.give_up(std::move(result).error()));
      if (!sweep_error) sweep_error = result.error();
    }
  }
  debug_log(fmt::format("[m3u8] sweep done: {} recovered, {} still missing", recovered, failures.size() - recovered));
  if (recovered == failures.size()) return sorted_files(run, successes);
  // Never a partial list: a sweep cut short by a cancel ends as "cancelled".
  if (run.cancelled()) return fail(Failure::cancelled());
  return fail(sweep_error.value_or(Failure::cancelled()));
}

}  // namespace

Throttle::Throttle(MonotonicClock& clock) : clock_(clock), started_(clock.now()) {}

std::uint64_t Throttle::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started_).count());
}

void Throttle::on_failure() {
  std::uint64_t count = consecutive_failures_.fetch_add(1) + 1;
  if (count != 4) return;
  consecutive_failures_.store(0);
  std::uint64_t old = penalty_ms_.fetch_add(4000);
  if (old >= 60000) return;
  std::uint64_t until = now_ms() + 4000;
  std::uint64_t current = pause_until_ms_.load();
  while (current < until && !pause_until_ms_.compare_exchange_weak(current, until)) {
  }
}

void Throttle::on_success() { consecutive_failures_.store(0); }

std::chrono::milliseconds retry_backoff(std::uint32_t attempt, std::uint64_t index) {
  std::uint64_t base = attempt <= 1 ? 2000 : attempt == 2 ? 6000 : 18000;
  std::uint64_t jitter = (index * 0x9E3779B1ULL) % (base / 2);
  return std::chrono::milliseconds(base + jitter);
}

std::uint64_t dead_link_threshold(std::uint64_t total) { return std::max<std::uint64_t>(3, total / 20); }

bool is_protected_http_error(const Failure& failure) {
  return failure.is(FailureKind::HttpStatus) && failure.http_status &&
         (*failure.http_status == 401 || *failure.http_status == 403 || *failure.http_status == 404);
}

std::optional<std::string> upstream_url(std::string_view segment_url) {
  std::size_t q = segment_url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = segment_url.substr(q + 1);
  query = query.substr(0, query.find('?'));
  const auto params = split(query, '&');
  const auto param = std::ranges::find_if(params, [](std::string_view p) { return p.starts_with("e="); });
  if (param == params.end()) return std::nullopt;
  std::string_view value = param->substr(2);
  value = value.substr(0, value.find('.'));
  auto decoded = base64url_decode(value);
  if (!decoded) return std::nullopt;
  auto json = json::parse_value(*decoded);
  if (!json || !json->is_object()) return std::nullopt;
  auto u = json->find("u");
  if (u == json->end() || !u->is_string()) return std::nullopt;
  const auto& text = u->get_ref<const std::string&>();
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) return std::nullopt;
  // Only an address on the segment's own host is followed.
  auto upstream_host = url_host(text);
  if (!upstream_host || upstream_host != url_host(segment_url)) return std::nullopt;
  return text;
}

bool starts_with_mp4_box(std::span<const std::uint8_t> data) {
  if (data.size() < 8) return false;
  const std::string_view box(reinterpret_cast<const char*>(data.data()) + 4, 4);
  return std::ranges::any_of(
      std::initializer_list<std::string_view>{"ftyp", "styp", "moof", "sidx", "emsg", "moov", "mdat", "free"},
      [&](std::string_view known) { return box == known; });
}

Bytes strip_leading_junk(Bytes data) {
  if (data.empty() || data[0] == 0x47 || starts_with_mp4_box(data)) return data;
  const std::size_t limit = std::min<std::size_t>(data.size(), 65536);
  for (std::size_t i = 0; i < limit; ++i) {
    if (data[i] == 0x47 && i + 376 < data.size() && data[i + 188] == 0x47 && data[i + 376] == 0x47) {
      data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(i));
      return data;
    }
  }
  return data;
}

Result<Bytes> decrypt_aes128_cbc(const Bytes& data, const Bytes& key, const Bytes& iv, std::uint64_t sequence,
                                 std::uint64_t index) {
  auto mode = cbc_mode(key, iv, sequence);
  if (!mode) return fail(std::move(mode).error());
  auto clear = crypto::decrypt(data, *mode);
  if (!clear) return fail(fmt::format("decrypt segment {}: {}", index, clear.error().text()));
  return std::move(*clear);
}

Result<Bytes> slice_byte_range(Bytes body, const ByteRange& range) {
  // Compared without forming offset + length, which a playlist can make
  // wrap around.
  if (range.offset > body.size() || range.length > body.size() - range.offset) {
    return fail(Failure(FailureKind::BadAnswer, fmt::format("byte range {}@{} lies outside the {}-byte body",
                                                            range.length, range.offset, body.size())));
  }
  const auto first = body.begin() + static_cast<std::ptrdiff_t>(range.offset);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(range.length));
}

std::uint64_t fetched_segment_count(const MediaPlaylist& playlist) {
  return static_cast<std::uint64_t>(std::ranges::count(playlist.segments, false, &Segment::gap));
}

std::uint64_t segments_on_disk(const SegmentJob& job) {
  std::uint64_t present = std::min(fetched_segment_count(*job.playlist), count_segment_files(job.folder));
  if (job.audio) {
    present += std::min(fetched_segment_count(*job.audio->playlist), count_segment_files(job.audio->folder));
  }
  return present;
}

Result<std::vector<fs::path>> download_segments(const SegmentJob& job) {
  auto files = download_stream_segments(job);
  if (!files) return fail(std::move(files).error());
  return std::move(files->video);
}

Result<StreamFiles> download_stream_segments(const SegmentJob& job) {
  MonotonicClock& clock = job.clock != nullptr ? *job.clock : system_monotonic_clock();
  for (const fs::path* folder : {&job.folder, job.audio ? &job.audio->folder : nullptr}) {
    std::error_code ec;
    if (folder) fs::create_directories(*folder, ec);
    if (ec)
      return fail(disk_failure(fmt::format("create output dir: {}", os_error_text(ec.value())), ec.value(), *folder));
  }

  Run run(job, clock);
  for (const Item& item : run.items) {
    const Segment& segment = *item.segment;
    if (segment.encryption && segment.encryption->method != "AES-128") {
      // SAMPLE-AES and DRM systems: the file would not play.
      debug_log(fmt::format("[m3u8] CONTENT PROTECTED: encryption method \"{}\"", segment.encryption->method));
      return fail(run.give_up(Failure(FailureKind::Protected, "content protected")));
    }
  }

  const std::uint64_t present = segments_on_disk(job);
  debug_log(fmt::format("[m3u8] download_segments: {} total, {} already on disk (will skip), cancel={}", run.total,
                        present, run.cancelled()));
  run.done.store(std::min(run.total, present));
  run.report_progress();

  const std::uint64_t threshold = dead_link_threshold(run.total);
  Successes successes;
  std::vector<SegmentFailure> failures;
  std::uint64_t protected_failures = 0;
  {
    unsigned count = static_cast<unsigned>(std::min<std::uint64_t>(std::max(job.concurrency, 1u), run.total));
    Workers workers(run, count);
    for (std::size_t i = 0; i < run.total; ++i) {
      TaskResult outcome = workers.take(i);
      Result<fs::path>& result = outcome.result;
      if (outcome.crashed) return fail(run.give_up("join: " + result.error()));
      if (result) {
        successes.emplace_back(i, std::move(*result));
        continue;
      }
      const Item& item = run.items[i];
      debug_log(fmt::format("[m3u8] {}segment {} failed: {}", item.audio ? "audio " : "", item.segment->index,
                            result.error().text));
      if (ends_the_download(result.error())) return fail(run.give_up(std::move(result).error()));
      if (is_protected_http_error(result.error()) && ++protected_failures >= threshold) {
        if (!successes.empty()) {
          debug_log(fmt::format("[m3u8] LINK EXPIRED: {} segs ok then {} protected failures", successes.size(),
                                protected_failures));
          return fail(run.give_up(Failure(FailureKind::LinkExpired, "link expired")));
        }
        debug_log("[m3u8] CONTENT PROTECTED: failures from the start");
        return fail(run.give_up(Failure(FailureKind::Protected, "content protected")));
      }
      failures.push_back({i, result.error()});
    }
  }

  debug_log(
      fmt::format("[m3u8] segments done: {} ok / {} total, {} failures", successes.size(), run.total, failures.size()));
  if (!failures.empty()) {
    if (run.cancelled()) return fail(failures.front().failure);
    return sweep(run, successes, failures);
  }
  return sorted_files(run, successes);
}

}  // namespace mivo::m3u8
