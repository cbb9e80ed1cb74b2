// The fixed description of the application that the framework builds and
// runs it from: configuration, embedded web interface and permission set.
#pragma once

#include <string>
#include <vector>

#include "mivo_shell/asset_table.hpp"
#include "mivo_shell/permission_set.hpp"

namespace mivo_shell {

// One window created at start-up, showing a page of the embedded interface.
struct WindowConfig {
  std::string label;
  std::string url;  // path of the page under the application's scheme
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

// Where application updates come from and how they are verified.
struct UpdaterConfig {
  // Address patterns with "{{target}}" and "{{arch}}" placeholders.
  std::vector<std::string> endpoints;
  // Base64 of the minisign public-key file that signs the update archives;
  // empty refuses every update.
  std::string public_key;
  // Plain http to 127.0.0.1 besides https; test builds only.
  bool allow_loopback_http = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  // Names the application's folders (data, cache) and its single instance.
  std::string identifier;
  std::vector<WindowConfig> windows;
  PackageInfo package;
  UpdaterConfig updater;
};

struct Context {
  AppConfig config;
  AssetTable assets;
  PermissionSet permissions;
  // PNG bytes of the default window icon; empty for none.
  std::string window_icon_png;
};

}  // namespace mivo_shell
