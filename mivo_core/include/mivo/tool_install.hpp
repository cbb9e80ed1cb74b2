// Installing the managed ffmpeg and ffprobe into the tool folder "bin" of
// the per-user support folder, from two pinned zip archives: each archive
// is downloaded whole, checked against its pinned SHA-256, unpacked into a
// temporary folder, searched for the tool, copied into place (0755) and run
// once with "-version". The download host and both digests are settings of
// the build; the archive names are this platform's.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mivo/result.hpp"

namespace mivo {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The first regular file named exactly `name` at any depth below `folder`,
// depth first in listing order (links followed); none when there is none or
// the folder cannot be listed.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder, std::string_view name);

// A setting of the build that tests (and other builds) replace for the rest
// of the process; read and replaced from any thread.
template <class T>
class BuildSetting {
 public:
  explicit BuildSetting(T built) : value_(std::move(built)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// One pinned archive.
struct PinnedTool {
  std::string name;    // "ffmpeg" or "ffprobe"
  std::string url;     // the archive's address
  std::string sha256;  // its digest, 64 lower-case hexadecimal digits
};

struct ToolSources {
  PinnedTool ffmpeg;
  PinnedTool ffprobe;

  // Both archives have an address and a pinned digest; without them no
  // archive could ever pass its check, so nothing is offered for install.
  bool configured() const {
    return !ffmpeg.url.empty() && !ffmpeg.sha256.empty() && !ffprobe.url.empty() && !ffprobe.sha256.empty();
  }
};

// The build's settings: MIVO_TOOLS_HOST with "/ffmpeg81-linux-{arch}.zip"
// and "/ffprobe81-linux-{arch}.zip", and MIVO_FFMPEG_SHA256 /
// MIVO_FFPROBE_SHA256; unless set_tool_sources replaced them.
ToolSources tool_sources();
// Replaces the sources for the rest of the process (tests, other builds).
void set_tool_sources(ToolSources sources);

// What a failed fetch is told as: "{fetching}: {why}" before the response
// head and for an error status, "{reading}: {why}" while reading the body.
struct FetchWords {
  std::string fetching;
  std::string reading;
};

// GET `url` with no headers of its own and read the body of its 2xx answer
// whole. The whole request, from sending it to the last byte, is bounded by
// `limit`; the body may be at most `max_bytes` long when given. Errors:
// "build client: {}", "{fetching}: {}", "{fetching}: HTTP {code} {reason}"
// (the code alone without a reason), "{reading}: {}".
Result<std::string> fetch_whole(const std::string& url, const FetchWords& words, std::chrono::seconds limit,
                                std::optional<std::size_t> max_bytes = std::nullopt);

// Installs ffmpeg, then ffprobe, into the support folder of `app_id`; the
// installed ffmpeg's path. Errors: "cannot find data directory", "create
// dir: {}", and install_binary_from_zip's.
Result<std::filesystem::path> download_and_install(std::string_view app_id,
                                                   const ToolSources& sources = tool_sources());

// Downloads (300 s), verifies, unpacks, installs and validates one tool;
// the target path. Errors: "build client: {}", "download {}: {}", "download
// {}: HTTP {}", "read {} zip: {}", "{} zip checksum mismatch: expected {},
// got {}", "create temp dir: {}", the zip extraction's texts, "{} binary not
// found in zip", "copy {}: {}", "chmod: {}", "validate {}: {}", "installed
// {} failed validation". Logs "[name] ..." lines on standard error.
Result<std::filesystem::path> install_binary_from_zip(const std::filesystem::path& tool_dir, std::string_view name,
                                                      const std::string& url, const std::string& expected_sha256);

}  // namespace mivo
