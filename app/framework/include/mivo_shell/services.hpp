// The framework's optional services, each a plugin the shell registers:
//   shell         "open": a web or mail address, or an absolute local path,
//                 with the system's default handler
//   dialog        "open", "save": native file and folder choosers
//   process       "exit", "restart"
//   opener        "open_url" within the permission set's address scope
//   notification  "notify", "is_permission_granted", "request_permission"
//   updater       "check", "download", "install", "download_and_install":
//                 signed application updates from the configured endpoint
// The core services (app, event, path, tray) come with every application.
#pragma once

#include "mivo_shell/plugin.hpp"

namespace mivo_shell {

Plugin shell_service();
Plugin dialog_service();
Plugin process_service();
Plugin opener_service();
Plugin notification_service();
Plugin updater_service();

}  // namespace mivo_shell
