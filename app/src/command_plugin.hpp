// The command layer's plugin "mivo", adapted to the framework: one command
// handler per command of the plugin, each dispatching on the worker thread
// it runs on, and the framework's application handle as the plugin's host.
#pragma once

#include "mivo_plugin/plugin.hpp"
#include "mivo_shell/plugin.hpp"

namespace mivo_app {

// `plugin` as the framework's plugin "mivo". Under `automation`, the
// environment variable MIVO_TEST_FAULT_COMMAND may name one command whose
// body then throws, so tests can watch the fault report reach the page.
mivo_shell::Plugin command_plugin(const mivo::plugin::Plugin& plugin, bool automation);

}  // namespace mivo_app
