/*
 * Keeps a table of validated plugins and runs them as child processes, turning their output and
 * failures into events and return values. Loading builds a new table aside and swaps it in whole,
 * while lookups copy an entry out, so a run in progress does not notice a reload. Both ways of
 * running go through the same steps: prepare the command line, run the program, look for a
 * cancelled or signalled end, then judge the exit code. The table is guarded by a reader-writer
 * lock that is not held while a program runs.
 */
#include "mivo/plugin_host.hpp"

#include <cstdio>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "mivo/error.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/text.hpp"

namespace mivo {

// The event sink is set once in the constructor and read without the lock; the mutex guards the
// table alone.
struct PluginHost::State {
  EventSink events;
  mutable std::shared_mutex mutex;
  // The transparent comparison lets find search with a string_view without building a std::string.
  std::map<std::string, PluginEntry, std::less<>> table;
};

PluginHost::PluginHost(EventSink events) : state_(std::make_shared<State>()) { state_->events = std::move(events); }

// A text that cannot be parsed returns early and leaves the current table as it was. An entry that
// fails validation is announced and skipped while the rest still load, so success does not mean
// that every entry was accepted.
Status PluginHost::load_plugin_list_json(std::string_view text) const {
  auto entries = parse_plugin_list(text);
  if (!entries) return fail(entries.error());
  std::map<std::string, PluginEntry, std::less<>> table;
  for (PluginEntry& entry : *entries) {
    // Passing true means that a Python entry is not rejected here for want of a bridge.
    const PluginValidation validation = validate_plugin(entry, true);
    if (!validation.valid) {
      const std::string reason = validation.error.value_or("Unknown error");
      emit(state_->events, event::PluginValidationFailed{entry.id, reason});
      std::fputs(fmt::format("Plugin validation failed for {}: {}\n", entry.id, reason).c_str(), stderr);
      continue;
    }
    emit(state_->events, event::PluginLoaded{entry.id, to_lower_ascii(plugin_type_name(entry.type)),
                                             entry.version.value_or("unknown")});
    // The key is copied out first because the entry that holds it is moved in the same call. When
    // an id occurs twice, the later valid entry wins, though both were announced as loaded.
    std::string id = entry.id;
    table.insert_or_assign(std::move(id), std::move(entry));
  }
  // The lock is taken only for the swap. Checksums and event handlers run before it, so they do
  // not hold up readers.
  std::unique_lock lock(state_->mutex);
  state_->table = std::move(table);
  return {};
}

// Returns a copy, since a reference into the table would dangle once a reload replaces it.
std::optional<PluginEntry> PluginHost::find(std::string_view id) const {
  std::shared_lock lock(state_->mutex);
  auto it = state_->table.find(id);
  if (it == state_->table.end()) return std::nullopt;
  return it->second;
}

namespace {

struct Runnable {
  PluginEntry entry;
  std::vector<std::string> args;
};

void send_failed(const EventSink& events, const std::string& id, ErrorReport report) {
  // A braced list is read in order: the code and text are copied before the report moves.
  emit(events, event::PluginFailed{id, report.code, report.message, std::move(report)});
}

// The entry and its command line, checked just before it starts: it must
// be enabled, and a checksum it lists must still match the program.
Result<Runnable> prepare(const PluginHost& host, const EventSink& events, std::string_view id,
                         const std::vector<std::string>& args) {
  // The checks run from cheap to costly, and the file is hashed last. Hashing it again here
  // catches a program that changed after the list was loaded.
  auto entry = host.find(id);
  if (!entry) return fail("plugin not found");
  if (!entry->cmd_path) return fail("plugin has no cmd_path");
  if (!entry->enabled) return fail(fmt::format("plugin {} is disabled", id));
  if (entry->cmd_checksum) {
    // This refusal is also sent as a PluginFailed event; the ones above are only returned to the
    // caller.
    if (auto problem = checksum_problem(*entry->cmd_path, *entry->cmd_checksum, "Checksum verification failed for: ")) {
      send_failed(events, entry->id, error::plugin_spawn(*problem));
      return fail(std::move(*problem));
    }
  }
  Runnable run{std::move(*entry), {}};
  // The entry's own arguments come first and the caller's follow: defaults {"-y"} with args {"in"}
  // give {"-y", "in"}.
  run.args = run.entry.default_args;
  run.args.insert(run.args.end(), args.begin(), args.end());
  return run;
}

// A program that is not there is the Plugin "NotFound", any other start
// failure its "Spawn".
void report_start_failure(const EventSink& events, const std::string& id, const Failure& failure) {
  const bool missing = failure.is(FailureKind::NotFound);
  send_failed(events, id, missing ? error::plugin_not_found(failure.text) : error::plugin_spawn(failure.text));
}

// The error of a run that did not end by itself: stopped by its cancel
// flag, or ended by a signal (which counts as exit code -1).
std::optional<Failure> abnormal_end(const EventSink& events, const std::string& id, const ProcessExit& exit) {
  // Cancellation is tested before the signal and sends no event, so a program killed because of
  // its cancel flag is not announced as a failure.
  if (exit.cancelled) return Failure::cancelled();
  if (!exit.signaled) return std::nullopt;
  std::string message = fmt::format("plugin {} ended by signal {}", id, exit.code);
  send_failed(events, id, error::plugin_exit_non_zero(-1, message));
  return Failure(std::move(message));
}

// A code other than 0, sent as PluginFailed; its text.
std::string report_exit_code(const EventSink& events, const std::string& id, int code) {
  std::string message = fmt::format("plugin {} exited with {}", id, code);
  send_failed(events, id, error::plugin_exit_non_zero(code, message));
  return message;
}

}  // namespace

// Passes output on line by line as events while the program runs. A non-zero exit code sends
// PluginFailed but is still returned as a value, so callers must compare it with 0 themselves; an
// error means that the run was refused, did not start, was cancelled or ended by a signal.
Result<std::int32_t> PluginHost::execute_cmd(std::string_view id, const std::vector<std::string>& args,
                                             const ProcessOptions& options) const {
  const EventSink& events = state_->events;
  auto run = prepare(*this, events, id, args);
  if (!run) return fail(run.error());
  const std::string& plugin_id = run->entry.id;
  auto exit = run_program_streamed(
      *run->entry.cmd_path, run->args,
      [&](std::string line) {
        emit(events, event::PluginStdout{plugin_id, std::move(line)});
      },
      [&](std::string line) {
        emit(events, event::PluginStderr{"exec", std::move(line)});
      },
      options);
  if (!exit) {
    report_start_failure(events, plugin_id, exit.error());
    return fail(exit.error());
  }
  if (auto problem = abnormal_end(events, plugin_id, *exit)) return fail(std::move(*problem));
  if (exit->code != 0) report_exit_code(events, plugin_id, exit->code);
  return static_cast<std::int32_t>(exit->code);
}

// Collects the whole output and parses it as one JSON value. Unlike execute_cmd, a non-zero exit
// code is an error here, because the output of a failed run is not used.
Result<nlohmann::json> PluginHost::execute_plugin_json(std::string_view id, const std::vector<std::string>& args,
                                                       const ProcessOptions& options) const {
  const EventSink& events = state_->events;
  auto run = prepare(*this, events, id, args);
  if (!run) return fail(run.error());
  const std::string& plugin_id = run->entry.id;
  auto collected = run_program_collected(*run->entry.cmd_path, run->args, options);
  if (!collected) return fail(collected.error());
  if (auto problem = abnormal_end(events, plugin_id, collected->exit)) return fail(std::move(*problem));
  if (const int code = collected->exit.code; code != 0) return fail(report_exit_code(events, plugin_id, code));
  // Invalid UTF-8 is converted before parsing, so stray bytes from the plugin do not reach the
  // parser as they are.
  return json::parse_value(utf8_lossy(collected->out));
}

}  // namespace mivo
