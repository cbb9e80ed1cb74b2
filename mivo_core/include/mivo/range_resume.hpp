// The one loop of the two direct-file transfers (the direct downloader and
// the yt-dlp stream transfer): a part file whose bytes on disk a byte range
// continues, the Range and If-Range that ask for the rest, the verdict on
// each answer (append to the kept bytes, or start the file over), every
// write bounded by the answer and the disk's reserve, and retries after a
// cancellable pause; with the validator of the response the file came from
// kept beside it so that a later run, after a pause, a failure or a
// restart, resumes only the same version of the remote file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "mivo/disk_room.hpp"
#include "mivo/failure.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/unique_fd.hpp"

namespace mivo {

// The bounds of a file transfer: the connect time-out and the stall rule
// (under 1 KiB/s for `stall_window` fails), never a bound on the whole
// request, so a slow line that still moves bytes is never cut.
TransferLimits file_transfer_limits(std::chrono::seconds stall_window = std::chrono::seconds(30));

// A response's validator for If-Range: a strong ETag, else Last-Modified;
// none when it could not be sent back as a header value.
std::optional<std::string> response_validator(const ResponseHead& head);

// "bytes START-END/TOTAL": TOTAL (none for "*" or no number).
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value);
// "bytes START-END/TOTAL": the END - START + 1 bytes it says the body holds.
std::optional<std::uint64_t> content_range_length(std::optional<std::string_view> value);

// The most the body of one answer may bring: the length it announces (its
// Content-Range's span, else its Content-Length), else `fallback`, the
// ceiling of what it is (mivo/body_limits.hpp).
std::uint64_t body_ceiling(const ResponseHead& head, std::uint64_t fallback);
// TooLarge: "the server sent more than {ceiling} for {item}", the ceiling
// in MiB where it is a whole number of them, else in bytes.
Failure body_too_large(std::uint64_t ceiling, std::string_view item);

// "{context}: {system text}" of an error on the user's disk, its kind from
// the error (disk_failure), naming `path`.
Failure part_file_failure(std::string_view context, std::error_code error, const std::filesystem::path& path);

// A partial file keeps the validator (strong ETag, else Last-Modified) of
// the response it came from, in this extended attribute, or in the sidecar
// file "{file}.mivo-validator" where the file system has none. It is
// removed when the download completes.
inline constexpr std::string_view kResumeValidatorAttribute = "app.corvalent.mivo.validator";

// The validator kept with a partial file, if any.
std::optional<std::string> read_resume_validator(const std::filesystem::path& file);
// Keeps `validator` with the file, replacing an earlier one.
void write_resume_validator(const std::filesystem::path& file, std::string_view validator);
// Forgets the file's validator (attribute and sidecar).
void clear_resume_validator(const std::filesystem::path& file);
// The sidecar file of `file`.
std::filesystem::path resume_validator_sidecar(const std::filesystem::path& file);

// A part file also names the download it belongs to (a task and its URL),
// in this extended attribute or the sidecar "{file}.mivo-owner", so that
// the same download continues it without asking while anyone else's file
// at that path is still asked about. Forgotten when the download completes.
//
// A sidecar is tied to nothing but a name: the mark also holds a hash of
// the file's first bytes (up to kOwnerPrefixBytes) as the download wrote
// them, so that a file someone else saved at the path, new or rewritten in
// place, is never taken for the download's own part.
inline constexpr std::string_view kPartOwnerAttribute = "app.corvalent.mivo.owner";
inline constexpr std::uint64_t kOwnerPrefixBytes = 64 * 1024;

// The owner mark of the download of `url` by the task `task_id`; empty for
// a download of no task.
std::string part_owner_mark(std::string_view task_id, std::string_view url);

// What is kept with a part file: whose it is and the first bytes of the
// file it vouches for.
struct PartOwnerRecord {
  std::string owner;         // part_owner_mark: 64 lower-case hex digits
  std::uint64_t prefix = 0;  // the bytes at the file's start it vouches for
  std::string prefix_hash;   // their BLAKE3, 64 lower-case hex digits
  bool operator==(const PartOwnerRecord&) const = default;
};

// "{owner} {prefix} {prefix_hash}", and back; none for any other text or a
// prefix longer than kOwnerPrefixBytes.
std::string part_owner_text(const PartOwnerRecord& record);
std::optional<PartOwnerRecord> parse_part_owner(std::string_view text);

