// Installing the managed ffmpeg and ffprobe from pinned archives.
#include "mivo/tool_install.hpp"

#include <openssl/evp.h>

#include <cstdio>

#include <fmt/format.h>

#include "mivo/blake3.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/platform.hpp"
#include "mivo/process.hpp"
#include "mivo/text.hpp"
#include "mivo/zip.hpp"

#ifndef MIVO_TOOLS_HOST
#error "the build sets MIVO_TOOLS_HOST, MIVO_FFMPEG_SHA256 and MIVO_FFPROBE_SHA256"
#endif

namespace mivo {

namespace fs = std::filesystem;

// The buffer has room for the largest digest OpenSSL supports; EVP_Digest sets size to the real
// length, 32 bytes for SHA-256, so the text has 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_lower(std::span<const std::uint8_t>(digest, size));
}

// Searches depth first and returns the first regular file with exactly this name, in whatever
// order the directory lists its entries. A folder that cannot be opened counts as having no match,
// so the search goes on among its siblings.
std::optional<fs::path> find_file_recursive(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (fs::is_regular_file(path, ec) && path.filename() == name) return path;
    if (fs::is_directory(path, ec)) {
      if (auto inner = find_file_recursive(path, name)) return inner;
    }
  }
  return std::nullopt;
}

namespace {

constexpr const char* kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

// Built on the first call and never deleted, so the setting stays usable while other static
// objects are destroyed at exit.
BuildSetting<ToolSources>& sources_setting() {
  static auto* setting = new BuildSetting<ToolSources>({
      {"ffmpeg", fmt::format("{}/ffmpeg81-linux-{}.zip", MIVO_TOOLS_HOST, kArch), MIVO_FFMPEG_SHA256},
      {"ffprobe", fmt::format("{}/ffprobe81-linux-{}.zip", MIVO_TOOLS_HOST, kArch), MIVO_FFPROBE_SHA256},
  });
  return *setting;
}

std::string quoted(const fs::path& path) { return json::detail::quoted_debug(utf8_lossy(path.string())); }

}  // namespace

ToolSources tool_sources() { return sources_setting().get(); }

void set_tool_sources(ToolSources sources) { sources_setting().replace(std::move(sources)); }

