// The application updater: asks the update endpoint for a newer release,
// downloads its archive with progress, checks the archive's minisign
// signature against the configured public key, and installs it by
// unpacking it beside the installed tree and swapping the two by rename.
// Nothing here knows windows or pages; the "updater" service wraps it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace mivo_shell::updater {

struct UpdaterSettings {
  std::string current_version;
  // Address patterns; "{{target}}", "{{arch}}" and "{{current_version}}" are
  // filled in. Tried in order until one answers.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file. Empty: every update is refused.
  std::string public_key;
  // Test builds only: plain http to 127.0.0.1 is accepted besides https.
  bool allow_loopback_http = false;
  // The installed tree this process runs from; empty when it runs from
  // anywhere else (a build folder), which can check but not install.
  std::filesystem::path tree;
  std::string target = "linux";
  std::string arch = "x86_64";
};

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string url;
  std::string signature;  // the text of the archive's .minisig file
};

// What a download reports, in this order: Started once (with the length when
// the server gave one), Progress for the bytes as they arrive (their sum is
// the archive's size). The service adds Finished once the whole operation
// (the download, or the download and the install) has succeeded, so the page
// offers a restart only for an installed update.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};
using DownloadListener = std::function<void(const DownloadEvent&)>;

// The endpoint address with its placeholders filled in.
std::string endpoint_url(std::string_view pattern, const UpdaterSettings& settings);

// Whether the updater may fetch `url`: https, or (allow_loopback_http) http
// to 127.0.0.1. Error: "update address not allowed: {url} ({why})".
mivo::Status check_update_address(std::string_view url, bool allow_loopback_http);

// The file that marks the root of an installed tree and holds its version.
inline constexpr char kTreeMarker[] = ".mivo-tree";

// The installed tree of the executable `exe` (its folder's parent, when that
// holds the marker), or empty.
std::filesystem::path installed_tree_of(const std::filesystem::path& exe);

// Unpacks `archive` (tar, optionally compressed) beside `tree`, checks that
// it is a tree of version `version` with its executable, and swaps it in by
// rename. Any failure removes what was unpacked and leaves `tree` as it
// was. The previous tree stays beside it until the next install.
mivo::Status install_archive(const std::filesystem::path& tree, std::string_view archive, std::string_view version);

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  const UpdaterSettings& settings() const { return settings_; }

  // The offer when an endpoint has a newer version; none when it answers 204
  // or a version that is not newer.
  mivo::Result<std::optional<UpdateOffer>> check() const;

  // Downloads the offer's archive and checks its signature; answers the
  // verified bytes. Reports Started and Progress.
  mivo::Result<std::string> download(const UpdateOffer& offer, const DownloadListener& listener) const;

  // Installs verified archive bytes into the installed tree.
  mivo::Status install(const UpdateOffer& offer, std::string_view archive) const;

  // The largest archive accepted.
  static constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;

 private:
  UpdaterSettings settings_;
};

}  // namespace mivo_shell::updater
