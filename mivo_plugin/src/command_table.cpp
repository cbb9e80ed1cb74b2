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
  return {
      command({"init_core", none}, b::init_core, arg<InitArgs>("args")),
      command({"add_url_task", core}, b::add_url_task, arg<Text>("url"), opt<Text>("headersJson"),
              opt<Text>("metaJson")),
      command({"add_custom_task", core}, b::add_custom_task, arg<Text>("manifestJson")),
      command({"pause_task", core}, b::pause_task, arg<Text>("taskId")),
      command({"remove_task", core}, b::remove_task, arg<Text>("taskId"), arg<bool>("removeFiles")),
      command({"list_tasks", core}, b::list_tasks),
      command({"pause_all", core}, b::pause_all),
      command({"resume_task", core}, b::resume_task, arg<Text>("taskId")),
      command({"resume_all", core}, b::resume_all),
      command({"reset_and_resume", core}, b::reset_and_resume, arg<Text>("taskId")),
      command({"clear_completed", core}, b::clear_completed),
      command({"count_aged_completed", core}, b::count_aged_completed, arg<std::int64_t>("since"),
              arg<std::int64_t>("until")),
      command({"get_task", core}, b::get_task, arg<Text>("taskId")),
      command({"history", core}, b::history, opt<Text>("queryJson")),
      command({"delete_history", core}, b::delete_history, arg<Text>("id")),
      command({"delete_history_before", core}, b::delete_history_before, arg<std::int64_t>("cutoff")),
      command({"load_rules", core}, b::load_rules, arg<Text>("dir")),
      command({"rule_hit", core}, b::rule_hit, arg<Text>("url")),
      command({"load_plugin_list", core}, b::load_plugin_list, arg<Text>("pluginListJson")),
      command({"execute_plugin_cmd", core}, b::execute_plugin_cmd, arg<Text>("pluginId"), arg<TextList>("args")),
      command({"preview", core}, b::preview, arg<Text>("url"), opt<Text>("headersJson")),
      command({"respond_event", core}, b::respond_event, arg<Text>("id"), arg<Text>("payloadJson")),
      command({"open_url", core}, b::open_url, arg<Text>("url")),
      command({"fail_retry", core}, b::fail_retry, arg<Text>("taskId"), arg<Text>("url"), arg<bool>("incognito")),
      command({"reveal_in_finder", none}, b::reveal_in_finder, arg<Text>("path")),
      command({"thumbnail", core}, b::thumbnail, arg<ThumbnailIn>("input")),
      command({"start_ws_server", Needs::ws_start}, b::start_ws_server, arg<WsStartArgs>("args")),
      command({"stop_ws_server", none}, b::stop_ws_server),
      command({"ws_server_port", none}, b::ws_server_port),
      command({"init_python", none}, b::init_python, arg<PythonInitArgs>("args")),
      command({"ensure_ytdlp", none}, b::ensure_ytdlp, arg<PythonInitArgs>("args")),
      command({"check_ytdlp_update", none}, b::check_ytdlp_update, arg<PythonInitArgs>("args")),
      command({"python_status", none}, b::python_status),
      command({"ffmpeg_status", none}, b::ffmpeg_status),
      command({"install_ffmpeg", none}, b::install_ffmpeg),
      command({"resolve_url", Needs::python_bridge}, b::resolve_url, arg<Text>("url")),
      command({"get_settings", core}, b::get_settings),
      command({"update_settings", core}, b::update_settings, arg<Text>("settingsJson")),
      command({"get_rules", core}, b::get_rules),
      command({"get_user_rules", core}, b::get_user_rules),
      command({"save_user_rules", core}, b::save_user_rules, arg<Text>("rulesJson")),
      command({"setup_extension", none}, b::setup_extension, arg<Text>("zipPath"), arg<Text>("appDataDir")),
      command({"get_extension_info", none}, b::get_extension_info, arg<Text>("zipPath"), arg<Text>("appDataDir")),
      command({"focus_window", none}, b::focus_window),
      command({"set_file_tag", none}, b::set_file_tag, arg<Text>("path"), arg<std::uint8_t>("color")),
      command({"path_exists", none}, b::path_exists, arg<Text>("path")),
      command({"list_diagnostic_packs", core}, b::list_diagnostic_packs),
      command({"delete_diagnostic_pack", core}, b::delete_diagnostic_pack, arg<Text>("id")),
      command({"cleanup_diagnostic_packs", core}, b::cleanup_diagnostic_packs),
      command({"set_task_ad_cut", core}, b::set_task_ad_cut, arg<Text>("taskId"), arg<bool>("cut")),
  };
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build();
  return table;
}

}  // namespace mivo::plugin::detail