// The owner of a part file, when its mark vouches for the file at the path:
// the mark covers the file's first min(size, kOwnerPrefixBytes) bytes and
// their hash is the one it holds. None for no mark, an unreadable one, or
// one that was written for another file.
std::optional<std::string> read_part_owner(const std::filesystem::path& file);
// Forgets the file's owner (attribute and sidecar).
void clear_part_owner(const std::filesystem::path& file);
// The owner's sidecar file of `file`.
std::filesystem::path part_owner_sidecar(const std::filesystem::path& file);

// A part file of DASH fragments also keeps how far it got, in this
// extended attribute or the sidecar "{file}.mivo-fragments": the fragment
// count of its stream and the whole fragments at its start with their
// bytes, so that a later run goes on after the last whole fragment (none,
// when every fragment is whole).
inline constexpr std::string_view kFragmentRecordAttribute = "app.corvalent.mivo.fragments";

struct FragmentRecord {
  std::uint64_t fragment_count = 0;  // the fragments of the stream
  std::uint64_t whole = 0;           // whole fragments at the file's start
  std::uint64_t bytes = 0;           // their bytes
  bool operator==(const FragmentRecord&) const = default;
};

// "{fragment_count} {whole} {bytes}", and back; none for any other text or
// for more whole fragments than the stream has.
std::string fragment_record_text(const FragmentRecord& record);
std::optional<FragmentRecord> parse_fragment_record(std::string_view text);
// The record kept with a part file, if any.
std::optional<FragmentRecord> read_fragment_record(const std::filesystem::path& file);
// Keeps `record` with the file, replacing an earlier one whole.
void write_fragment_record(const std::filesystem::path& file, const FragmentRecord& record);
// Forgets the file's record (attribute and sidecar).
void clear_fragment_record(const std::filesystem::path& file);

// What an answer to a request made from the part file's size means.
enum class RangeVerdict {
  Append,          // a 206 that continues the kept bytes, of the same version
  Whole,           // a 2xx that holds the file from its first byte
  Elsewhere,       // a 206 that starts at another byte
  Changed,         // a 206 of another version of the file (another validator)
  NotSatisfiable,  // 416
  Refused,         // any other status
};

struct RangeAnswer {
  RangeVerdict verdict = RangeVerdict::Refused;
  // The whole file's size as this answer gives it: the Content-Range total,
  // else the Content-Length of a whole answer; none when it does not say.
  std::optional<std::uint64_t> total;
};

// One part file, open for appending. Not copyable; closed by its owner or
// the destructor.
class PartFile {
 public:
  // Opens `path` (mode 0o666 when created): keeping its bytes and their
  // validator, or emptied with the validator forgotten.
  std::error_code open(const std::filesystem::path& path, bool keep);
  const std::filesystem::path& path() const { return path_; }
  // The bytes on disk.
  std::uint64_t size() const { return size_; }
  // The validator the kept bytes came with.
  const std::optional<std::string>& validator() const { return validator_; }

  // Marks the file as `mark`'s at once, and again
  // whenever its first kOwnerPrefixBytes change (bytes arrive below them,
  // or the file is cut back), so that the mark vouches for the file as it
  // stands after every change; an empty mark keeps nothing.
  void mark_owner(std::string mark);

  // The verdict on an answer to a request from size(); `range_sent` says
  // whether it carried a Range.
  RangeAnswer judge(const ResponseHead& head, bool range_sent) const;

  // The answer's body is about to be written: from byte 0 the file takes
  // the answer's validator (or forgets the kept one); a continuing answer
  // gives its validator to kept bytes that had none.
  void begin(const ResponseHead& head);

  // Appends all of `bytes`.
  std::error_code write(std::string_view bytes);
  // Back to an empty file, its validator forgotten.
  std::error_code restart();
  // Back to its first `size` bytes (the bytes of an answer that is dropped).
  std::error_code cut_to(std::uint64_t size);
  // Closes the file; an error when it is no longer at its path (its folder
  // was removed or the file replaced while it was written), so that bytes
  // written to a file nobody can reach never count as a download.
  std::error_code finish();
  // The file is complete: its validator and owner are forgotten.
  void complete();

 private:
  void vouch();

  UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::optional<std::string> validator_;
  std::string owner_;
  std::uint64_t vouched_ = 0;  // the bytes at the file's start the owner mark vouches for
};

// The bytes of the file at `path`; 0 when there is none.
std::uint64_t size_on_disk(const std::filesystem::path& path);

