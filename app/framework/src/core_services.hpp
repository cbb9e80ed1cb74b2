// The services every application has: "app" (name, version, identifier),
// "event" (listen, unlisten), "path" (resolve_directory) and "tray"
// (set_menu: new texts for the tray menu's items).
#pragma once

#include <vector>

#include "mivo_shell/plugin.hpp"

namespace mivo_shell {

std::vector<Plugin> core_services();

}  // namespace mivo_shell
