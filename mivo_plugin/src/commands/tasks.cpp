// Task commands: each forwards to one operation of the core.
#include "bodies.hpp"

#include <fmt/format.h>

#include "mivo/core.hpp"
#include "mivo/debug_log.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/url_runner.hpp"
#include "mivo/url_task.hpp"
#include "mivo/url_task_meta.hpp"
#include "mivo/uuid.hpp"

namespace mivo::plugin::bodies {

Answer add_url_task(Call& call, const std::string& url, const std::optional<std::string>& headers_json,
                    const std::optional<std::string>& meta_json) {
  UrlTask task{.core = call.core(),
               .task_id = uuid_v4(),
               .url = url,
               .headers = task_headers_from_json(headers_json),
               .meta = read_url_task_meta(meta_json)};
  // The card shows the name the interface sent, even where the output's
  // name had to be another; a stream sent without one is named after its
  // address, and its card says so too.
  task.meta.title = task.meta.name;
  if (!task.meta.title && m3u8::is_m3u8_url(url)) task.meta.title = stream_task_name(std::nullopt, url);
  std::string id = task.task_id;
  if (Status started = start_new_url_task(std::move(task)); !started) return fail(std::move(started).error());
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
