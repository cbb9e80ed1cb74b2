// One entry of the command table: its public description and the runner
// that decodes the arguments, checks the state and calls the typed body.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "mivo/fault.hpp"
#include "mivo/json_typescript.hpp"
#include "mivo/result.hpp"
#include "mivo_plugin/plugin.hpp"

namespace mivo::plugin::detail {

// Everything a body may use besides its decoded arguments.
struct Call {
  std::string_view command;
  MivoState& state;
  std::shared_ptr<Host> host;  // null before setup
  const Caller& caller;
  std::shared_ptr<Engine> engine;           // filled for Needs::core and Needs::ws_start
  std::shared_ptr<PythonBridge> python;     // filled for Needs::python_bridge
  std::shared_ptr<MivoState> shared_state;  // `state` itself, for work that outlives the call

  Core& core() const { return engine->core; }
  const PluginHost& plugins() const { return engine->plugins; }
};

// Fills the handles the command needs into `call`, or fails with the
// command's precondition text.
Status take_needs(Call& call, Needs needs);

using Runner = std::function<Result<JsonAnswer>(Call&, std::string_view args_json, const Body* replacement)>;

// The TypeScript form of a command: the members of its argument object
// ("key: type" each) and its answer.
struct WireTypes {
  std::vector<std::string> arguments;
  std::string answer;
};
using WireDeclaration = std::function<WireTypes(json::TypeScript&)>;

struct Command {
  CommandInfo info;
  std::string site;  // "file:line:column" named in the fault report of its body
  Runner run;
  WireDeclaration wire_types;  // declares the argument and answer types in a module
};

// Name and precondition of a table entry; remembers where it was written.
struct Entry {
  Entry(std::string_view name, Needs needs, std::source_location where = std::source_location::current())
      : name(name), needs(needs), where(where) {}
  std::string_view name;
  Needs needs;
  std::source_location where;
};

// A command whose body takes (Call&, const V&...) for the value types of
// `specs` (Required<T> gives T, Optional<T> gives std::optional<T>) and
// answers the JSON form of `Answer`.
template <class Answer, class Fn, class... A>
Command command(Entry entry, Fn body, A... specs) {
  Command c;
  c.info = CommandInfo{std::string(entry.name), {specs.info()...}, entry.needs};
  c.site = fault_site(entry.where);
  c.wire_types = [specs...](json::TypeScript& ts) {
    return WireTypes{{specs.wire_type(ts)...}, ts.type<Answer>(json::Direction::written)};
  };
  c.run = [name = entry.name, needs = entry.needs, body, specs...](Call& call, std::string_view in,
                                                                   const Body* replacement) -> Result<JsonAnswer> {
    auto members = json::object_members(in);
    if (!members) return fail(invalid_json(name));
    std::tuple<typename A::value_type...> values;
    Failure error;
    auto spec_list = std::tie(specs...);
    bool decoded = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        auto r = std::get<I>(spec_list).read(*members, name);
        if (!r) {
          error = std::move(r).error();
          return false;
        }
        std::get<I>(values) = std::move(r).value();
        return true;
      }() && ...);
    }(std::index_sequence_for<A...>{});
    if (!decoded) return fail(std::move(error));
    if (Status ready = take_needs(call, needs); !ready) return fail(ready.error());
    if (replacement) {
      auto replaced = (*replacement)(nlohmann::json::parse(in, nullptr, false), call.caller);
      if (!replaced) return fail(std::move(replaced).error());
      return JsonAnswer(std::move(*replaced));
    }
    return std::apply([&](const auto&... v) { return body(call, v...); }, values);
  };
  return c;
}

// The 50 commands in registration order.
const std::vector<Command>& command_table();

}  // namespace mivo::plugin::detail
