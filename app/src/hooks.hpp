// The shell's hooks and handlers: window, Dock-like reopen and tray. All run
// on the main thread, called by the event loop.
#pragma once

#include <string>

#include "mivo/result.hpp"
#include "mivo_shell/app.hpp"

namespace mivo_app {

// Setup hook, once at the first ready event: builds the tray, then shows
// and focuses the window "main".
mivo::Status setup_app(mivo_shell::App& app);

// A close request hides the window while a tray host can bring it back, and
// quits the application where there is none.
void handle_window_event(mivo_shell::App& app, mivo_shell::Window& window, mivo_shell::WindowEvent& event);

// A second launch of the application brings the window forward.
void handle_run_event(mivo_shell::App& app, mivo_shell::RunEvent event);

// The tray menu: "show", "pause_all", "resume_all", "quit".
void handle_tray_menu_event(mivo_shell::App& app, const std::string& item_id);

// Shows, unminimises and focuses the window "main", if there is one.
void bring_window_forward(mivo_shell::App& app);

}  // namespace mivo_app
