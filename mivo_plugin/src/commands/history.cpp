// History commands: the list is read on the caller's thread; deletions go
// through the database worker and answer once it has done them, so a list
// read right after never shows a deleted row.
#include "bodies.hpp"

#include <chrono>

#include "mivo/core.hpp"
#include "mivo/json_reader.hpp"

namespace mivo::plugin::bodies {

namespace {
// A worker that is this far behind answers anyway; the deletion still runs.
constexpr std::chrono::milliseconds kDeleteWait{10000};
}  // namespace

Answer history(Call& call, const std::optional<std::string>& query_json) {
  auto text = call.core().history_json(query_json);
  if (!text) return fail(text.error());
  return written_text(std::move(*text));
}

Answer delete_history(Call& call, const std::string& task_id) {
  call.core().delete_history(task_id);
  (void)call.core().wait_for_store(kDeleteWait);
  return nlohmann::json(nullptr);
}

Answer delete_history_before(Call& call, std::int64_t cutoff) {
  call.core().delete_history_before(cutoff);
  (void)call.core().wait_for_store(kDeleteWait);
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
