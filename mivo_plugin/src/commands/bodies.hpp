// The command bodies that run after the common steps (arguments decoded,
// state checked). Each answers the JSON value the call resolves with or the
// text it is rejected with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../command.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/result.hpp"
#include "mivo_plugin/args.hpp"

namespace mivo::plugin::bodies {

using detail::Call;
using Answer = Result<JsonAnswer>;

// The answer of a record, written in its declared key order.
template <class T>
Answer record(const T& value) {
  return JsonAnswer::written(json::write(value));
}

// The answer of JSON text made by the engine, kept as it is; text that is
// no JSON value fails with the reader's message.
Answer written_text(std::string text);

// ----- start-up
Answer init_core(Call& call, const InitArgs& args);

// ----- tasks
Answer add_url_task(Call& call, const std::string& url, const std::optional<std::string>& headers_json,
                    const std::optional<std::string>& meta_json);
Answer add_custom_task(Call& call, const std::string& manifest_json);
Answer pause_task(Call& call, const std::string& task_id);
Answer remove_task(Call& call, const std::string& task_id, bool remove_files);
Answer list_tasks(Call& call);
Answer pause_all(Call& call);
Answer resume_task(Call& call, const std::string& task_id);
Answer resume_all(Call& call);
Answer reset_and_resume(Call& call, const std::string& task_id);
Answer clear_completed(Call& call);
Answer count_aged_completed(Call& call, std::int64_t since, std::int64_t until);
Answer get_task(Call& call, const std::string& task_id);
Answer set_task_ad_cut(Call& call, const std::string& task_id, bool cut);

// ----- history
Answer history(Call& call, const std::optional<std::string>& query_json);
Answer delete_history(Call& call, const std::string& task_id);
Answer delete_history_before(Call& call, std::int64_t cutoff);

// ----- rule files and URL rules
Answer load_rules(Call& call, const std::string& dir);
Answer rule_hit(Call& call, const std::string& url);
Answer get_rules(Call& call);
Answer get_user_rules(Call& call);
Answer save_user_rules(Call& call, const std::string& rules_json);

// ----- plugins and page preview
Answer load_plugin_list(Call& call, const std::string& plugin_list_json);
Answer execute_plugin_cmd(Call& call, const std::string& plugin_id, const std::vector<std::string>& args);
Answer preview(Call& call, const std::string& url, const std::optional<std::string>& headers_json);
// The body of `preview` with the resolver's time-out given (the command's
// is the bridge's 60 s).
Answer preview_within(const Core& core, const std::string& url, std::chrono::seconds timeout);

// ----- managed tools
Answer ffmpeg_status(Call& call);
Answer install_ffmpeg(Call& call);

// ----- settings
Answer get_settings(Call& call);
Answer update_settings(Call& call, const std::string& settings_json);

// ----- prompts and links
Answer respond_event(Call& call, const std::string& id, const std::string& payload_json);
Answer open_url(Call& call, const std::string& url);
Answer fail_retry(Call& call, const std::string& task_id, const std::string& url, bool incognito);

// ----- thumbnails
Answer thumbnail(Call& call, const ThumbnailIn& input);

// ----- diagnostic packs
Answer list_diagnostic_packs(Call& call);
Answer delete_diagnostic_pack(Call& call, const std::string& id);
Answer cleanup_diagnostic_packs(Call& call);

// ----- desktop
Answer path_exists(Call& call, const std::string& path);
Answer set_file_tag(Call& call, const std::string& path, std::uint8_t color);
Answer focus_window(Call& call);
Answer reveal_in_finder(Call& call, const std::string& path);

// ----- browser bridge and extension folder
Answer start_ws_server(Call& call, const WsStartArgs& args);
Answer stop_ws_server(Call& call);
Answer ws_server_port(Call& call);
Answer setup_extension(Call& call, const std::string& zip_path, const std::string& folder);
Answer get_extension_info(Call& call, const std::string& zip_path, const std::string& folder);

// ----- Python
Answer python_status(Call& call);
Answer init_python(Call& call, const PythonInitArgs& args);
Answer resolve_url(Call& call, const std::string& url);
Answer check_ytdlp_update(Call& call, const PythonInitArgs& args);
Answer ensure_ytdlp(Call& call, const PythonInitArgs& args);

}  // namespace mivo::plugin::bodies
