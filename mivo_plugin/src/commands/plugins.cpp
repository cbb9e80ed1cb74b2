// The external plugins: load their list, run one's program.
#include "bodies.hpp"

#include "mivo/plugin_host.hpp"

namespace mivo::plugin::bodies {

Answer load_plugin_list(Call& call, const std::string& plugin_list_json) {
  // An unreadable list leaves the table as it was; its reason is not told.
  return nlohmann::json(static_cast<bool>(call.plugins().load_plugin_list_json(plugin_list_json)));
}

Answer execute_plugin_cmd(Call& call, const std::string& plugin_id, const std::vector<std::string>& args) {
  auto code = call.plugins().execute_cmd(plugin_id, args);
  if (!code) return fail(code.error());
  return nlohmann::json(*code);
}

}  // namespace mivo::plugin::bodies
