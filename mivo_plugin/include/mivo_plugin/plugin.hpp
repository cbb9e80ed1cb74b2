// The application's own plugin "mivo": the one door between the web
// interface and the back end. It owns the managed state (MivoState), knows
// its 50 commands in registration order with their argument keys and types,
// runs one call at a time on the caller's thread, and installs the
// process-wide fault report ("mivo-error-report").
//
// The shell registers one command handler per entry of `commands()` that
// calls `dispatch` on a worker thread; names it does not list are the
// framework's unknown commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/result.hpp"
#include "mivo_plugin/host.hpp"
#include "mivo_plugin/state.hpp"

namespace mivo::plugin {

inline constexpr const char* kPluginName = "mivo";

// What a command needs from the state before its body runs.
enum class Needs {
  nothing,
  core,           // fails with "core not initialized" while there is no core
  ws_start,       // "ws server already running", then "core not initialized — call init_core first"
  python_bridge,  // "Python bridge not initialized — call init_python first"
};

struct ArgumentInfo {
  std::string key;        // the top-level key of the invocation's argument object
  std::string type;       // "text", "boolean", "i64", "u8", "array of text" or a record's name
  bool optional = false;  // absent or null gives none

  bool operator==(const ArgumentInfo&) const = default;
};

struct CommandInfo {
  std::string name;
  std::vector<ArgumentInfo> arguments;  // decoded in this order
  Needs needs = Needs::nothing;
};

// The value a call resolves with: a generic JSON value, or the compact text
// of a record written in its declared key order, which the page then sees
// in that order (a generic value's object keys come out sorted).
class JsonAnswer {
 public:
  JsonAnswer(nlohmann::json value = nullptr) : value_(std::move(value)) {}  // NOLINT: answers convert freely

  // An answer carried as the JSON text `json` (one valid value), unchanged.
  static JsonAnswer written(std::string json);

  // The compact JSON text the page receives.
  std::string text() const;

  // The answer as a generic value.
  nlohmann::json value() const;

  friend bool operator==(const JsonAnswer& a, const nlohmann::json& b) { return a.value() == b; }
  friend std::ostream& operator<<(std::ostream& out, const JsonAnswer& a) { return out << a.text(); }

 private:
  nlohmann::json value_;
  std::optional<std::string> text_;
};

// Who made the call.
struct Caller {
  std::string window = kMainWindow;  // label of the calling web view's window
};

// The end of one call: the value it resolves with, or the text it is
// rejected with. None when the body ended with an unexpected fault, which
// the fault hook has already reported; such a call gets no answer.
using Outcome = std::optional<Result<JsonAnswer>>;

// A command body that replaces a built-in one (after the arguments were
// decoded and the state checked); it gets the raw argument object.
using Body = std::function<Result<nlohmann::json>(const nlohmann::json& args, const Caller& caller)>;

class Plugin {
 public:
  // The 50 commands in registration order.
  static const std::vector<CommandInfo>& commands();

  // True for exactly the 50 names (case counts).
  static bool has_command(std::string_view name);

  // The setup step, once while the application is built: keeps `host` and
  // installs the fault hook that emits "mivo-error-report" {message,
  // context} through it. A later setup replaces the host and the hook but
  // keeps the state.
  void setup(std::shared_ptr<Host> host) const;

  // Runs one call to completion on the calling thread: reads the argument
  // object from its text `args_json` once ("invalid JSON arguments for
  // command plugin:mivo|{command}" when it is no JSON; any value but an
  // object has no arguments), decodes the arguments in table order (the
  // first failure rejects with "invalid args `{key}` for command
  // `{command}`: {cause}"), checks the state the command needs, runs the
  // body and answers. A name that is no command rejects with "Command {}
  // not found". An exception escaping the body is reported as an
  // unexpected fault ("[mivo] PANIC: {} at {}" and the hook) and gives no
  // answer; the state and other calls are unaffected.
  Outcome dispatch_json(std::string_view command, std::string_view args_json, const Caller& caller = {}) const;

  // dispatch_json with the argument object given as a value.
  Outcome dispatch(std::string_view command, const nlohmann::json& args, const Caller& caller = {}) const;

  // The managed state, shared by every copy of this plugin.
  const std::shared_ptr<MivoState>& state() const;

  // The host given to setup, or null before it.
  std::shared_ptr<Host> host() const;

  // Replaces the body of `command` (false for an unknown name). For test
  // builds; call it before the first dispatch.
  bool replace_body(std::string_view command, Body body) const;

  // The command layer's part of every quit, whichever road it came by: the
  // core's store ends in order (every queued message applied, its log
  // checkpointed into the database file, the connection closed), waiting at
  // most `wait`; a core still being made is waited for first. Nothing to
  // do before init_core. Later store messages are refused.
  void close_store(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

 private:
  friend Plugin init();
  Plugin();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Builds the plugin object once, before the application runs. Copies share
// one state, host and body table.
Plugin init();

}  // namespace mivo::plugin
