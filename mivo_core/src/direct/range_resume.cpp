// The part file of a direct-file transfer, its byte range, the validator
// and owner kept beside it, and the one loop that fills it.
#include "mivo/range_resume.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/blake3.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/files.hpp"
#include "mivo/platform.hpp"
#include "mivo/text.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

// "bytes START-END/TOTAL": START.
std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const std::size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return header_u64(v.substr(0, dash));
}

fs::path sidecar_of(const fs::path& file, std::string_view suffix) {
  fs::path sidecar = file;
  sidecar += std::string(suffix);
  return sidecar;
}

// A small text kept with a part file: in its extended attribute, or in a
// sidecar file where the file system has none.
std::optional<std::string> read_mark(const fs::path& file, std::string_view attribute, const fs::path& sidecar) {
  auto value = get_xattr(file, attribute);
  // The attribute wins over the sidecar. A missing text and an empty one both count as no mark, so
  // callers have one case to handle.
  if (!value || value->empty()) value = read_file(sidecar);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A reader sees the old mark or the new one, never a mix: the attribute is
// set in one call, the sidecar replaced whole.
void write_mark(const fs::path& file, std::string_view attribute, const fs::path& sidecar, std::string_view value) {
  std::error_code ec;
  if (set_xattr(file, attribute, value)) {
    // Once the attribute holds the value, a sidecar left from before is stale. It must go, or
    // read_mark would fall back to it if the attribute were ever lost.
    fs::remove(sidecar, ec);
    return;
  }
  (void)replace_file_atomically(sidecar.parent_path(), sidecar.filename().native(), value, 0666);
}

// Both places are cleared, since read_mark turns to the sidecar when the attribute is gone and
// would bring an old mark back to life.
void clear_mark(const fs::path& file, std::string_view attribute, const fs::path& sidecar) {
  (void)remove_xattr(file, attribute);
  std::error_code ec;
  fs::remove(sidecar, ec);
}

fs::path fragment_record_sidecar(const fs::path& file) { return sidecar_of(file, ".mivo-fragments"); }

// The 32 bytes of a BLAKE3 digest make 64 digits; upper-case digits are refused.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The file's first bytes, up to `most`; none when it cannot be read.
std::optional<std::string> read_prefix(const fs::path& file, std::uint64_t most) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes(most, '\0');
  // One read may bring fewer bytes than asked, so the loop goes on until the buffer is full or the
  // file ends. For a shorter file the string is then cut to what was read, so no padding zeros
  // reach the hash.
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Marks the file as `mark`'s, vouching for its first bytes as they are now,
// and answers how many it vouches for; an empty mark keeps nothing.
std::uint64_t write_part_owner(const fs::path& file, std::string_view mark) {
  if (mark.empty()) return 0;
  // The file is opened a second time by its path, because the descriptor a PartFile holds is
  // write-only. A file that cannot be read is marked with zero bytes vouched for.
  const std::string prefix = read_prefix(file, kOwnerPrefixBytes).value_or("");
  const PartOwnerRecord record{std::string(mark), prefix.size(), blake3_hex(prefix)};
  write_mark(file, kPartOwnerAttribute, part_owner_sidecar(file), part_owner_text(record));
  return record.prefix;
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

bool is_raised(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_acquire); }

}  // namespace

TransferLimits file_transfer_limits(std::chrono::seconds stall_window) {
  return {.low_speed_time = stall_window, .low_speed_bytes = 1024, .total_timeout = std::chrono::milliseconds(0)};
}

// If-Range needs a strong validator, so a weak ETag is passed over and Last-Modified is tried
// next. A value must also be a valid header value, since fetch_ranges sends it back to the server
// as it stands.
std::optional<std::string> response_validator(const ResponseHead& head) {
  const auto usable = [](std::optional<std::string_view> v) { return v && !v->empty() && is_valid_header_value(*v); };
  if (auto etag = head.header("ETag"); usable(etag) && !etag->starts_with("W/")) return std::string(*etag);
  if (auto modified = head.header("Last-Modified"); usable(modified)) return std::string(*modified);
  return std::nullopt;
}

