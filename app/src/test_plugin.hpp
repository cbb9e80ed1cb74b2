// A plugin "test" registered only when the application runs under test
// (MIVO_AUTOMATION=1), so end-to-end tests can reach the framework's IPC,
// events and desktop calls without the command layer.
#pragma once

#include "mivo_shell/plugin.hpp"

namespace mivo_app {

mivo_shell::Plugin test_plugin();

}  // namespace mivo_app
