// Task commands: each forwards to one operation of the core.
#include "bodies.hpp"

#include <fmt/format.h>

#include "mivo/core.hpp"
#include "mivo/debug_log.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/url.hpp"
#include "mivo/url_task.hpp"
#include "mivo/url_task_meta.hpp"
#include "mivo/uuid.hpp"
#include "run_download.hpp"

namespace mivo::plugin::bodies {

Answer add_url_task(Call& call, const std::string& url, const std::optional<std::string>& headers_json,
                    const std::optional<std::string>& meta_json) {
  Core& core = call.core();
  std::string id = uuid_v4();
  const bool hls = m3u8::is_m3u8_url(url);
  std::string kind = hls ? "m3u8" : "ytdlp";
  const UrlTaskMeta meta = read_url_task_meta(meta_json);
  std::optional<std::string> stored_meta = meta_json;
  std::optional<std::string> shown_name = meta.name;
  if (hls) {
    // Every HLS task gets a name of its own before it is registered, so two
    // tasks never share a work folder or replace each other's file, and a
    // resumed run finds the same name in the stored meta. A stream sent
    // without one is named after its address, and its card says so too.
    if (!shown_name) shown_name = stream_task_name(std::nullopt, url);
    const std::string folder = meta.output_dir.value_or(core.effective_download_dir());
    auto name = core.reserve_output_name(id, folder, *shown_name);
    if (!name) return fail(std::move(name).error());
    UrlTaskMeta named = meta;
    named.name = *name;
    stored_meta = write_url_task_meta(named);
  }
  SharedFlag cancel =
      core.register_download_task(id, kind, url, std::nullopt, shown_name, std::nullopt, headers_json, stored_meta);
  fmt::print(stderr, "[mivo-plugin] add_url_task: id={} url={} kind={}\n", id, redact_query(url), kind);
  start_run_download(core, id, url, headers_json, std::move(stored_meta), std::move(cancel));
  return nlohmann::json(std::move(id));
}

Answer add_custom_task(Call& call, const std::string& manifest_json) {
  // The manifest is the core's to read; a bad one ends the task "Failed".
  return nlohmann::json(call.core().add_task(TaskSpec::Custom{manifest_json}));
}

Answer pause_task(Call& call, const std::string& task_id) { return nlohmann::json(call.core().pause(task_id)); }

Answer remove_task(Call& call, const std::string& task_id, bool remove_files) {
  return nlohmann::json(call.core().remove(task_id, remove_files));
}

Answer list_tasks(Call& call) { return record(call.core().list_tasks()); }

Answer pause_all(Call& call) { return nlohmann::json(call.core().pause_all()); }

Answer resume_task(Call& call, const std::string& task_id) {
  debug_log(fmt::format("[cmd] resume_task id={}", task_id));
  return nlohmann::json(call.core().resume(task_id));
}

Answer resume_all(Call& call) { return nlohmann::json(call.core().resume_all()); }

Answer reset_and_resume(Call& call, const std::string& task_id) {
  debug_log(fmt::format("[cmd] reset_and_resume id={}", task_id));
  return nlohmann::json(call.core().reset_and_resume(task_id));
}

Answer clear_completed(Call& call) { return nlohmann::json(call.core().clear_completed()); }

Answer count_aged_completed(Call& call, std::int64_t since, std::int64_t until) {
  return nlohmann::json(call.core().count_aged_completed(since, until));
}

Answer get_task(Call& call, const std::string& task_id) {
  auto view = call.core().get_task(task_id);
  if (!view) return nlohmann::json::object();
  return record(*view);
}

Answer set_task_ad_cut(Call& call, const std::string& task_id, bool cut) {
  if (Status s = call.core().set_task_ad_cut(task_id, cut); !s) return fail(s.error());
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