std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::size_t slash = value->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return header_u64(value->substr(slash + 1));
}

std::optional<std::uint64_t> content_range_length(std::optional<std::string_view> value) {
  const auto start = content_range_start(value);
  if (!start) return std::nullopt;
  std::string_view v = *value;
  // A start was found, so the value has its dash and this cannot run past the end.
  v.remove_prefix(v.find('-') + 1);
  const auto end = header_u64(v.substr(0, v.find('/')));
  // With a start of 0, an end at the largest 64-bit number would make the sum below wrap to 0. In
  // the plain case, "bytes 100-199/1000" gives 199 - 100 + 1 = 100 bytes.
  if (!end || *end < *start || *end == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return *end - *start + 1;
}

// How many body bytes an answer may bring: the span a 206 names, else its Content-Length, else the
// caller's fallback. A 206 whose Content-Range cannot be read falls through to the length too.
std::uint64_t body_ceiling(const ResponseHead& head, std::uint64_t fallback) {
  if (head.status == 206) {
    if (auto span = content_range_length(head.header("Content-Range"))) return *span;
  }
  return header_u64(head.header("Content-Length")).value_or(fallback);
}

Failure body_too_large(std::uint64_t ceiling, std::string_view item) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Whole mebibytes are shown as such: 4194304 becomes "4 MiB", while 1500000 stays "1500000
  // bytes".
  const std::string amount =
      ceiling >= kMiB && ceiling % kMiB == 0 ? fmt::format("{} MiB", ceiling / kMiB) : fmt::format("{} bytes", ceiling);
  return Failure(FailureKind::TooLarge, fmt::format("the server sent more than {} for {}", amount, item));
}

Failure part_file_failure(std::string_view context, std::error_code error, const fs::path& path) {
  // Codes of these two categories are errno numbers. The value of another category would be
  // misread as one, so 0 is passed on and the message alone tells the cause.
  const bool os = error.category() == std::system_category() || error.category() == std::generic_category();
  const std::string cause = error.category() == std::system_category() ? os_error_text(error.value()) : error.message();
  return disk_failure(fmt::format("{}: {}", context, cause), os ? error.value() : 0, path);
}

fs::path resume_validator_sidecar(const fs::path& file) { return sidecar_of(file, ".mivo-validator"); }

std::optional<std::string> read_resume_validator(const fs::path& file) {
  auto value = read_mark(file, kResumeValidatorAttribute, resume_validator_sidecar(file));
  // One that cannot be sent as If-Range (kept by an earlier version) counts
  // as none, so the resume goes on as for a server without validators.
  if (!value || !is_valid_header_value(*value)) return std::nullopt;
  return value;
}

void write_resume_validator(const fs::path& file, std::string_view validator) {
  write_mark(file, kResumeValidatorAttribute, resume_validator_sidecar(file), validator);
}

void clear_resume_validator(const fs::path& file) {
  clear_mark(file, kResumeValidatorAttribute, resume_validator_sidecar(file));
}

fs::path part_owner_sidecar(const fs::path& file) { return sidecar_of(file, ".mivo-owner"); }

std::string part_owner_mark(std::string_view task_id, std::string_view url) {
  // A transfer without a task has no owner: the mark is empty, and write_part_owner stores nothing
  // for it.
  if (task_id.empty()) return {};
  // Fixed in length whatever the URL: an attribute's room is small.
  Blake3 hash;
  hash.update(task_id);
  // The line break keeps the two inputs apart. Without it, task "a" with URL "bc" and task "ab"
  // with URL "c" would hash to the same mark.
  hash.update(std::string_view("\n", 1));
  hash.update(url);
  return hash.finalize_hex();
}

