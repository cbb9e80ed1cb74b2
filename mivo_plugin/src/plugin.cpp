/*
 * Finds a command by name in the command table and runs it against the state the plugin shares
 * between calls. Both dispatch forms end in dispatch_json, which uses the command's index for the
 * table entry and for its replacement body, then runs the entry under a guard. The host is swapped
 * and read under a mutex; the replacements have no lock, so replace_body belongs before the first
 * dispatch.
 */
#include "mivo_plugin/plugin.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "command.hpp"
#include "fault_report.hpp"
#include "mivo/curl_session.hpp"
#include "mivo/fault.hpp"

namespace mivo::plugin {
namespace {

std::optional<std::size_t> command_index(std::string_view name) {
  const auto& table = detail::command_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].info.name == name) return i;
  return std::nullopt;
}

}  // namespace

JsonAnswer JsonAnswer::written(std::string json) {
  JsonAnswer answer;
  answer.text_ = std::move(json);
  return answer;
}

// Written text goes out untouched; a value is dumped compactly, with bytes that are not UTF-8
// replaced, where the default handler would throw.
std::string JsonAnswer::text() const {
  if (text_) return *text_;
  return value_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing runs with exceptions off: text that is not JSON gives a discarded value instead of a
// throw.
nlohmann::json JsonAnswer::value() const {
  if (!text_) return value_;
  return nlohmann::json::parse(*text_, nullptr, false);
}

struct Plugin::Impl {
  std::shared_ptr<MivoState> state = std::make_shared<MivoState>();
  mutable std::mutex host_mutex;
  std::shared_ptr<Host> host;
  // Indexed like the command table; set before the first dispatch.
  std::vector<Body> replacements = std::vector<Body>(detail::command_table().size());
};

Plugin::Plugin() : impl_(std::make_shared<Impl>()) {}

Plugin init() {
  // libcurl's process-wide set-up (its TLS library among it) takes a few
  // milliseconds: it happens at start-up rather than inside the first
  // download.
  curl_global_once();
  return Plugin();
}

const std::vector<CommandInfo>& Plugin::commands() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& c : detail::command_table()) out.push_back(c.info);
    return out;
  }();
  return infos;
}

bool Plugin::has_command(std::string_view name) { return command_index(name).has_value(); }

void Plugin::setup(std::shared_ptr<Host> host) const {
  {
    std::lock_guard lock(impl_->host_mutex);
    impl_->host = host;
  }
  // Outside the lock, which guards the stored pointer only. The hook keeps its own share of the
  // host and does not read the stored one, so each setup installs it again.
  detail::install_fault_report(std::move(host));
}

const std::shared_ptr<MivoState>& Plugin::state() const { return impl_->state; }

std::shared_ptr<Host> Plugin::host() const {
  std::lock_guard lock(impl_->host_mutex);
  return impl_->host;
}

bool Plugin::replace_body(std::string_view command, Body body) const {
  auto index = command_index(command);
  if (!index) return false;
  impl_->replacements[*index] = std::move(body);
  return true;
}

void Plugin::close_store(std::chrono::milliseconds wait) const {
  MivoState& state = *impl_->state;
  // Held to the end, so a core creation that takes this lock cannot overlap the close.
  std::lock_guard creating(state.core_creation);
  const std::shared_ptr<Engine> engine = state.core.get();
  if (!engine) return;
  if (!engine->core.close_store(wait)) {
    fmt::print(stderr, "[mivo-plugin] the store did not end within {} ms\n", wait.count());
  }
}

Outcome Plugin::dispatch(std::string_view command, const nlohmann::json& args, const Caller& caller) const {
  return dispatch_json(command, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), caller);
}

Outcome Plugin::dispatch_json(std::string_view command, std::string_view args, const Caller& caller) const {
  auto index = command_index(command);
  // An unknown name is answered with an error, unlike a throwing body, which yields no outcome at
  // all.
  if (!index) return Result<JsonAnswer>(fail(fmt::format("Command {} not found", command)));
  const detail::Command& entry = detail::command_table()[*index];
  const Body& replacement = impl_->replacements[*index];
  // host() copies the pointer under its lock, so the host outlives this call even if setup
  // replaces it meanwhile.
  detail::Call call{entry.info.name, *impl_->state, host(), caller, nullptr, nullptr, impl_->state};
  Outcome outcome;
  // A body that throws ends this call only; the report goes out through the
  // fault hook and the call stays unanswered.
  bool finished =
      run_guarded(entry.site, [&] { outcome.emplace(entry.run(call, args, replacement ? &replacement : nullptr)); });
  if (!finished) return std::nullopt;
  return outcome;
}

}  // namespace mivo::plugin
