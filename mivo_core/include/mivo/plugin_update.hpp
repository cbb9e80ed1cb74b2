// Keeping the managed runtime's yt-dlp package current. The update server
// serves a small manifest ("update.json") and its detached minisign
// signature ("update.json.minisig"); the manifest is trusted only when the
// signature verifies against the public key built into the application.
// A newer package is downloaded (https only; plain http only on 127.0.0.1),
// checked against the manifest's size and SHA-256, unpacked into a staging
// folder beside the installed package, proved by importing it with the
// managed interpreter, and only then swapped in by rename — a failure at any
// step leaves the installed package as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mivo/json_record.hpp"
#include "mivo/result.hpp"

namespace mivo {

// Where updates come from: build settings, replaced by tests.
struct UpdateSource {
  std::string base_url;    // without trailing slash
  std::string public_key;  // minisign public key (file text or its Base64 line)

  // A server and a key to trust it by. Without them the copy of yt-dlp that
  // ships with the application is the one the runtime keeps.
  bool configured() const { return !base_url.empty() && !public_key.empty(); }
};

// The build's settings (MIVO_YTDLP_UPDATE_BASE_URL, MIVO_YTDLP_UPDATE_PUBLIC_KEY),
// unless set_update_source replaced them.
UpdateSource update_source();
// Replaces the source for the rest of the process (tests, other builds).
void set_update_source(UpdateSource source);

struct UpdateManifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const UpdateManifest&) const = default;
};

constexpr auto json_shape(json::Type<UpdateManifest>) {
  using json::field;
  return json::record<UpdateManifest>("UpdateManifest", field("version", &UpdateManifest::version),
                                      field("url", &UpdateManifest::url), field("sha256", &UpdateManifest::sha256),
                                      field("size", &UpdateManifest::size));
}

struct UpdateCheckResult {
  std::string plugin = "yt-dlp";
  std::optional<std::string> installed_version;
  std::string latest_version;
  bool needs_update = false;
  std::uint64_t download_size = 0;
};

// The answer of `check_ytdlp_update`: keys in ascending order,
// installed_version null when none.
constexpr auto json_shape(json::Type<UpdateCheckResult>) {
  using json::field;
  using R = UpdateCheckResult;
  return json::record<R>("UpdateCheckResult", field("download_size", &R::download_size),
                         field("installed_version", &R::installed_version), field("latest_version", &R::latest_version),
                         field("needs_update", &R::needs_update), field("plugin", &R::plugin));
}

// <app-data>/<bundle>/python/lib/python3.11/site-packages, or "cannot find
// data directory". Creates nothing.
Result<std::filesystem::path> ytdlp_site_packages(std::string_view app_id);

// The version that the text of a yt_dlp/version.py declares: the first line
// holding both "__version__" and "=" decides; the text between its first
// quote and the next quote (either kind). None when it is unquoted.
std::optional<std::string> ytdlp_version_in(std::string_view version_py);

// ytdlp_version_in of yt_dlp/version.py below `site_packages`; none when
// that file cannot be read as UTF-8 text.
std::optional<std::string> local_ytdlp_version(const std::filesystem::path& site_packages);

// Whether dotted version `a` is newer than `b`: pieces that read as
// unsigned 32-bit numbers compared in order, a longer list newer than its
// prefix; other pieces are dropped.
bool version_newer(std::string_view a, std::string_view b);

// "{base}/mivo/{channel}plugins/yt-dlp/update.json", channel "" or "dev/".
std::string manifest_url(std::string_view base_url, bool dev_channel);

// Fetches the manifest and its signature (15 s each), verifies, reads it.
// Errors: "fetch update.json: {}", "fetch update.json: HTTP {}",
// "fetch update.json.minisig: {}", "fetch update.json.minisig: HTTP {}",
// "verify update.json: {}", "parse update.json: {}".
Result<UpdateManifest> fetch_manifest(const std::string& url, const std::string& public_key);

// The installed version against the manifest; changes nothing. Without a
// configured source the installed version is also the latest one.
Result<UpdateCheckResult> check_ytdlp_update(std::string_view app_id, bool dev_channel,
                                             const UpdateSource& source = update_source());

// Installs the manifest's package when nothing is installed or it is newer;
// the version installed afterwards. Logs "[ytdlp-update] ..." lines. Without
// a configured source it keeps what is installed (the bundled copy) and
// fails only when nothing is: "yt-dlp is not installed and no update source
// is configured".
Result<std::string> ensure_ytdlp(std::string_view app_id, bool dev_channel,
                                 const UpdateSource& source = update_source());

// Downloads (300 s), checks and installs the package into `site_packages`.
// Errors: "yt-dlp archive URL must be https: {}", "download yt-dlp: {}",
// "download yt-dlp: HTTP {}", "read yt-dlp zip: {}", "yt-dlp size mismatch:
// expected {}, got {}", "yt-dlp checksum mismatch: expected {}, got {}", and
// install_ytdlp_archive's.
Status download_and_install_ytdlp(const std::filesystem::path& site_packages, const UpdateManifest& manifest);

// Installs the yt_dlp package that the zip archive `archive` holds into
// `site_packages` (of a runtime whose interpreter is laid out): unpacked
// into a staging folder, proved by importing it, swapped in by rename.
// Errors: "stage yt-dlp: {}", the zip extraction's texts, "yt-dlp archive
// holds no yt_dlp package", "yt-dlp import test failed: {}", "remove old
// yt_dlp: {}", "install yt_dlp: {}".
Status install_ytdlp_archive(const std::filesystem::path& site_packages, std::string_view archive);

}  // namespace mivo
