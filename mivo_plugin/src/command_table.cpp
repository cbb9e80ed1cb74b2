// The 50 commands of the plugin in the order they are registered: name,
// what the command needs from the state, body, argument keys and types.
#include <cstdint>
#include <string>
#include <vector>

#include "command.hpp"
#include "commands/bodies.hpp"
#include "mivo_plugin/args.hpp"

namespace mivo::plugin::detail {
namespace {

using Text = std::string;
using TextList = std::vector<std::string>;
namespace b = bodies;

std::vector<Command> build() {
  constexpr Needs none = Needs::nothing;
  constexpr Needs core = Needs::core;
  // Bodies whose engine part has not landed yet.
  auto later = [](Call& call, const auto&... a) { return b::unavailable(call, a...); };
  return {
      command({"init_core", none}, later, arg<InitArgs>("args")),
      command({"add_url_task", core}, later, arg<Text>("url"), opt<Text>("headersJson"),
              opt<Text>("metaJson")),
      command({"add_custom_task", core}, later, arg<Text>("manifestJson")),
      command({"pause_task", core}, later, arg<Text>("taskId")),
      command({"remove_task", core}, later, arg<Text>("taskId"), arg<bool>("removeFiles")),
      command({"list_tasks", core}, later),
      command({"pause_all", core}, later),
      command({"resume_task", core}, later, arg<Text>("taskId")),
      command({"resume_all", core}, later),
      command({"reset_and_resume", core}, later, arg<Text>("taskId")),
      command({"clear_completed", core}, later),
      command({"count_aged_completed", core}, later, arg<std::int64_t>("since"),
              arg<std::int64_t>("until")),
      command({"get_task", core}, later, arg<Text>("taskId")),
      command({"history", core}, later, opt<Text>("queryJson")),
      command({"delete_history", core}, later, arg<Text>("id")),
      command({"delete_history_before", core}, later, arg<std::int64_t>("cutoff")),
      command({"load_rules", core}, later, arg<Text>("dir")),
      command({"rule_hit", core}, later, arg<Text>("url")),
      command({"load_plugin_list", core}, later, arg<Text>("pluginListJson")),
      command({"execute_plugin_cmd", core}, later, arg<Text>("pluginId"), arg<TextList>("args")),
      command({"preview", core}, later, arg<Text>("url"), opt<Text>("headersJson")),
      command({"respond_event", core}, later, arg<Text>("id"), arg<Text>("payloadJson")),
      command({"open_url", core}, later, arg<Text>("url")),
      command({"fail_retry", core}, later, arg<Text>("taskId"), arg<Text>("url"),
              arg<bool>("incognito")),
      command({"reveal_in_finder", none}, b::reveal_in_finder, arg<Text>("path")),
      command({"thumbnail", core}, later, arg<ThumbnailIn>("input")),
      command({"start_ws_server", Needs::ws_start}, later, arg<WsStartArgs>("args")),
      command({"stop_ws_server", none}, later),
      command({"ws_server_port", none}, later),
      command({"init_python", none}, later, arg<PythonInitArgs>("args")),
      command({"ensure_ytdlp", none}, later, arg<PythonInitArgs>("args")),
      command({"check_ytdlp_update", none}, later, arg<PythonInitArgs>("args")),
      command({"python_status", none}, b::python_status),
      command({"ffmpeg_status", none}, later),
      command({"install_ffmpeg", none}, later),
      command({"resolve_url", Needs::python_bridge}, later, arg<Text>("url")),
      command({"get_settings", core}, later),
      command({"update_settings", core}, later, arg<Text>("settingsJson")),
      command({"get_rules", core}, later),
      command({"get_user_rules", core}, later),
      command({"save_user_rules", core}, later, arg<Text>("rulesJson")),
      command({"setup_extension", none}, later, arg<Text>("zipPath"), arg<Text>("appDataDir")),
      command({"get_extension_info", none}, later, arg<Text>("zipPath"), arg<Text>("appDataDir")),
      command({"focus_window", none}, b::focus_window),
      command({"set_file_tag", none}, b::set_file_tag, arg<Text>("path"), arg<std::uint8_t>("color")),
      command({"path_exists", none}, b::path_exists, arg<Text>("path")),
      command({"list_diagnostic_packs", core}, later),
      command({"delete_diagnostic_pack", core}, later, arg<Text>("id")),
      command({"cleanup_diagnostic_packs", core}, later),
      command({"set_task_ad_cut", core}, later, arg<Text>("taskId"), arg<bool>("cut")),
  };
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build();
  return table;
}

}  // namespace mivo::plugin::detail
