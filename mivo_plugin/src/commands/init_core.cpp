// init_core: the one place where the task core is created.
#include "bodies.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "../event_forwarder.hpp"
#include "mivo/core.hpp"
#include "mivo/direct_download.hpp"
#include "mivo/event.hpp"
#include "mivo/plugin_host.hpp"
#include "mivo/setup_gate.hpp"
#include "mivo/task_bodies.hpp"
#include "mivo/url_runner.hpp"

namespace mivo::plugin::bodies {
namespace {

// How long a task bound for yt-dlp waits for the start's runtime set-up to
// begin; one that never comes (the interface failed before it) must not
// hold the task for ever.
constexpr std::chrono::seconds kFirstRuntimeSetupWait{60};

}  // namespace

Answer init_core(Call& call, const InitArgs& args) {
  fmt::print(stderr, "[mivo-plugin] init_core: db={} data={}\n", args.db_path, args.data_dir);
  // Serialises init_core calls only, so two at once still make one core;
  // readers of the slot never take this lock.
  std::lock_guard creating(call.state.core_creation);
  if (call.state.core.holds()) {
    fmt::print(stderr, "[mivo-plugin] init_core: core already initialized, skipping re-init\n");
    return nlohmann::json(nullptr);
  }
  auto [sender, receiver] = event::channel();
  Core core = Core::create({.db_path = args.db_path,
                            .data_dir = args.data_dir,
                            .bundle_id = args.bundle_id,
                            .progress_delta = args.progress_delta},
                           std::move(sender));
  // The interface lays the runtime out next; a yt-dlp task resumed or
  // received before then waits for it.
  core.runtime_setup()->expect(kFirstRuntimeSetupWait);
  // Before anything resumes, so every resumed URL task runs as a new one.
  install_url_runner(core);
  // Job tasks run their plugins from the same table the plugin commands
  // load, so both must be in place before anything is resumed.
  PluginHost plugins(event_sink(core));
  core.set_task_bodies(builtin_task_bodies(plugins));
  if (core.get_settings().resume_on_launch) {
    std::uint32_t resumed = core.resume_interrupted_downloads();
    if (resumed > 0) fmt::print(stderr, "[mivo-plugin] auto-resumed {} interrupted download(s) on launch\n", resumed);
  }
  call.state.core.put(std::make_shared<Engine>(Engine{core, std::move(plugins)}));
  detail::start_event_forwarder(call.host, std::move(core), call.shared_state, std::move(receiver));
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
