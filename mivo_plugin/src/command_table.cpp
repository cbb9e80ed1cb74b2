// The 50 commands of the plugin in the order they are registered: answer
// type, name, what the command needs from the state, body, argument keys and
// types. An answer that is free-form JSON is `Generic` (unknown to the
// interface).
#include "command.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/answer_records.hpp"
#include "commands/bodies.hpp"
#include "mivo/diagnostic.hpp"
#include "mivo/extension_installer.hpp"
#include "mivo/plugin_update.hpp"
#include "mivo/rule_files.hpp"
#include "mivo/rules.hpp"
#include "mivo/settings.hpp"
#include "mivo/task_store.hpp"
#include "mivo/task_view.hpp"
#include "mivo/ytdlp_media.hpp"
#include "mivo_plugin/args.hpp"

namespace mivo::plugin::detail {
namespace {

using Text = std::string;
using TextList = std::vector<std::string>;
using Nothing = std::nullptr_t;
using Generic = nlohmann::json;
using Count = std::uint32_t;
using Port = std::uint16_t;
using extension::ExtensionInfo;
namespace b = bodies;
using b::FfmpegInstalled;
using b::FfmpegStatus;
using b::PythonInitResult;
using b::PythonStatus;
using b::YtdlpVersion;
using Thumbnail = json::OneOf<b::ThumbnailFile, b::ThumbnailData>;

// Builds the rows in registration order. Within a row, the template argument is the declared
// answer type, the braces hold the command's name and what it needs of the state, and the rest is
// the body with one `arg` or `opt` for each parameter after `Call&`. Every body returns the same
// `Answer`, so its signature cannot show that a declared type has gone stale: when a body starts
// to answer something else, change its row by hand.
std::vector<Command> build() {
  // `none` marks bodies that must work before there is a core. `init_core` has to be one of them,
  // since it is what puts the core in place; asking for `core` there would leave no way to start.
  // `init_python` and `ensure_ytdlp` look the core up themselves and simply take no set-up hold
  // when it is absent.
  constexpr Needs none = Needs::nothing;
  // For bodies that call `call.core()` or `call.plugins()`; both come from the engine that
  // `init_core` stores. A body that begins to use either must have its row moved from `none` to
  // this.
  constexpr Needs core = Needs::core;
  // Argument keys are matched to body parameters by position, not by name: `delete_history` reads
  // the key "id" into `task_id`, and `setup_extension` reads "appDataDir" into `folder`. With
  // {"taskId": "a1", "removeFiles": true}, `remove_task` runs as remove_task(call, "a1", true).
  // Two neighbours of the same type, such as "taskId" and "url" of `fail_retry`, could be swapped
  // without a compile error. An `opt` key reaches its body as a `std::optional`. `resolve_url`
  // uses `call.python` without a test of its own, so its row must keep `Needs::python_bridge`.
  return {
      command<Nothing>({"init_core", none}, b::init_core, arg<InitArgs>("args")),
      command<Text>({"add_url_task", core}, b::add_url_task, arg<Text>("url"), opt<Text>("headersJson"),
                    opt<Text>("metaJson")),
      command<Text>({"add_custom_task", core}, b::add_custom_task, arg<Text>("manifestJson")),
      command<bool>({"pause_task", core}, b::pause_task, arg<Text>("taskId")),
      command<bool>({"remove_task", core}, b::remove_task, arg<Text>("taskId"), arg<bool>("removeFiles")),
      command<std::vector<TaskSummary>>({"list_tasks", core}, b::list_tasks),
      command<Count>({"pause_all", core}, b::pause_all),
      command<bool>({"resume_task", core}, b::resume_task, arg<Text>("taskId")),
      command<Count>({"resume_all", core}, b::resume_all),
      command<bool>({"reset_and_resume", core}, b::reset_and_resume, arg<Text>("taskId")),
      command<Count>({"clear_completed", core}, b::clear_completed),
      command<Count>({"count_aged_completed", core}, b::count_aged_completed, arg<std::int64_t>("since"),
                     arg<std::int64_t>("until")),
      command<json::AnyKeysOf<TaskView>>({"get_task", core}, b::get_task, arg<Text>("taskId")),
      command<HistoryList>({"history", core}, b::history, opt<Text>("queryJson")),
      command<Nothing>({"delete_history", core}, b::delete_history, arg<Text>("id")),
      command<Nothing>({"delete_history_before", core}, b::delete_history_before, arg<std::int64_t>("cutoff")),
      command<bool>({"load_rules", core}, b::load_rules, arg<Text>("dir")),
      command<json::AnyKeysOf<RuleHit>>({"rule_hit", core}, b::rule_hit, arg<Text>("url")),
      command<bool>({"load_plugin_list", core}, b::load_plugin_list, arg<Text>("pluginListJson")),
      command<std::int32_t>({"execute_plugin_cmd", core}, b::execute_plugin_cmd, arg<Text>("pluginId"),
                            arg<TextList>("args")),
      command<Generic>({"preview", core}, b::preview, arg<Text>("url"), opt<Text>("headersJson")),
      command<bool>({"respond_event", core}, b::respond_event, arg<Text>("id"), arg<Text>("payloadJson")),
      command<Nothing>({"open_url", core}, b::open_url, arg<Text>("url")),
      command<Nothing>({"fail_retry", core}, b::fail_retry, arg<Text>("taskId"), arg<Text>("url"),
                       arg<bool>("incognito")),
      command<Nothing>({"reveal_in_finder", none}, b::reveal_in_finder, arg<Text>("path")),
      command<Thumbnail>({"thumbnail", core}, b::thumbnail, arg<ThumbnailIn>("input")),
      command<Port>({"start_ws_server", Needs::ws_start}, b::start_ws_server, arg<WsStartArgs>("args")),
      command<Nothing>({"stop_ws_server", none}, b::stop_ws_server),
      command<std::optional<Port>>({"ws_server_port", none}, b::ws_server_port),
      command<PythonInitResult>({"init_python", none}, b::init_python, arg<PythonInitArgs>("args")),
      command<YtdlpVersion>({"ensure_ytdlp", none}, b::ensure_ytdlp, arg<PythonInitArgs>("args")),
      command<UpdateCheckResult>({"check_ytdlp_update", none}, b::check_ytdlp_update, arg<PythonInitArgs>("args")),
      command<PythonStatus>({"python_status", none}, b::python_status),
      command<FfmpegStatus>({"ffmpeg_status", none}, b::ffmpeg_status),
      command<FfmpegInstalled>({"install_ffmpeg", none}, b::install_ffmpeg),
      command<ytdlp::MediaInfo>({"resolve_url", Needs::python_bridge}, b::resolve_url, arg<Text>("url")),
      command<AppSettings>({"get_settings", core}, b::get_settings),
      command<Nothing>({"update_settings", core}, b::update_settings, arg<Text>("settingsJson")),
      command<std::vector<Rule>>({"get_rules", core}, b::get_rules),
      command<std::vector<Rule>>({"get_user_rules", core}, b::get_user_rules),
      command<Nothing>({"save_user_rules", core}, b::save_user_rules, arg<Text>("rulesJson")),
      command<ExtensionInfo>({"setup_extension", none}, b::setup_extension, arg<Text>("zipPath"),
                             arg<Text>("appDataDir")),
      command<std::optional<ExtensionInfo>>({"get_extension_info", none}, b::get_extension_info, arg<Text>("zipPath"),
                                            arg<Text>("appDataDir")),
      command<Nothing>({"focus_window", none}, b::focus_window),
      command<Nothing>({"set_file_tag", none}, b::set_file_tag, arg<Text>("path"), arg<std::uint8_t>("color")),
      command<bool>({"path_exists", none}, b::path_exists, arg<Text>("path")),
      command<std::vector<DiagnosticPack>>({"list_diagnostic_packs", core}, b::list_diagnostic_packs),
      command<Nothing>({"delete_diagnostic_pack", core}, b::delete_diagnostic_pack, arg<Text>("id")),
      command<Nothing>({"cleanup_diagnostic_packs", core}, b::cleanup_diagnostic_packs),
      command<Nothing>({"set_task_ad_cut", core}, b::set_task_ad_cut, arg<Text>("taskId"), arg<bool>("cut")),
  };
}

}  // namespace

// Hands out the one shared table by const reference, so callers see the same rows in the same
// order and cannot alter them. The reference stays good until static objects are destroyed at
// exit.
const std::vector<Command>& command_table() {
  // Built on the first call and kept; the language guarantees that threads arriving together wait
  // for a single `build()`. Being local, it also does not depend on the order in which other
  // files' globals are set up.
  static const std::vector<Command> table = build();
  return table;
}

}  // namespace mivo::plugin::detail