// The single spaces are what parse_part_owner splits at. Marks from part_owner_mark and the prefix
// hash are hex digits, so neither can hold a space of its own.
std::string part_owner_text(const PartOwnerRecord& record) {
  return fmt::format("{} {} {}", record.owner, record.prefix, record.prefix_hash);
}

std::optional<PartOwnerRecord> parse_part_owner(std::string_view text) {
  const std::vector<std::string_view> fields = split(text, ' ');
  if (fields.size() != 3) return std::nullopt;
  const auto prefix = header_u64(fields[1]);
  // A record that claims more than kOwnerPrefixBytes could not be checked, as read_part_owner
  // reads no further than that.
  if (!is_hex_digest(fields[0]) || !prefix || *prefix > kOwnerPrefixBytes || !is_hex_digest(fields[2])) {
    return std::nullopt;
  }
  return PartOwnerRecord{std::string(fields[0]), *prefix, std::string(fields[2])};
}

std::optional<std::string> read_part_owner(const fs::path& file) {
  auto text = read_mark(file, kPartOwnerAttribute, part_owner_sidecar(file));
  if (!text) return std::nullopt;
  auto record = parse_part_owner(*text);
  if (!record) return std::nullopt;
  // The bytes the mark was written for are the file's start, and there are
  // no others there that it has not seen.
  const auto prefix = read_prefix(file, kOwnerPrefixBytes);
  // While the file is shorter than kOwnerPrefixBytes, bytes added or cut without a new record
  // change the prefix length, and the owner no longer counts. Past that size, growth leaves the
  // prefix and its hash as they were.
  if (!prefix || prefix->size() != record->prefix || blake3_hex(*prefix) != record->prefix_hash) return std::nullopt;
  return std::move(record->owner);
}

void clear_part_owner(const fs::path& file) { clear_mark(file, kPartOwnerAttribute, part_owner_sidecar(file)); }

std::string fragment_record_text(const FragmentRecord& record) {
  return fmt::format("{} {} {}", record.fragment_count, record.whole, record.bytes);
}

std::optional<FragmentRecord> parse_fragment_record(std::string_view text) {
  const std::vector<std::string_view> fields = split(text, ' ');
  if (fields.size() != 3) return std::nullopt;
  const auto count = header_u64(fields[0]);
  const auto whole = header_u64(fields[1]);
  const auto bytes = header_u64(fields[2]);
  // "10 4 52000" is read as a count of 10, 4 whole and 52000 bytes. With 11 in the second field
  // the record would contradict itself and is refused.
  if (!count || !whole || !bytes || *whole > *count) return std::nullopt;
  return FragmentRecord{*count, *whole, *bytes};
}

std::optional<FragmentRecord> read_fragment_record(const fs::path& file) {
  auto text = read_mark(file, kFragmentRecordAttribute, fragment_record_sidecar(file));
  if (!text) return std::nullopt;
  return parse_fragment_record(*text);
}

void write_fragment_record(const fs::path& file, const FragmentRecord& record) {
  write_mark(file, kFragmentRecordAttribute, fragment_record_sidecar(file), fragment_record_text(record));
}

void clear_fragment_record(const fs::path& file) {
  clear_mark(file, kFragmentRecordAttribute, fragment_record_sidecar(file));
}

// Starts on a file, going on from its bytes with `keep` and emptying it without. The owner is
// forgotten here, so mark_owner has to come after open; the old vouched_ does no harm, as vouch
// looks at owner_ first.
std::error_code PartFile::open(const fs::path& path, bool keep) {
  fd_ = UniqueFd();  // an earlier file is closed first, so errno below is the open's
  path_ = path;
  size_ = 0;
  validator_.reset();
  owner_.clear();
  // With O_APPEND every write lands after the kept bytes, with no seek needed.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (keep ? O_APPEND : O_TRUNC);
  fd_ = UniqueFd(::open(path.c_str(), flags, 0666));
  if (!fd_) return last_os_error();
  if (keep) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    // A validator describes bytes, so one left beside an empty file is not taken up.
    if (size_ > 0) validator_ = read_resume_validator(path);
  } else {
    // The bytes it described have just been truncated. Left in place, it would be taken for the
    // version of whatever is written next.
    clear_resume_validator(path);
  }
  return {};
}

