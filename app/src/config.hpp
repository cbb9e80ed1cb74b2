// The application's fixed configuration: identity, the one window, the
// package information.
#pragma once

#include "mivo_shell/context.hpp"

namespace mivo_app {

mivo_shell::AppConfig application_config();

}  // namespace mivo_app
