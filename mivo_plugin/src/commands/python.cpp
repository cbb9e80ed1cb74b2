// Commands around the managed Python runtime and its yt-dlp.
#include "bodies.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "answer_records.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/plugin_update.hpp"
#include "mivo/python_bridge.hpp"
#include "mivo/python_setup.hpp"
#include "mivo/setup_gate.hpp"
#include "mivo/text.hpp"
#include "mivo/ytdlp_media.hpp"

namespace mivo::plugin::bodies {
namespace {

// A hold of the core's runtime set-up, so that URL tasks bound for yt-dlp
// wait until the runtime is laid out; none before there is a core (and so
// no task to wait).
std::optional<SetupGate::Hold> hold_runtime_setup(const MivoState& state,
                                                  SetupGate::Step step = SetupGate::Step::Part) {
  const std::shared_ptr<Engine> engine = state.core.get();
  if (!engine) return std::nullopt;
  return engine->core.runtime_setup()->hold(step);
}

std::string debug_option(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", json::detail::quoted_debug(*text)) : "None";
}

}  // namespace

Answer python_status(Call& call) { return record(PythonStatus{call.state.python.holds()}); }

Answer init_python(Call& call, const PythonInitArgs& args) {
  fmt::print(stderr, "[mivo-plugin] init_python: bundle_id={}, resources_dir={}\n", args.bundle_id,
             debug_option(args.resources_dir));
  const auto laying_out = hold_runtime_setup(call.state);
  auto setup = PythonSetup::create(args.bundle_id);
  if (!setup) {
    fmt::print(stderr, "[mivo-plugin] PythonSetup::new failed: {}\n", setup.error().display());
    return fail(setup.error().display());
  }
  if (args.resources_dir) {
    // The interpreter laid out here is run later, so it comes from this
    // application's own resources, never from a folder the page names.
    const std::filesystem::path resources = bundled_runtime_dir();
    fmt::print(stderr, "[mivo-plugin] initializing Python from resources: {}\n", utf8_lossy(resources.string()));
    if (auto laid = setup->initialize(resources); !laid) {
      fmt::print(stderr, "[mivo-plugin] Python initialize failed: {}\n", laid.error().display());
      return fail(laid.error().display());
    }
  }
  auto env = PythonEnv::from_app_support(args.bundle_id);
  if (!env) return fail(env.error().display());
  const bool initialized = env->is_initialized();
  fmt::print(stderr, "[mivo-plugin] Python initialized={}, bin={}\n", initialized,
             utf8_lossy(env->python_bin.string()));
  if (initialized) call.state.python.put(std::make_shared<SubprocessBridge>(*env, kBridgeTimeout));
  return record(
      PythonInitResult{initialized, utf8_lossy(setup->python_bin().string()), setup->installed_ytdlp_version()});
}

Answer resolve_url(Call& call, const std::string& url) {
  // The bridge applies its own time-out, so a page that never resolves
  // cannot hold this worker for ever.
  std::shared_ptr<PythonBridge> bridge = call.python;
  auto text = bridge->resolve_job(url);
  bridge.reset();
  if (!text) return fail(text.error().failure());
  auto info = ytdlp::parse_ytdlp_output(*text);
  if (!info) return fail(std::move(info).error());
  return record(ytdlp::for_interface(std::move(*info)));
}

Answer check_ytdlp_update(Call&, const PythonInitArgs& args) {
  auto checked = mivo::check_ytdlp_update(args.bundle_id, false);
  if (!checked) return fail(std::move(checked).error());
  return record(*checked);
}

Answer ensure_ytdlp(Call& call, const PythonInitArgs& args) {
  // The start's last set-up step: what waited for the runtime goes on after it.
  const auto installing = hold_runtime_setup(call.state, SetupGate::Step::Last);
  auto version = mivo::ensure_ytdlp(args.bundle_id, false);
  if (!version) return fail(std::move(version).error());
  return record(YtdlpVersion{std::move(*version)});
}

}  // namespace mivo::plugin::bodies
