// The services every application has: "app" (name, version, identifier),
// "event" (listen, unlisten) and "path" (resolve_directory).
#pragma once

#include <vector>

#include "mivo_shell/plugin.hpp"

namespace mivo_shell {

std::vector<Plugin> core_services();

}  // namespace mivo_shell