// The folder a file is written in, whose disk keeps its reserve.
std::filesystem::path folder_of(const std::filesystem::path& file);

// Waits `pause`, looking at `cancel` (may be null) in between; false when
// it was raised.
bool pause_unless_cancelled(std::chrono::milliseconds pause, const std::atomic<bool>* cancel);

// What one answer may add to a part file: its bytes from `start` on, at
// most `ceiling` of them; past it, `past_ceiling` (TooLarge).
struct AnswerBound {
  std::uint64_t start = 0;
  std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();
  Failure past_ceiling;
};

// Appends a chunk of an answer within its bound and the disk's reserve
// (DiskFull); a failed write is the disk's failure under `context`, its
// error kept in `disk_error` when given.
Status append_within(PartFile& file, DiskRoom& room, const AnswerBound& bound, std::string_view chunk,
                     std::string_view context, std::error_code* disk_error = nullptr);

// One request of a range loop, and the head of its answer.
struct RangeAsk {
  std::uint64_t start = 0;  // the part file's size when it was asked
  std::string range;        // "bytes={start}-{last}" or "bytes={start}-"
  bool range_sent = false;  // whether the Range went with it
  const ResponseHead& head;
  RangeAnswer answer;  // PartFile::judge's verdict
};

// What a loop's rules make of an answer.
struct RangeStep {
  enum class Then {
    Take,      // its body continues the file, within `ceiling`
    AskAgain,  // a new request, from the file's size
    Finished,  // the file is complete without its body
    Retry,     // `failure`, retried while the range's attempts last
    Fail,      // `failure` ends the transfer
  };
  Then then = Then::Take;
  Failure failure;          // Take: the failure past the ceiling; Retry, Fail: the failure
  bool restart = false;     // Take, AskAgain: the file starts over first
  bool drop_range = false;  // AskAgain: no later request carries a Range
  std::uint64_t ceiling = 0;

  static RangeStep take(std::uint64_t ceiling, Failure past_ceiling, bool restart = false) {
    return {Then::Take, std::move(past_ceiling), restart, false, ceiling};
  }
  static RangeStep start_over() { return {Then::AskAgain, {}, true, false, 0}; }
  static RangeStep without_range() { return {Then::AskAgain, {}, false, true, 0}; }
  static RangeStep finished() { return {Then::Finished, {}, false, false, 0}; }
  static RangeStep retry(Failure failure) { return {Then::Retry, std::move(failure), false, false, 0}; }
  static RangeStep stop(Failure failure) { return {Then::Fail, std::move(failure), false, false, 0}; }
};

// A remote file fetched into its part file: the caller's request (its
// headers follow the Range), the file, what is known of its size, and the
// rules that tell one transfer from the other.
struct RangeFetch {
  HttpTransfer& client;
  TransferRequest request;  // its cancel flag stops the loop
  PartFile& file;
  std::optional<std::uint64_t> total;  // the whole file's size as far as known; the rules may set it
  // A request asks for the bytes from the file's size to `span` past it;
  // none: for the rest of the file, in one request whose answer ends it.
  std::optional<std::uint64_t> span;
  std::uint32_t attempts = 1;                // per range
  std::chrono::milliseconds retry_pause{0};  // before attempt k + 1: k times this
  std::string_view restart_context = "write";
  // What an answer means (its verdict, the caller's rules).
  std::function<RangeStep(const RangeAsk& ask)> decide;
  // A request that failed without an answer, or whose body was cut; empty:
  // its failure as it is.
  std::function<Failure(Failure failure, const std::string& range, bool body_begun)> request_failed;
  // Told after each chunk is written; false stops the loop as cancelled.
  std::function<bool(std::uint64_t bytes)> on_written;

  // The error of the user's disk behind the loop's failure, if any.
  std::error_code disk_error;
};

// Asks for the rest of the file from its size on until the answers end it:
// the body of an answer read to its end (without a span: the first taken
// one; with one: a whole answer, an empty range, or the file at `total`),
// or a Finished step. Each answer is judged (PartFile::judge), decided on
// and, when taken, appended within its bound and the disk's reserve; an
// answer that runs past its bound is dropped whole (nothing it sent is
// known to be the file's) and fails as TooLarge. A request that fails, a
// Retry or a cut body is asked again from the bytes written, after a
// pause, while the range's attempts last. A cancel fails as cancelled
// ("cancelled"); every failure leaves the bytes written for the next run.
Status fetch_ranges(RangeFetch& fetch);

}  // namespace mivo
