#include "config.hpp"

namespace mivo_app {

// Compiled into each executable with the build's version (MIVO_APP_VERSION).
const char* application_version() { return MIVO_APP_VERSION; }

}  // namespace mivo_app
