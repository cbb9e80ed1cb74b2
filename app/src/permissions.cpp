/*
 * Turns a table of plugins and their commands into grant names and gives them to the window
 * "main", together with the address patterns for the opener. The table and the name list are each
 * built once on first use and then shared; the permission set is built anew on each call.
 */
#include "permissions.hpp"

#include <string_view>
#include <utility>

#include "mivo_plugin/plugin.hpp"

namespace mivo_app {
namespace {

// Holds views, not copies, so the names must outlive the table, which lasts until the process
// ends. String literals do.
struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The commands of the application's own plugin, as its command table names
// them.
std::vector<std::string_view> mivo_commands() {
  // Taken from the plugin's own table, so a command added there is granted without a change here.
  // Commands of the other plugins must be added to the table below by hand.
  std::vector<std::string_view> names;
  for (const auto& command : mivo::plugin::Plugin::commands()) names.push_back(command.name);
  return names;
}

// Per plugin, the commands its default permission set allows (mivo: all of
// its own; dialog: only open and save; opener: its defaults plus open_path).
const std::vector<PluginGrants>& grant_table() {
  // Its order is the order of granted_commands(). A function-local static is initialised once even
  // when several threads arrive together.
  static const std::vector<PluginGrants> table = {
      {mivo::plugin::kPluginName, mivo_commands()},
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "desktop_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
      {"dialog", {"open", "save"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"shell", {"open"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return table;
}

}  // namespace

// Joins each plugin with each of its commands: the dialog row with "open" and "save" becomes
// "plugin:dialog|open" and "plugin:dialog|save". The returned reference stays valid because the
// list is static.
const std::vector<std::string>& granted_commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [plugin, commands] : grant_table())
      for (auto command : commands) out.push_back("plugin:" + std::string(plugin) + "|" + std::string(command));
    return out;
  }();
  return names;
}

// Returns a fresh set, so a caller can add grants of its own, as generated_context() does, without
// changing what the next caller gets.
mivo_shell::PermissionSet permission_set() {
  mivo_shell::PermissionSet set;
  // The grants name only the window "main"; a window with another label gets nothing from this
  // set.
  for (const auto& name : granted_commands()) set.grant(name, "main");
  // The address scope is kept apart from the command grants: granting open_url does not add a
  // pattern, so a further scheme needs its own entry here.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) set.allow_opener_url(url);
  return set;
}

}  // namespace mivo_app
