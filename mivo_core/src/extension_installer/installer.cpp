/*
 * Installs an extension from a zip package into a folder and reports which version is there. The
 * package is read into memory once, so the version check and the unpacking work on the same bytes.
 * An installed copy with the same version stays in place; otherwise it is removed and unpacked
 * anew, provided it carries the marker file. The marker and then the shared secret follow the
 * unpacking. Failures travel back as a Result or Status, except in the queries that answer with an
 * empty optional or false.
 */
#include "mivo/extension_installer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "mivo/bridge_secret.hpp"
#include "mivo/files.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/text.hpp"
#include "mivo/zip.hpp"

namespace mivo::extension {
namespace fs = std::filesystem;
namespace {

// For messages and ExtensionInfo only: bytes that are not UTF-8 are not kept, so the text need not
// lead back to the file.
std::string shown(const fs::path& path) { return utf8_lossy(path.string()); }

// The root entry "manifest.json" of an archive in memory.
Result<std::string> manifest_entry(const std::string& bytes) {
  // The deleter frees the reader on every return below, early failures included.
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  // The reader's own words for what went wrong, else `otherwise`.
  const auto failed = [&](std::string_view what, const char* otherwise) {
    // The library has no text for some failures and gives null, which must not reach the
    // formatter.
    const char* why = archive_error_string(reader.get());
    return fail(fmt::format("{}: {}", what, why ? why : otherwise));
  };
  // Zip is the only format enabled, so another kind of archive fails to open here.
  archive_read_support_format_zip(reader.get());
  // The library reads straight from this buffer without copying it, so `bytes` must outlive the
  // reader.
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return failed("open extension.zip", "not a zip archive");
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; stricter handling would refuse packages that can
    // be read.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failed("open extension.zip", "damaged archive");
    const char* name = archive_entry_pathname(entry);
    // The whole path is compared, so "sub/manifest.json" does not match. The next header call
    // passes over the data of an entry skipped here.
    if (!name || std::string_view(name) != "manifest.json") continue;
    // An encrypted manifest ends the search and is reported as not found.
    if (archive_entry_is_encrypted(entry)) break;
    std::string text;
    char buffer[16384];
    while (true) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n < 0) return failed("read manifest.json", "unreadable entry");
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      // Counts the bytes as they are unpacked instead of relying on the size the entry states, so
      // a small package cannot expand without bound. The text exceeds the cap by at most one
      // buffer before this returns.
      if (text.size() > kMaxManifestBytes) return fail("read manifest.json: entry too large");
    }
    if (!is_valid_utf8(text)) return fail("read manifest.json: stream did not contain valid UTF-8");
    return text;
  }
  return fail("manifest.json not found in extension.zip");
}

// The package whole, up to kMaxPackageBytes.
Result<std::string> read_package(const fs::path& archive) {
  std::FILE* file = std::fopen(archive.c_str(), "rb");
  if (!file) return fail(fmt::format("read extension.zip: {}", os_error_text(errno)));
  std::string bytes;
  char buffer[65536];
  std::size_t n;
  bool too_large = false;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    // Tested before the append, so `bytes` never grows past the cap; a package of exactly
    // kMaxPackageBytes is accepted.
    if (bytes.size() + n > kMaxPackageBytes) {
      too_large = true;
      break;
    }
    bytes.append(buffer, n);
  }
  // fread returns 0 both at the end and on an error. The flag tells them apart and has to be read
  // before fclose ends the stream.
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (too_large) return fail(fmt::format("read extension.zip: larger than {} bytes", kMaxPackageBytes));
  if (failed) return fail(fmt::format("read extension.zip: {}", os_error_text(EIO)));
  return bytes;
}

Result<std::string> version_in_package(const std::string& bytes) {
  auto text = manifest_entry(bytes);
  if (!text) return fail(std::move(text).error());
  auto value = json::parse_value(*text);
  if (!value) return fail("parse manifest.json: " + value.error());
  // A manifest that is not an object gets the same message as one whose version is missing or not
  // a string.
  if (!value->is_object()) return fail("version field not found in manifest.json");
  auto it = value->find("version");
  if (it == value->end() || !it->is_string()) return fail("version field not found in manifest.json");
  return it->get<std::string>();
}

// A failure of the disk keeps its kind and names the folder or file.
Status unpack_package(const std::string& bytes, const fs::path& folder) {
  auto unpacked = unpack_zip(bytes, folder, std::nullopt);
  if (unpacked) return {};
  const ZipFailure& failure = unpacked.error();
  // Without a system error code there is no disk failure to classify, and the text is passed on
  // alone.
  if (!failure.os) return fail(failure.text());
  // Picks the path the failure is about. For an entry "icons/16.png" it is folder/icons/16.png, or
  // folder/icons if making the parent failed; if the destination itself could not be made, it is
  // the folder.
  fs::path where = failure.stage == ZipFailure::Stage::CreateDest ? folder : folder / failure.name;
  if (failure.stage == ZipFailure::Stage::MkdirParent) where = where.parent_path();
  return fail(disk_failure(failure.text(), failure.os.value(), where));
}

}  // namespace

