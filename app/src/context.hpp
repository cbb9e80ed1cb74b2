// The generated application context: configuration, embedded web interface,
// permission set and window icon.
#pragma once

#include <string>
#include <vector>

#include "mivo_shell/context.hpp"

namespace mivo_app {

// Assembles the context; throws when the embedded tables are unusable.
// `extra_grants` are granted to the window "main" besides the fixed set.
mivo_shell::Context generated_context(const std::vector<std::string>& extra_grants);

// Builds the context on its own thread with an 8 MiB stack and waits for
// it. A fault there ends the process with exit code 101 and one line on
// standard error.
mivo_shell::Context build_context_on_thread(const std::vector<std::string>& extra_grants);

}  // namespace mivo_app
