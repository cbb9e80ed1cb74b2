// The step that the two direct-file loops (the direct downloader and the
// yt-dlp stream transfer) share: a part file whose bytes on disk a byte
// range continues, the Range and If-Range that ask for the rest, and the
// verdict on the answer (append to the kept bytes, or start the file over),
// with the validator of the response the file came from kept beside it so
// that a later run, after a pause, a failure or a restart, resumes only the
// same version of the remote file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mivo/http_transfer.hpp"

namespace mivo {

// The bounds of a file transfer: the connect time-out and the stall rule
// (under 1 KiB/s for `stall_window` fails), never a bound on the whole
// request, so a slow line that still moves bytes is never cut.
TransferLimits file_transfer_limits(std::chrono::seconds stall_window = std::chrono::seconds(30));

// A response's validator for If-Range: a strong ETag, else Last-Modified;
// none when it could not be sent back as a header value.
std::optional<std::string> response_validator(const ResponseHead& head);

// "bytes START-END/TOTAL": START, and TOTAL (none for "*" or no number).
std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> value);
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value);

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
inline constexpr std::string_view kPartOwnerAttribute = "app.corvalent.mivo.owner";

// The owner mark of the download of `url` by the task `task_id`; empty for
// a download of no task.
std::string part_owner_mark(std::string_view task_id, std::string_view url);
// The owner mark kept with a part file, if any.
std::optional<std::string> read_part_owner(const std::filesystem::path& file);
// Keeps `mark` with the file, replacing an earlier one; an empty mark
// keeps nothing.
void write_part_owner(const std::filesystem::path& file, std::string_view mark);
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
// The record's sidecar file of `file`.
std::filesystem::path fragment_record_sidecar(const std::filesystem::path& file);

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
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  ~PartFile();

  // Opens `path` (mode 0o666 when created): keeping its bytes and their
  // validator, or emptied with the validator forgotten.
  std::error_code open(const std::filesystem::path& path, bool keep);
  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // The bytes on disk.
  std::uint64_t size() const { return size_; }
  // The validator the kept bytes came with.
  const std::optional<std::string>& validator() const { return validator_; }

  // Adds "Range: bytes={size}-" (or "-{last_byte}") and, when bytes are
  // kept and their validator known, "If-Range". From byte 0 without a last
  // byte nothing is added.
  void add_range(RequestHeaders& headers, std::optional<std::uint64_t> last_byte = std::nullopt) const;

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
  // Closes the file; an error when it is no longer at its path (its folder
  // was removed or the file replaced while it was written), so that bytes
  // written to a file nobody can reach never count as a download.
  std::error_code finish();
  // The file is complete: its validator and owner are forgotten.
  void complete();
  void close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::optional<std::string> validator_;
};

}  // namespace mivo
