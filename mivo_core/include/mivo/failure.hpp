// A failure: its kind, decided where it happened, and its one-line text
// ("context: cause"). The kind travels with the text through every layer, so
// that no layer has to guess what went wrong from the words; the interface
// picks its sentence by the kind and shows the text as the detail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mivo {

enum class FailureKind : std::uint8_t {
  Other,               // nothing more is known than the text
  Cancelled,           // the user paused or removed the work
  CannotConnect,       // no answer at all: the name unknown, refused, unreachable, reset
  TimedOut,            // a time-out, or a transfer that stalled
  HttpStatus,          // the server answered with an error status (`http_status`)
  LinkExpired,         // the address stopped working part-way (a signed address ran out)
  Protected,           // the media is protected (DRM, a key that may not be fetched)
  MissingCredentials,  // the server wants a login that was not given
  TooLarge,            // the server sent more than an item of its kind can hold
  BadAnswer,           // the server's answer broke its own format
  NotAVideo,           // nothing to download: no media on the page, still images only
  ToolMissing,         // a tool the result needs (FFmpeg) is not installed
  Skipped,             // the file was there already and the user chose to keep it
  // The user's own disk; `path` names the file or folder.
  DiskFull,
  NoPermission,
  ReadOnly,
  NotAFolder,  // a file stands where a folder must be
  NotFound,    // a file or folder that should be there is gone
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string text;
  std::optional<std::uint16_t> http_status;  // for HttpStatus
  std::optional<std::string> path;           // for the disk kinds

  Failure() = default;
  // A bare text is a failure whose kind is not known.
  Failure(std::string message) : text(std::move(message)) {}  // NOLINT(google-explicit-constructor)
  Failure(const char* message) : text(message) {}             // NOLINT(google-explicit-constructor)
  Failure(FailureKind k, std::string message) : kind(k), text(std::move(message)) {}

  static Failure http(std::uint16_t status, std::string message) {
    Failure f(FailureKind::HttpStatus, std::move(message));
    f.http_status = status;
    return f;
  }
  static Failure disk(FailureKind k, std::string message, const std::filesystem::path& where) {
    Failure f(k, std::move(message));
    f.path = where.string();
    return f;
  }
  static Failure cancelled() { return Failure(FailureKind::Cancelled, "cancelled"); }

  bool is(FailureKind k) const noexcept { return kind == k; }
  bool is_cancelled() const noexcept { return kind == FailureKind::Cancelled; }
  bool is_disk() const noexcept { return kind >= FailureKind::DiskFull; }

  // A failure reads as its text wherever a text is wanted: a log line, a
  // command's error answer, a stored message.
  operator const std::string&() const noexcept { return text; }  // NOLINT(google-explicit-constructor)
  const std::string& message() const noexcept { return text; }

  bool operator==(const Failure&) const = default;
};

// The failure with context around its text, keeping its kind:
// `return fail("fetch playlist: " + result.error());`
inline Failure operator+(std::string_view context, Failure failure) {
  failure.text.insert(0, context);
  return failure;
}
inline Failure operator+(Failure failure, std::string_view more) {
  failure.text.append(more);
  return failure;
}

// Its text, for test messages and streams.
std::ostream& operator<<(std::ostream& out, const Failure& failure);

// The kind an operating-system error number stands for, on the user's disk:
// ENOSPC and EDQUOT are DiskFull, EACCES and EPERM NoPermission, EROFS
// ReadOnly, ENOTDIR NotAFolder, ENOENT NotFound; anything else Other.
FailureKind disk_failure_kind(int os_error) noexcept;

// A failure of an operation on `where` that ended with `os_error`, its
// kind from disk_failure_kind.
Failure disk_failure(std::string message, int os_error, const std::filesystem::path& where);

}  // namespace mivo