void PartFile::mark_owner(std::string mark) {
  owner_ = std::move(mark);
  vouched_ = write_part_owner(path_, owner_);
}

// Keeps the owner record in step with the file's start. While the file is shorter than
// kOwnerPrefixBytes each change of size rewrites the record; after that the smaller of the two
// stays at the limit, and further writes cost one comparison.
void PartFile::vouch() {
  if (owner_.empty() || std::min(size_, kOwnerPrefixBytes) == vouched_) return;
  vouched_ = write_part_owner(path_, owner_);
}

// Sorts an answer by what its body would be to the kept bytes, and changes nothing. It compares
// with size_, so it must run before a restart or a write moves that away from the start the
// request asked for.
RangeAnswer PartFile::judge(const ResponseHead& head, bool range_sent) const {
  const auto range = head.header("Content-Range");
  const auto total = content_range_total(range);
  if (head.status == 416) return {RangeVerdict::NotSatisfiable, total};
  if (head.status < 200 || head.status > 299) return {RangeVerdict::Refused, std::nullopt};
  // Without a Range in the request even a 206 is taken as the whole file, and its total then comes
  // from Content-Range, if there is one.
  if (head.status != 206 || !range_sent) {
    // A whole answer is as long as its own Content-Length says.
    if (!total && head.status != 206) return {RangeVerdict::Whole, header_u64(head.header("Content-Length"))};
    return {RangeVerdict::Whole, total};
  }
  // A 206 without a readable start also ends here, since an empty optional differs from any size.
  // With 500 bytes kept, "bytes 400-999/1000" is Elsewhere too: appending it would repeat 100
  // bytes.
  if (content_range_start(range) != size_) return {RangeVerdict::Elsewhere, total};
  // Only bytes of the version the kept ones came from are appended; a
  // server that ignores If-Range still names its version.
  const auto answered = response_validator(head);
  // Versions can be told apart when both sides name one. If either is missing, the bytes count as
  // the same version.
  const bool same = !validator_ || !answered || *answered == *validator_;
  return {size_ == 0 || same ? RangeVerdict::Append : RangeVerdict::Changed, total};
}

// Settles the validator for the bytes about to be written. It has to run after a restart, which
// brings size_ to 0, and before the first write, which makes the file count as having kept bytes.
void PartFile::begin(const ResponseHead& head) {
  auto answered = response_validator(head);
  // Kept bytes keep the validator they came with.
  if (size_ > 0 && (validator_ || !answered)) return;
  if (answered) {
    write_resume_validator(path_, *answered);
  } else {
    // The file is empty and the answer names no version, so a mark from earlier bytes must not
    // stay on the disk.
    clear_resume_validator(path_);
  }
  validator_ = std::move(answered);
}

// Writes all of `data` or reports an error. size_ grows with each partial write, so after a
// failure it still counts the bytes that went in and a resume can start from there.
std::error_code PartFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // A write that takes nothing would leave `data` as it is and the loop without an end, so it
    // counts as an I/O error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  vouch();
  return {};
}

std::error_code PartFile::restart() {
  if (::ftruncate(fd_.get(), 0) != 0) return last_os_error();
  // With size 0 and no validator, the next begin() stores the version of the new answer instead of
  // keeping the old one.
  size_ = 0;
  validator_.reset();
  clear_resume_validator(path_);
  vouch();
  return {};
}

// Shortens and does not extend: a size at or past the present one changes nothing. A cut to 0 goes
// through restart and drops the validator; any other cut keeps it, as the bytes left are still of
// that version.
std::error_code PartFile::cut_to(std::uint64_t size) {
  if (size >= size_) return {};
  if (size == 0) return restart();
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return last_os_error();
  size_ = size;
  vouch();
  return {};
}

