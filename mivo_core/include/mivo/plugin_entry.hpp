// Plugin entries: one record per external tool the engine may run, the
// accepted shapes of a plugin list, the validation of one entry and the
// BLAKE3 file checksum it rests on. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/json_record.hpp"
#include "mivo/result.hpp"

namespace mivo {

enum class PluginType { Command, JavaScript, Python };

// "command", "javascript" (alias "js") and "python", compared with case.
constexpr auto json_shape(json::Type<PluginType>) {
  using json::variant;
  return json::enumeration<PluginType>("PluginType", variant("command", PluginType::Command),
                                       variant("javascript", PluginType::JavaScript),
                                       variant("js", PluginType::JavaScript), variant("python", PluginType::Python));
}

// "Command", "JavaScript" or "Python".
std::string_view plugin_type_name(PluginType type);

struct PluginEntry {
  std::string id;
  std::optional<std::string> name;
  PluginType type = PluginType::Command;
  std::optional<std::string> version;
  std::optional<std::string> cmd_path;
  std::vector<std::string> default_args;
  std::optional<std::string> cmd_checksum;
  std::optional<std::string> script_path;
  std::optional<std::string> script_checksum;
  std::optional<std::string> python_module;
  bool enabled = true;
  std::optional<std::string> description;
  std::optional<std::string> license;
  bool as_downloader = false;
  bool handle_stdout = false;
  bool handle_stderr = false;
  std::vector<std::string> protocols;

  bool operator==(const PluginEntry&) const = default;
};

constexpr auto json_shape(json::Type<PluginEntry>) {
  using json::field;
  using P = PluginEntry;
  return json::record<P>(
      "PluginEntry", field("id", &P::id), field("name", &P::name).skip_if_none(), field("type", &P::type).or_default(),
      field("version", &P::version).skip_if_none(), field("cmd_path", &P::cmd_path).skip_if_none(),
      field("default_args", &P::default_args).or_default(), field("cmd_checksum", &P::cmd_checksum).skip_if_none(),
      field("script_path", &P::script_path).skip_if_none(),
      field("script_checksum", &P::script_checksum).skip_if_none(),
      field("python_module", &P::python_module).skip_if_none(), field("enabled", &P::enabled).or_default(),
      field("description", &P::description).skip_if_none(), field("license", &P::license).skip_if_none(),
      field("as_downloader", &P::as_downloader).or_default(), field("handle_stdout", &P::handle_stdout).or_default(),
      field("handle_stderr", &P::handle_stderr).or_default(), field("protocols", &P::protocols).or_default());
}

struct PluginValidation {
  std::string id;
  bool valid = false;
  std::optional<std::string> error;  // set exactly when not valid

  bool operator==(const PluginValidation&) const = default;
};

// The entries of a plugin list in the order given: a JSON array of entries,
// or an object whose "plugins" member is that array (any other object gives
// no entries). Errors: the JSON reader's message, "Expected array or object
// with 'plugins' field", "Failed to parse plugin entry: {}".
Result<std::vector<PluginEntry>> parse_plugin_list(std::string_view text);

// Checks one entry by its type: a command needs an absolute existing
// cmd_path (and a matching cmd_checksum when given), a script an existing
// script_path (and a matching script_checksum), a Python module a bridge.
PluginValidation validate_plugin(const PluginEntry& entry, bool python_available);

// Whether the BLAKE3 digest of the file equals `expected` (64 hex digits,
// letter case ignored). Errors: "Cannot open file for checksum: {}",
// "Read error during checksum: {}".
Result<bool> verify_file_checksum(const std::filesystem::path& path, std::string_view expected);

// None when the file matches `checksum`; else verify_file_checksum's error,
// or `mismatch_text` followed by the path.
std::optional<std::string> checksum_problem(const std::string& path, std::string_view checksum,
                                            std::string_view mismatch_text);

}  // namespace mivo
