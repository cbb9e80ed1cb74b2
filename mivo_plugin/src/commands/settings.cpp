// The settings record, exchanged whole.
#include "bodies.hpp"

#include "mivo/core.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/settings.hpp"

namespace mivo::plugin::bodies {

// A generic value: the keys in ascending order ("settings.json" keeps the
// record's own order).
Answer get_settings(Call& call) { return nlohmann::json(json::to_value(call.core().get_settings())); }

Answer update_settings(Call& call, const std::string& settings_json) {
  // Keys left out take their defaults: the record is replaced, not merged.
  auto next = settings_from_json(settings_json);
  if (!next) return fail(next.error());
  if (Status s = call.core().update_settings(std::move(*next)); !s) return fail(s.error());
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
