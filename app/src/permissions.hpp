// The permission set: the 166 commands granted to the window "main" and the
// address scope of the opener service.
#pragma once

#include <string>
#include <vector>

#include "mivo_shell/permission_set.hpp"

namespace mivo_app {

// The grants, as "plugin:{plugin}|{command}", in table order.
const std::vector<std::string>& granted_commands();

mivo_shell::PermissionSet permission_set();

}  // namespace mivo_app
