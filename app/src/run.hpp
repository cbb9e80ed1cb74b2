// Start-up: registers the services and plugins, builds the context and the
// application, and hands the main thread to the event loop.
#pragma once

namespace mivo_app {

// Builds and runs the application; returns only through the process ending.
[[noreturn]] void run();

}  // namespace mivo_app
