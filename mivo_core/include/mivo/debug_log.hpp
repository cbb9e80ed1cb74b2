// The opt-in trace file for task lifecycle, pause/resume decisions,
// dispatch and playlist-cache bookkeeping. Lines never go to standard error.
#pragma once

#include <string_view>

namespace mivo {

// While the environment variable MIVO_DEBUG_LOG is set (any value, the
// empty one included; read at every call), appends "{RFC 3339 UTC time}
// {message}\n" to "mivo-debug.log" in the folder "app.corvalent.mivo" under
// the application-data folder. The folder is not created; every failure
// drops the line silently.
void debug_log(std::string_view message);

}  // namespace mivo
