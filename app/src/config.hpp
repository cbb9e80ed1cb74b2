// The application's fixed configuration: identity, the one window, the
// package information, the updater's endpoint and key.
#pragma once

#include "mivo_shell/context.hpp"

namespace mivo_app {

mivo_shell::AppConfig application_config();

// The build's version; defined beside each executable's entry point, so a
// test program can carry another one.
const char* application_version();

}  // namespace mivo_app
