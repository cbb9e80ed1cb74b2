// The tray icon "main-tray" and its menu.
#pragma once

#include "mivo/result.hpp"
#include "mivo_shell/app.hpp"

namespace mivo_app {

// Builds the menu (Show Mivo 2, Pause All, Resume All, Quit) and the tray
// icon; the framework keeps the tray for the life of the process.
mivo::Status create_tray(mivo_shell::App& app);

}  // namespace mivo_app
