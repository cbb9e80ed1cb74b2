// The user's folders and extended attributes, as the desktop platform
// provides them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace mivo {

// The user's home folder: $HOME, else the password database; none when
// neither gives one.
std::optional<std::filesystem::path> home_dir();

// The application's identifier: its support folder under
// application_data_dir(), where the managed tools, the runtime, the shared
// secret and the debug log live, is named after it.
inline constexpr std::string_view kAppBundleId = "app.corvalent.mivo";

// Where per-user application data lives: $MIVO_APP_DATA_DIR when set and
// not empty (tests point it into a sandbox), else $XDG_DATA_HOME when it is
// an absolute path, else ~/.local/share. Not created.
std::optional<std::filesystem::path> application_data_dir();

// The folder of the files that ship with the application: $MIVO_RESOURCE_DIR
// when set and not empty (tests point it into a sandbox), else the folder
// "resources" beside the running executable (beside the current folder
// when the executable cannot be found).
std::filesystem::path application_resource_dir();

// The XDG user folder XDG_DOWNLOAD_DIR from user-dirs.dirs (in
// $XDG_CONFIG_HOME, else ~/.config), else ~/Downloads. Not created.
std::optional<std::filesystem::path> user_download_dir();

// The same for XDG_DOCUMENTS_DIR, falling back to ~/Documents.
std::optional<std::filesystem::path> user_documents_dir();

// Creates or replaces the attribute `name` of the path itself (a symbolic
// link is not followed). Error: "set xattr {name} on {path}: {os error}".
Status set_xattr(const std::filesystem::path& path, std::string_view name, std::string_view bytes);

// The attribute's bytes; none when it is absent or cannot be read.
std::optional<std::string> get_xattr(const std::filesystem::path& path, std::string_view name);

// Removes the attribute from the path itself. Error (also for an absent
// attribute): "remove xattr {name} on {path}: {os error}".
Status remove_xattr(const std::filesystem::path& path, std::string_view name);

}  // namespace mivo
