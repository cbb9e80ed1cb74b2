// The packaged browser extension ("extension.zip" among the application's
// resources) copied into the folder the user loads into the browser as an
// unpacked extension, and kept current there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/json_record.hpp"
#include "mivo/result.hpp"

namespace mivo::extension {

// Written into the folder after every setup; an existing folder is only
// ever deleted when it holds this file.
inline constexpr std::string_view kMarkerFile = ".mivo-extension";
// The folder's name inside the user's documents folder.
inline constexpr std::string_view kFolderName = "Mivo Extension";
// The largest package and manifest read; the application's are a few
// kilobytes, so anything bigger is not one of them.
inline constexpr std::size_t kMaxPackageBytes = 16u << 20;
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;

struct ExtensionInfo {
  std::string path;               // the folder, as text
  std::string bundled_version;    // "version" of the packaged manifest
  std::string installed_version;  // "version" of the folder's manifest
  bool was_updated = false;       // this call unpacked the archive
};

constexpr auto json_shape(json::Type<ExtensionInfo>) {
  using namespace json;
  return record<ExtensionInfo>(
      "ExtensionInfo", field("path", &ExtensionInfo::path), field("bundled_version", &ExtensionInfo::bundled_version),
      field("installed_version", &ExtensionInfo::installed_version), field("was_updated", &ExtensionInfo::was_updated));
}

// The "version" of the archive's root "manifest.json". Errors: "read
// extension.zip: {}" (also for an archive over kMaxPackageBytes), "open
// extension.zip: {}", "manifest.json not found in extension.zip", "read
// manifest.json: {}", "parse manifest.json: {}", "version field not found
// in manifest.json".
Result<std::string> read_bundled_version(const std::filesystem::path& archive);

// The string "version" of a manifest file; none on any problem (a file over
// kMaxManifestBytes included).
std::optional<std::string> read_manifest_version(const std::filesystem::path& manifest);

// Leaves a folder at the packaged version alone; otherwise replaces a
// folder of an earlier setup (it holds the marker file) or unpacks into a
// folder without a manifest. Either way the folder then holds the bridge
// secret of `application_secret` (mivo/bridge_secret.hpp), created there
// first when it has none. Errors: "extension zip not found at {}", the
// texts of read_bundled_version, "remove old extension: {}", "{} holds an
// extension Mivo did not install; remove it or choose another folder",
// "write {marker}: {}", the zip extraction's texts and those of
// bridge::ensure_secret and bridge::write_secret.
Result<ExtensionInfo> setup_extension(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                      const std::filesystem::path& application_secret);

// Both versions without changing anything; none when either cannot be read.
std::optional<ExtensionInfo> get_extension_info(const std::filesystem::path& folder,
                                                const std::filesystem::path& archive);

// True when both paths name the same place once "." and ".." and links
// are resolved (a missing end of either path included).
bool is_same_place(const std::filesystem::path& a, const std::filesystem::path& b);

// Where setup may work: the archive must be the application's own
// `resource_archive` and the folder `documents`/"Mivo Extension". Errors:
// "extension zip must be the application's own extension.zip",
// "extension folder must be {documents}/Mivo Extension".
Status check_install_place(const std::filesystem::path& archive, const std::filesystem::path& folder,
                           const std::filesystem::path& resource_archive, const std::filesystem::path& documents);

}  // namespace mivo::extension
