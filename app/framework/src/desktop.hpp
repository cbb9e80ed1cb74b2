// What the shell asks of the Linux desktop around it: opening things with
// the user's default handlers, the launcher badge and the file manager.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "mivo/result.hpp"

namespace mivo_shell {

// Starts `xdg-open target` without waiting for it. Error when the program
// cannot be started: "open {target}: {why}".
mivo::Status open_with_default_handler(const std::string& target);

// Sends the launcher-entry update that docks and panels read for the
// application `desktop_id` ("{id}.desktop"): a number shows as a count, any
// other or empty text hides the count. Nothing when `bus` is null.
void send_launcher_badge(GDBusConnection* bus, const std::string& desktop_id, const std::string& text);

// Sends the launcher-entry update that marks the application as wanting
// the user's attention (docks draw its icon so), or ends that mark.
void send_launcher_urgency(GDBusConnection* bus, const std::string& desktop_id, bool urgent);

// Asks the file manager (org.freedesktop.FileManager1) to show `path`
// selected; when no file manager answers, calls `fallback` with the path's
// folder. Main thread; the answer arrives later in the main loop.
void show_in_file_manager(GDBusConnection* bus, const std::string& path,
                          std::function<void(const std::string& folder)> fallback);

}  // namespace mivo_shell
