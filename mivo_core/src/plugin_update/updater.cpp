// The signed manifest, the staged installation and the two operations.
#include "mivo/plugin_update.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "mivo/json_reader.hpp"
#include "mivo/minisign.hpp"
#include "mivo/process.hpp"
#include "mivo/text.hpp"
#include "mivo/tool_install.hpp"
#include "mivo/url.hpp"
#include "mivo/zip.hpp"

#ifndef MIVO_YTDLP_UPDATE_BASE_URL
#error "the build sets MIVO_YTDLP_UPDATE_BASE_URL and MIVO_YTDLP_UPDATE_PUBLIC_KEY"
#endif

namespace mivo {

namespace fs = std::filesystem;

namespace {

// Built on the first call and never deleted, so the setting stays usable while other static
// objects are being destroyed at exit.
BuildSetting<UpdateSource>& source_setting() {
  static auto* setting = new BuildSetting<UpdateSource>({MIVO_YTDLP_UPDATE_BASE_URL, MIVO_YTDLP_UPDATE_PUBLIC_KEY});
  return *setting;
}

// Removes the folder on every way out of its scope.
struct FolderRemoval {
  fs::path folder;
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the program.
  ~FolderRemoval() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

std::string debug_path(const fs::path& path) { return json::detail::quoted_debug(utf8_lossy(path.string())); }

// GET of a small signed file: the texts of "fetch {name}: ...".
Result<std::string> fetch_small(const std::string& url, const std::string& name) {
  // The manifest and its signature share these bounds: 15 seconds and 1 << 20 = 1,048,576 bytes.
  return fetch_whole(url, {"fetch " + name, "parse " + name}, std::chrono::seconds(15), std::size_t{1} << 20);
}

// Archives come over https; plain http is accepted only from this machine,
// for tests. No credentials in the address.
Result<std::string> archive_address(const std::string& url) {
  auto parsed = Url::parse(url);
  // Every refusal gives the same text, with the address as it was passed in.
  const auto refused = [&] { return fail(fmt::format("yt-dlp archive URL must be https: {}", url)); };
  if (!parsed || !parsed->username().empty() || !parsed->password().empty()) return refused();
  const bool https = parsed->scheme() == "https";
  const bool local = parsed->scheme() == "http" && parsed->hostname() == "127.0.0.1";
  if (!https && !local) return refused();
  // Returns the address as the parser wrote it, so that what is fetched is what was checked.
  return parsed->href();
}

// Imports the staged package with the managed interpreter, the staging
// folder first on the path.
Status import_test(const fs::path& site_packages, const fs::path& staging) {
  // Three steps up undo lib/python3.11/site-packages: from
  // ".../python/lib/python3.11/site-packages" this gives ".../python". A change to the layout in
  // ytdlp_site_packages has to be followed here.
  const fs::path home = site_packages.parent_path().parent_path().parent_path();
  const fs::path interpreter = home / "bin" / "python3.11";
  std::error_code ec;
  if (!fs::exists(interpreter, ec))
    return fail(fmt::format("yt-dlp import test failed: no managed Python at {}", utf8_lossy(interpreter.string())));
  // PYTHONPATH comes before the runtime's own site-packages in the search order, so the staged
  // yt_dlp is imported even while an older one is installed. PYTHONNOUSERSITE keeps packages from
  // the user's home out of the test. Naming YoutubeDL makes the test fail if the package imports
  // but lacks that class.
  auto ran =
      run_process({.program = interpreter,
                   .args = {"-c", "import yt_dlp, yt_dlp.version; yt_dlp.YoutubeDL; print(yt_dlp.version.__version__)"},
                   .env = {{"PYTHONHOME", utf8_lossy(home.string())},
                           {"PYTHONPATH", utf8_lossy(staging.string())},
                           {"PYTHONNOUSERSITE", "1"}},
                   .timeout = std::chrono::seconds(120),
                   .own_process_group = true});
  // This is a run that could not be carried out; a Python that ran and failed is handled next.
  if (!ran) return fail("yt-dlp import test failed: " + ran.error());
  if (!ran->exit.success()) {
    // Python ends a traceback with the exception itself, so just the last line is reported:
    // "Traceback ...\nImportError: x\n" becomes "ImportError: x". Trailing line ends go first, or
    // that last line would be empty.
    std::string why = utf8_lossy(ran->err);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    // A timed-out run may have left unrelated text on stderr, so that text is replaced.
    if (ran->exit.timed_out) why = "timed out";
    const std::size_t last = why.rfind('\n');
    return fail(fmt::format("yt-dlp import test failed: {}", last == std::string::npos ? why : why.substr(last + 1)));
  }
  return {};
}

}  // namespace

UpdateSource update_source() { return source_setting().get(); }

void set_update_source(UpdateSource source) { source_setting().replace(std::move(source)); }

// Both files are fetched before anything is checked. The signature covers the exact bytes of the
// text, so it is verified before the JSON is parsed and no field of an unverified manifest is ever
// used.
Result<UpdateManifest> fetch_manifest(const std::string& url, const std::string& public_key) {
  auto text = fetch_small(url, "update.json");
  if (!text) return fail(std::move(text).error());
  auto signature = fetch_small(url + ".minisig", "update.json.minisig");
  if (!signature) return fail(std::move(signature).error());
  auto key = parse_minisign_public_key(public_key);
  if (!key) return fail("verify update.json: public key: " + key.error());
  if (auto verified = verify_minisign(*key, *text, *signature); !verified)
    return fail("verify update.json: " + verified.error());
  auto manifest = json::read<UpdateManifest>(*text);
  if (!manifest) return fail("parse update.json: " + manifest.error());
  return manifest;
}

// Compares versions without downloading the archive or changing the installation. The decision
// matches the one in ensure_ytdlp, so both must change together.
Result<UpdateCheckResult> check_ytdlp_update(std::string_view app_id, bool dev_channel, const UpdateSource& source) {
  auto site = ytdlp_site_packages(app_id);
  if (!site) return fail(std::move(site).error());
  std::optional<std::string> installed = local_ytdlp_version(*site);
  UpdateCheckResult result;
  result.installed_version = installed;
  if (!source.configured()) {
    // Nothing to ask: what is installed is the newest this build knows of.
    result.latest_version = installed.value_or("");
    // With nothing installed, latest_version is empty and needs_update is true.
    result.needs_update = !installed;
    return result;
  }
  auto manifest = fetch_manifest(manifest_url(source.base_url, dev_channel), source.public_key);
  if (!manifest) return fail(std::move(manifest).error());
  result.latest_version = manifest->version;
  // A manifest older than or equal to the installed version asks for no update, so a downgrade is
  // never offered.
  result.needs_update = !installed || version_newer(manifest->version, *installed);
  result.download_size = manifest->size;
  return result;
}

// Returns the version in place afterwards, whether kept or newly installed. With a source
// configured, a failed manifest fetch is an error even when a working yt-dlp is installed, so a
// caller that can live with the old one has to handle that. Progress goes to stderr.
Result<std::string> ensure_ytdlp(std::string_view app_id, bool dev_channel, const UpdateSource& source) {
  auto site = ytdlp_site_packages(app_id);
  if (!site) return fail(std::move(site).error());
  std::optional<std::string> installed = local_ytdlp_version(*site);
  fmt::print(stderr, "[ytdlp-update] installed={} site_packages={}\n",
             installed ? fmt::format("Some({})", json::detail::quoted_debug(*installed)) : "None", debug_path(*site));
  if (!source.configured()) {
    if (!installed) {
      fmt::print(stderr, "[ytdlp-update] not installed, and no update source is configured\n");
      return fail("yt-dlp is not installed and no update source is configured");
    }
    fmt::print(stderr, "[ytdlp-update] no update source configured: keeping {}\n", *installed);
    return *installed;
  }
  const std::string address = manifest_url(source.base_url, dev_channel);
  fmt::print(stderr, "[ytdlp-update] fetching manifest: {}\n", address);
  auto manifest = fetch_manifest(address, source.public_key);
  if (!manifest) {
    fmt::print(stderr, "[ytdlp-update] manifest fetch failed: {}\n", manifest.error().text);
    return fail(std::move(manifest).error());
  }
  fmt::print(stderr, "[ytdlp-update] manifest: version={} size={}\n", manifest->version, manifest->size);
  if (installed && !version_newer(manifest->version, *installed)) {
    fmt::print(stderr, "[ytdlp-update] already up to date: {}\n", *installed);
    return *installed;
  }
  fmt::print(stderr, "[ytdlp-update] downloading...\n");
  if (auto done = download_and_install_ytdlp(*site, *manifest); !done) {
    fmt::print(stderr, "[ytdlp-update] install failed: {}\n", done.error().text);
    return fail(std::move(done).error());
  }
  fmt::print(stderr, "[ytdlp-update] installed version {}\n", manifest->version);
  // Taken from the manifest; the installed version.py is not read again.
  return manifest->version;
}

// The archive carries no signature of its own: it is tied to the signed manifest by size and
// SHA-256. The manifest must therefore come from fetch_manifest or a source trusted as much.
Status download_and_install_ytdlp(const fs::path& site_packages, const UpdateManifest& manifest) {
  auto address = archive_address(manifest.url);
  if (!address) return fail(std::move(address).error());
  auto fetched = fetch_whole(*address, {"download yt-dlp", "read yt-dlp zip"}, std::chrono::seconds(300),
                             static_cast<std::size_t>(manifest.size));
  if (!fetched) return fail(std::move(fetched).error());
  const std::string& body = *fetched;
  // Compared before hashing, so a truncated download is reported as a wrong size and not as a
  // wrong checksum.
  if (body.size() != manifest.size)
    return fail(fmt::format("yt-dlp size mismatch: expected {}, got {}", manifest.size, body.size()));
  const std::string digest = sha256_hex(body);
  // A plain text comparison, so the manifest must write the digest in the same letter case as
  // sha256_hex.
  if (digest != manifest.sha256)
    return fail(fmt::format("yt-dlp checksum mismatch: expected {}, got {}", manifest.sha256, digest));
  return install_ytdlp_archive(site_packages, body);
}

// Works in three phases: unpack into staging, import from there, then swap by renaming.
// PythonSetup::initialize uses it for the bundled archive too, so it checks neither version nor
// checksum.
Status install_ytdlp_archive(const fs::path& site_packages, std::string_view archive) {
  // Staged beside the installed package, so the swap is a rename on one
  // file system and a failure before it leaves the old package working.
  const fs::path staging = site_packages / ".yt_dlp.staging";
  const fs::path retired = site_packages / ".yt_dlp.old";
  const fs::path installed = site_packages / "yt_dlp";
  std::error_code ec;
  // Clears what an interrupted run left behind, so that stale files don't mix with the new
  // package.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("stage yt-dlp: {}", os_error_text(ec.value())));
  // Covers the successful return too: by then yt_dlp has been moved out, and the folder goes with
  // anything else the archive held.
  const FolderRemoval staged{staging};
  if (auto unpacked = extract_zip(archive, staging); !unpacked) return unpacked;
  if (!fs::is_directory(staging / "yt_dlp", ec)) return fail("yt-dlp archive holds no yt_dlp package");
  if (auto tested = import_test(site_packages, staging); !tested) return tested;

  // A rename onto a folder that isn't empty fails, so a leftover .yt_dlp.old has to go first.
  fs::remove_all(retired, ec);
  // symlink_status doesn't follow links, so even a dangling link named yt_dlp counts as present
  // and is moved aside.
  const bool had_old = fs::exists(fs::symlink_status(installed, ec));
  if (had_old) {
    fs::rename(installed, retired, ec);
    if (ec) return fail(fmt::format("remove old yt_dlp: {}", os_error_text(ec.value())));
  }
  fs::rename(staging / "yt_dlp", installed, ec);
  if (ec) {
    const std::string why = os_error_text(ec.value());
    std::error_code ignored;
    // Puts the old package back. The message was taken before this, and the separate error code
    // keeps the first cause.
    if (had_old) fs::rename(retired, installed, ignored);
    return fail(fmt::format("install yt_dlp: {}", why));
  }
  // Failure here is ignored: the new package is in place, and the next install tries the removal
  // again.
  fs::remove_all(retired, ec);
  return {};
}

}  // namespace mivo
