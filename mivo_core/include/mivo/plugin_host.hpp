// The engine's table of validated plugins, filled from a plugin list, and
// the two ways of running one: with its output lines streamed as events and
// its exit code as the result, or with its standard output read as one JSON
// value. A cheap handle: copies share one table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/direct_download.hpp"
#include "mivo/event.hpp"
#include "mivo/plugin_entry.hpp"
#include "mivo/plugin_process.hpp"
#include "mivo/result.hpp"

namespace mivo {

class PluginHost {
 public:
  // An empty table whose events go to `events`.
  explicit PluginHost(EventSink events);

  // Reads the list and replaces the table whole with its valid entries
  // (PluginLoaded for each; PluginValidationFailed and a line on standard
  // error for each invalid one). A list that cannot be read changes nothing
  // and its error is returned.
  Status load_plugin_list_json(std::string_view text) const;

  // A copy of the entry under `id`.
  std::optional<PluginEntry> find(std::string_view id) const;

  // Runs the plugin with default_args then `args`, sending PluginStdout
  // (with its id) and PluginStderr (with "exec") per line. Answers its exit
  // code; a code other than 0 also sends PluginFailed. Errors: "plugin not
  // found", "plugin has no cmd_path", "plugin {} is disabled", a checksum
  // that no longer matches, a start failure (NotFound when the program is
  // not there), "plugin {} ended by signal {}", and a run its cancel flag
  // stopped (Failure::cancelled).
  Result<std::int32_t> execute_cmd(std::string_view id, const std::vector<std::string>& args,
                                   const ProcessOptions& options = {}) const;

  // Runs the plugin and reads its standard output (decoded lossily) as one
  // JSON value. Errors as above, plus "plugin {} exited with {}" and the JSON
  // reader's message.
  Result<nlohmann::json> execute_plugin_json(std::string_view id, const std::vector<std::string>& args,
                                             const ProcessOptions& options = {}) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mivo
