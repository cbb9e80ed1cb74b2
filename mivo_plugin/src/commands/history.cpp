// History commands: the list is read on the caller's thread, deletions are
// queued to the database worker and answered at once.
#include "bodies.hpp"
#include "mivo/core.hpp"
#include "mivo/json_reader.hpp"

namespace mivo::plugin::bodies {

Answer history(Call& call, const std::optional<std::string>& query_json) {
  auto text = call.core().history_json(query_json);
  if (!text) return fail(text.error());
  return written_text(std::move(*text));
}

Answer delete_history(Call& call, const std::string& task_id) {
  call.core().delete_history(task_id);
  return nlohmann::json(nullptr);
}

Answer delete_history_before(Call& call, std::int64_t cutoff) {
  call.core().delete_history_before(cutoff);
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
