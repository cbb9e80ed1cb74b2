#include "run.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "context.hpp"
#include "mivo/fault.hpp"
#include "hooks.hpp"
#include "mivo_shell/app.hpp"
#include "mivo_shell/services.hpp"
#ifdef MIVO_TEST_BUILD
#include "test_plugin.hpp"
#endif

#ifdef MIVO_WITH_COMMAND_PLUGIN
#include "command_plugin.hpp"
#endif

namespace mivo_app {
namespace {

// A failed setup stops the application with a fault. It goes the fault road
// like any other, so the hook that the command layer has installed by now
// reports it to the page and standard error.
mivo::Status setup_or_fault(mivo_shell::App& app) {
  auto status = setup_app(app);
  if (!status) {
    mivo::report_unexpected_fault(fmt::format("error while running desktop application: {}", status.error().text),
                                  mivo::fault_site());
    std::fflush(stderr);
    _exit(101);
  }
  // The session's end (or a service manager) asks with SIGTERM: a quit like the tray's.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer running) -> gboolean {
        static_cast<mivo_shell::App*>(running)->exit(0);
        return G_SOURCE_REMOVE;
      },
      &app);
  return status;
}

}  // namespace

void run() {
  auto options = mivo_shell::LaunchOptions::from_environment();
  mivo_shell::AppBuilder builder;
  builder.plugin(mivo_shell::shell_service())
      .plugin(mivo_shell::dialog_service())
      .plugin(mivo_shell::process_service())
      .plugin(mivo_shell::opener_service())
      .plugin(mivo_shell::notification_service())
      .plugin(mivo_shell::updater_service());

  std::vector<std::string> test_grants;
#ifdef MIVO_TEST_BUILD
  if (options.automation) {
    mivo_shell::Plugin test = test_plugin();
    for (const auto& [name, handler] : test.commands) test_grants.push_back("plugin:test|" + name);
    builder.plugin(std::move(test));
  }
#endif
#ifdef MIVO_WITH_COMMAND_PLUGIN
  const mivo::plugin::Plugin commands = mivo::plugin::init();
  builder.plugin(command_plugin(commands, options.automation));  // the command layer, set up last
#endif
  builder.setup(&setup_or_fault).on_window_event(&handle_window_event);

  mivo_shell::Context context = build_context_on_thread(test_grants);
  auto app = builder.build(std::move(context), options);
  if (!app) {
    std::fprintf(stderr, "error while building desktop application: %s\n", app.error().text.c_str());
    std::fflush(stderr);
    _exit(101);
  }
  (*app)->run([=](mivo_shell::App& running, mivo_shell::RunEvent event) {
#ifdef MIVO_WITH_COMMAND_PLUGIN
    // Every quit passes here before the process ends (the tray's Quit, Ctrl+Q, the window closed
    // without a tray, SIGTERM, a restart): the store ends in order, so its file alone holds everything.
    if (event == mivo_shell::RunEvent::exit_requested) commands.close_store();
#endif
    handle_run_event(running, event);
  });
  std::abort();  // run() ends the process itself
}

}  // namespace mivo_app