// Collects the body of a 2xx answer in memory; any other status is an error. The message starts
// with words.fetching for failures up to and including the status, and with words.reading once the
// body is under way. Without max_bytes the size is not limited.
Result<std::string> fetch_whole(const std::string& url, const FetchWords& words, std::chrono::seconds limit,
                                std::optional<std::size_t> max_bytes) {
  auto client = HttpTransfer::create();
  if (!client) return fail("build client: " + client.error());
  TransferRequest request;
  request.url = url;
  request.limits.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long status = 0;
  std::string body;
  bool head_seen = false;
  // Holds the reason when the chunk callback ends the transfer, since returning false carries no
  // text.
  std::optional<std::string> stopped_why;
  auto result = client->perform(
      request,
      [&](const ResponseHead& head) {
        head_seen = true;
        status = head.status;
        return head.status >= 200 && head.status <= 299;  // an error status needs no body
      },
      [&](std::string_view chunk) {
        if (std::chrono::steady_clock::now() > deadline) {
          stopped_why = fmt::format("operation timed out after {} seconds", limit.count());
          return false;
        }
        // Tested before the append, so body never grows past the limit: with a limit of 10, a body
        // of 8 bytes takes a chunk of 2 and refuses one of 3.
        if (max_bytes && body.size() + chunk.size() > *max_bytes) {
          stopped_why = fmt::format("body longer than {} bytes", *max_bytes);
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!result) return fail(fmt::format("{}: {}", head_seen ? words.reading : words.fetching, result.error().message));
  if (stopped_why) return fail(fmt::format("{}: {}", words.reading, *stopped_why));
  // The head callback refused the body but kept the status, so a 404 reads "HTTP 404 Not Found"; a
  // status without a known reason shows its number alone.
  if (status < 200 || status > 299) {
    const std::string_view reason = canonical_reason(static_cast<int>(status));
    return fail(fmt::format("{}: HTTP {}", words.fetching,
                            reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason)));
  }
  return body;
}

// Nothing is unpacked before the checksum matches, and the target is replaced only once the binary
// has been found in the archive. A tool that fails its test run is deleted again, so a path is
// returned only for one that ran.
Result<fs::path> install_binary_from_zip(const fs::path& tool_dir, std::string_view name_view, const std::string& url,
                                         const std::string& expected) {
  const std::string name(name_view);
  const std::string tag = "[" + name + "]";
  const fs::path target = tool_dir / name;
  const auto refuse = [&](const std::string& error) {
    fmt::print(stderr, "{} ERROR: {}\n", tag, error);
    return fail(error);
  };
  fmt::print(stderr, "{} downloading from {}\n", tag, url);

  auto fetched = fetch_whole(url, {"download " + name, fmt::format("read {} zip", name)}, std::chrono::seconds(300));
  if (!fetched) return fail(std::move(fetched).error());
  const std::string& body = *fetched;
  fmt::print(stderr, "{} downloaded {} bytes, verifying checksum\n", tag, body.size());

  const std::string digest = sha256_hex(body);
  fmt::print(stderr, "{} zip sha256: {}\n", tag, digest);
  // Compared as text, so the pinned value must be lower-case hex, as hex_lower writes it.
  if (digest != expected)
    return refuse(fmt::format("{} zip checksum mismatch: expected {}, got {}", name, expected, digest));

  fmt::print(stderr, "{} checksum ok, extracting\n", tag);
  const fs::path temp = tool_dir / fmt::format("_{}_extract", name);
  std::error_code ec;
  // A run that fails further down can leave this folder behind; clearing it keeps
  // find_file_recursive from picking a binary of an earlier archive.
  fs::remove_all(temp, ec);
  fs::create_directories(temp, ec);
  if (ec) return fail(fmt::format("create temp dir: {}", os_error_text(ec.value())));
  if (auto unpacked = extract_zip(body, temp); !unpacked) return fail(unpacked.error());

  auto found = find_file_recursive(temp, name);
  if (!found) return fail(fmt::format("{} binary not found in zip", name));
  fmt::print(stderr, "{} found binary at {}, copying to {}\n", tag, quoted(*found), quoted(target));
  // Copied to a sibling first and renamed over the target, so a tool in
  // use elsewhere keeps running from its old file.
  const fs::path fresh = tool_dir / fmt::format(".{}.new", name);
  // Overwriting accepts a sibling left by an interrupted run. The copy and the rename share ec, so
  // a failed copy skips the rename and the old target stays.
  fs::copy_file(*found, fresh, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(fresh, target, ec);
  if (ec) {
    // Read before the removal below, which overwrites ec with its own outcome.
    const std::string why = os_error_text(ec.value());
    fs::remove(fresh, ec);
    return fail(fmt::format("copy {}: {}", name, why));
  }
  fs::permissions(target, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("chmod: {}", os_error_text(ec.value())));
  // No quarantine attribute exists on Linux: nothing to remove.
  fs::remove_all(temp, ec);

  fmt::print(stderr, "{} validating binary at {}\n", tag, quoted(target));
  // A matching checksum does not show that this machine can run the file, for example when a
  // shared library is missing. Only the exit status counts, so both outputs are discarded.
  auto ran =
      run_process({.program = target, .args = {"-version"}, .out = ChildOutput::Discard, .err = ChildOutput::Discard});
  if (!ran) {
    fs::remove(target, ec);
    return refuse(fmt::format("validate {}: {}", name, ran.error().text));
  }
  if (ran->exit.success()) {
    fmt::print(stderr, "{} installed successfully at {}\n", tag, quoted(target));
    return target;
  }
  fs::remove(target, ec);
  // A process ended by a signal has no exit code and is logged as None; exit code 1 is logged as
  // Some(1).
  const std::string code = ran->exit.signaled ? "None" : fmt::format("Some({})", ran->exit.code);
  fmt::print(stderr, "{} ERROR: binary failed validation (exit code: {})\n", tag, code);
  return fail(fmt::format("installed {} failed validation", name));
}

// Returns the path of ffmpeg; ffprobe lies beside it in the same "bin" folder. The tools are
// installed one after the other, so when ffprobe fails the caller gets its error while the new
// ffmpeg stays in place.
Result<fs::path> download_and_install(std::string_view app_id, const ToolSources& sources) {
  auto data = application_data_dir();
  if (!data) return fail("cannot find data directory");
  const fs::path tool_dir = *data / std::string(app_id) / "bin";
  std::error_code ec;
  fs::create_directories(tool_dir, ec);
  if (ec) return fail(fmt::format("create dir: {}", os_error_text(ec.value())));
  auto ffmpeg = install_binary_from_zip(tool_dir, sources.ffmpeg.name, sources.ffmpeg.url, sources.ffmpeg.sha256);
  if (!ffmpeg) return ffmpeg;
  auto ffprobe = install_binary_from_zip(tool_dir, sources.ffprobe.name, sources.ffprobe.url, sources.ffprobe.sha256);
  if (!ffprobe) return fail(std::move(ffprobe).error());
  return ffmpeg;
}

}  // namespace mivo