// Closes the file and checks that its path still leads to it. If the file was deleted or replaced
// during the transfer, the bytes went to one that no longer has this name, and that is an error. A
// second call finds no descriptor and succeeds.
std::error_code PartFile::finish() {
  if (!fd_) return {};
  struct stat open_file {};
  struct stat at_path {};
  std::error_code ec;
  if (::fstat(fd_.get(), &open_file) != 0) {
    ec = last_os_error();
  } else if (::stat(path_.c_str(), &at_path) != 0) {
    ec = last_os_error();
  } else if (open_file.st_dev != at_path.st_dev || open_file.st_ino != at_path.st_ino) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  // release() hands the descriptor over, so UniqueFd does not close it again. A close error is
  // reported unless an earlier one is already known.
  if (::close(fd_.release()) != 0 && !ec) ec = last_os_error();
  return ec;
}

// The marks are found by path_, so this has to run while the file still has that name.
void PartFile::complete() {
  clear_resume_validator(path_);
  clear_part_owner(path_);
}

// A missing file and an empty one both give 0.
std::uint64_t size_on_disk(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A bare name such as "clip.part" has an empty parent path, which stands for the current folder.
fs::path folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

bool pause_unless_cancelled(std::chrono::milliseconds pause, const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + pause;
  while (!is_raised(cancel)) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    // Sleeping at most 20 ms at a time lets a raised flag end even a long pause soon.
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
  }
  return false;
}

Status append_within(PartFile& file, DiskRoom& room, const AnswerBound& bound, std::string_view chunk,
                     std::string_view context, std::error_code* disk_error) {
  // Checked before anything is written, so a chunk that would pass the ceiling is refused whole.
  // With a start of 1000, a size of 1800 and a ceiling of 1000, a chunk of 300 makes 800 + 300 =
  // 1100 and fails.
  if (file.size() - bound.start + chunk.size() > bound.ceiling) return fail(bound.past_ceiling);
  if (Status room_left = room.take(chunk.size()); !room_left) return room_left;
  if (auto ec = file.write(chunk)) {
    if (disk_error != nullptr) *disk_error = ec;
    return fail(part_file_failure(context, ec, file.path()));
  }
  return {};
}

