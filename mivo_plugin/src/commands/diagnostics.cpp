// Diagnostic packs: listed on a connection of their own, deletions queued.
#include "bodies.hpp"

#include "mivo/core.hpp"
#include "mivo/json_writer.hpp"

namespace mivo::plugin::bodies {

Answer list_diagnostic_packs(Call& call) { return record(call.core().list_diagnostic_packs()); }

Answer delete_diagnostic_pack(Call& call, const std::string& id) {
  call.core().delete_diagnostic_pack(id);
  return nlohmann::json(nullptr);
}

Answer cleanup_diagnostic_packs(Call& call) {
  call.core().cleanup_expired_diagnostic_packs();
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