Result<std::string> read_bundled_version(const fs::path& archive) {
  auto bytes = read_package(archive);
  if (!bytes) return fail(std::move(bytes).error());
  return version_in_package(*bytes);
}

std::optional<std::string> read_manifest_version(const fs::path& manifest) {
  // Read up to one byte past the cap, whatever kind of file it is, so that
  // no manifest is read whole however large it is.
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxManifestBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail state, but gcount still tells how many
  // bytes arrived. A manifest of exactly the cap passes; a longer one fills the extra byte and is
  // refused below.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxManifestBytes) return std::nullopt;
  auto value = json::parse_value(text);
  // An unreadable manifest gives no version, which setup_extension treats like a differing one:
  // the marker then decides whether the folder may go.
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("version");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

// The application's secret, also in the folder the extension reads it from.
Status share_secret(const fs::path& folder, const fs::path& application_secret) {
  auto secret = bridge::ensure_secret(application_secret);
  if (!secret) return fail(std::move(secret).error());
  const fs::path copy = folder / bridge::kSecretFileName;
  // A copy that already matches is left alone, so repeated setups do not rewrite it.
  if (bridge::read_secret(copy) == *secret) return {};
  return bridge::write_secret(copy, *secret);
}

}  // namespace

Result<ExtensionInfo> setup_extension(const fs::path& archive, const fs::path& folder,
                                      const fs::path& application_secret) {
  std::error_code ec;
  // With the error code form, a path that cannot be examined also counts as not found instead of
  // throwing.
  if (!fs::exists(archive, ec)) return fail(fmt::format("extension zip not found at {}", shown(archive)));
  auto package = read_package(archive);
  if (!package) return fail(std::move(package).error());
  // The package is read and its version extracted before the folder is touched, so a damaged
  // package leaves the installed extension as it was.
  auto bundled = version_in_package(*package);
  if (!bundled) return fail(std::move(bundled).error());

  const fs::path manifest = folder / "manifest.json";
  if (fs::exists(manifest, ec)) {
    auto installed = read_manifest_version(manifest);
    // Equality is the only test, not which version is newer: with 1.2.0 installed and 1.1.0 in the
    // package, the folder is replaced by 1.1.0.
    if (installed && *installed == *bundled) {
      fmt::print(stderr, "[extension] already up to date: v{}\n", *installed);
      // A folder from before secrets were shared gets its copy now.
      if (Status shared = share_secret(folder, application_secret); !shared) return fail(shared.error());
      // The last field is false when nothing was unpacked and true at the end of this function.
      return ExtensionInfo{shown(folder), *bundled, *installed, false};
    }
    // Only a folder this installer filled is ever deleted.
    if (!fs::exists(folder / kMarkerFile, ec))
      return fail(
          fmt::format("{} holds an extension Mivo did not install; remove it or choose another folder", shown(folder)));
    if (installed) fmt::print(stderr, "[extension] updating: v{} -> v{}\n", *installed, *bundled);
    // The whole folder goes first, so files that the new version no longer has do not linger
    // beside it.
    fs::remove_all(folder, ec);
    if (ec)
      return fail(disk_failure(fmt::format("remove old extension: {}", os_error_text(ec.value())), ec.value(), folder));
  }
  fmt::print(stderr, "[extension] extracting v{} to {}\n", *bundled, shown(folder));
  if (Status unpacked = unpack_package(*package, folder); !unpacked) return fail(unpacked.error());
  // This marker is what permits a later call to delete the folder, so it is written only once
  // unpacking has succeeded.
  if (Status marked = replace_file_atomically(folder, kMarkerFile, "installed by Mivo\n"); !marked)
    return fail(fmt::format("write {}: ", kMarkerFile) + marked.error());
  if (Status shared = share_secret(folder, application_secret); !shared) return fail(shared.error());
  return ExtensionInfo{shown(folder), *bundled, *bundled, true};
}

// Changes nothing on disk. Both versions must be readable, else there is no answer; the package is
// read whole on each call to get its version.
std::optional<ExtensionInfo> get_extension_info(const fs::path& folder, const fs::path& archive) {
  auto installed = read_manifest_version(folder / "manifest.json");
  if (!installed) return std::nullopt;
  auto bundled = read_bundled_version(archive);
  if (!bundled) return std::nullopt;
  return ExtensionInfo{shown(folder), *bundled, *installed, false};
}

// Resolves symbolic links, "." and ".." before comparing, and accepts paths whose last parts do
// not exist yet, as before a first installation. A path that cannot be resolved counts as a
// different place.
bool is_same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  fs::path cb = fs::weakly_canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

// setup_extension does not call this, so a caller that wants these limits has to check them before
// it.
Status check_install_place(const fs::path& archive, const fs::path& folder, const fs::path& resource_archive,
                           const fs::path& documents) {
  if (!is_same_place(archive, resource_archive))
    return fail("extension zip must be the application's own extension.zip");
  const fs::path wanted = documents / kFolderName;
  if (!is_same_place(folder, wanted)) return fail(fmt::format("extension folder must be {}", shown(wanted)));
  return {};
}

}  // namespace mivo::extension