// Fills the file from its present size: the outer loop walks the ranges, the inner one the
// attempts at one range. f.decide turns each answer into a step. Without a span there is one
// open-ended range and the outer loop runs once.
Status fetch_ranges(RangeFetch& f) {
  DiskRoom room(folder_of(f.file.path()));
  const std::atomic<bool>* cancel = f.request.cancel;
  const std::uint32_t attempts = std::max<std::uint32_t>(f.attempts, 1);
  // Lives outside both loops: once a step drops the range, no later request sends one.
  bool with_range = true;
  for (;;) {                        // one range after the other
    std::uint64_t range_bytes = 0;  // what this range brought, over all its attempts
    bool whole = false;             // the last answer taken held the file from its first byte
    for (std::uint32_t k = 0;; ++k) {
      if (is_raised(cancel)) return fail(Failure::cancelled());
      // A connection cut in the middle of a range goes on from the bytes
      // already written, within the range's attempts.
      const std::uint64_t start = f.file.size();
      // Also keeps *f.total - 1 below from wrapping, as a total of 0 returns here.
      if (f.span && f.total && start >= *f.total) return {};
      std::optional<std::uint64_t> last;
      // The end of a byte range is inclusive. With a span of 499 and a total of 1000, a start of 0
      // asks for 0-499, and a start of 600 for 600-999 instead of 600-1099.
      if (f.span) last = f.total ? std::min(*f.total - 1, start + *f.span) : start + *f.span;
      // A fresh file fetched without a span needs no Range and goes out as a plain request.
      const bool range_sent = with_range && (start > 0 || last);
      const std::string range = last ? fmt::format("bytes={}-{}", start, *last) : fmt::format("bytes={}-", start);
      // The Range, and If-Range for kept bytes of a known version, go
      // before the caller's headers.
      TransferRequest get = f.request;
      get.headers.clear();
      if (range_sent) get.headers.emplace_back("Range", range);
      if (range_sent && start > 0 && f.file.validator()) get.headers.emplace_back("If-Range", *f.file.validator());
      get.headers.insert(get.headers.end(), f.request.headers.begin(), f.request.headers.end());

      std::optional<RangeStep> step;
      std::optional<Failure> stop;  // ends the transfer at once
      bool stopped_by_caller = false;
      AnswerBound bound;
      auto restart = [&] {
        if (auto ec = f.file.restart()) {
          f.disk_error = ec;
          stop = part_file_failure(f.restart_context, ec, f.file.path());
          return false;
        }
        range_bytes = 0;
        return true;
      };
      auto result = f.client.perform(
          get,
          [&](const ResponseHead& head) {
            // The verdict is fixed against the size the request was built from, before the step
            // may empty the file.
            const RangeAsk ask{start, range, range_sent, head, f.file.judge(head, range_sent)};
            step = f.decide(ask);
            if (step->then != RangeStep::Then::Take || (step->restart && !restart())) return false;
            f.file.begin(head);
            // Taken after a possible restart, so the ceiling counts from 0 for a file begun anew
            // and from the kept size otherwise.
            bound = {f.file.size(), step->ceiling, step->failure};
            whole = ask.answer.verdict == RangeVerdict::Whole;
            return true;
          },
          [&](std::string_view chunk) {
            if (is_raised(cancel)) return false;
            if (Status appended = append_within(f.file, room, bound, chunk, "write", &f.disk_error); !appended) {
              stop = appended.error();
              return false;
            }
            range_bytes += chunk.size();
            stopped_by_caller = f.on_written && !f.on_written(chunk.size());
            return !stopped_by_caller;
          });
      // Cancelling is looked at first, so a transfer stopped by the user is reported as cancelled
      // even if a disk error came at the same time.
      if (stopped_by_caller || is_raised(cancel) || (!result && result.error().cancelled)) {
        return fail(Failure::cancelled());
      }
      if (stop) {
        // An answer that ran past its bound is dropped whole: nothing it
        // sent is known to be the file's.
        if (stop->is(FailureKind::TooLarge)) (void)f.file.cut_to(bound.start);
        return fail(std::move(*stop));
      }
      std::optional<Failure> failure;  // retried while attempts remain
      // No step means that no answer head arrived; it passes as Take, and the check of `result`
      // below supplies the failure.
      switch (step ? step->then : RangeStep::Then::Take) {
        case RangeStep::Then::Finished:
          return {};
        case RangeStep::Then::Fail:
          return fail(std::move(step->failure));
        case RangeStep::Then::AskAgain:
          // Asks again at once, without the pause below. The attempt counter still goes up, so a
          // later failure finds fewer retries left.
          if (step->restart && !restart()) return fail(std::move(*stop));
          with_range = with_range && !step->drop_range;
          continue;
        case RangeStep::Then::Retry:
          failure = std::move(step->failure);
          break;
        case RangeStep::Then::Take:
          break;
      }
      if (!result) {  // no answer, or a taken one whose body was cut
        Failure cause = result.error().failure();
        failure = f.request_failed ? f.request_failed(std::move(cause), range, step.has_value()) : std::move(cause);
      }
      if (!failure) break;
      // With 3 attempts, failures at k = 0 and 1 are followed by pauses of one and two times
      // retry_pause, and the one at k = 2 is returned. What the pause answers can be ignored, as
      // the loop looks at the cancel flag first.
      if (k + 1 >= attempts) return fail(std::move(*failure));
      (void)pause_unless_cancelled(f.retry_pause * (k + 1), cancel);
    }
    // A whole answer leaves no range to ask for. A range that brought nothing over all its
    // attempts ends the loop too, or the same request would be sent forever.
    if (!f.span || whole || range_bytes == 0) return {};
  }
}

}  // namespace mivo
