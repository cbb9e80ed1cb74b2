// The user's URL rules and the plugin rule files.
#include "bodies.hpp"

#include "mivo/core.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/rules.hpp"
#include "mivo/ws.hpp"

namespace mivo::plugin::bodies {

Answer load_rules(Call& call, const std::string& dir) {
  // The reason of a failed load is not reported; the entries stay as they were.
  return nlohmann::json(static_cast<bool>(call.core().load_rules_dir(dir)));
}

Answer rule_hit(Call& call, const std::string& url) { return written_text(call.core().rule_hit_json(url)); }

// Rule lists answer as generic values: every object's keys in ascending
// order (the stored "rules.json" keeps its own layout).
Answer get_rules(Call& call) { return nlohmann::json(json::to_value(call.core().get_merged_rules())); }

Answer get_user_rules(Call& call) { return nlohmann::json(json::to_value(call.core().get_user_rules())); }

Answer save_user_rules(Call& call, const std::string& rules_json) {
  auto rules = rules_from_json(rules_json);
  if (!rules) return fail(rules.error());
  if (Status s = call.core().save_user_rules(*rules); !s) return fail(s.error());
  // Connected extensions hear of the rules now in effect; the broadcast
  // only queues, so the slot's read lock is held briefly.
  call.state.ws_handle.with_shared([&](WsHandle& handle) { handle.broadcast_rules(call.core().get_merged_rules()); });
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
