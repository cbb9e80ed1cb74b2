/*
 * Collects plugins and hooks, then turns them into one runnable application. The setters write
 * into a shared Parts object; build moves its contents into an AppImpl, initialises that and wraps
 * it, so callers hold only the Application interface. Because build empties the parts, a builder
 * serves for one build.
 */
#include "mivo_shell/app.hpp"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "app_impl.hpp"

namespace mivo_shell {
namespace {

class BuiltApplication final : public Application {
 public:
  explicit BuiltApplication(std::shared_ptr<AppImpl> app) : app_(std::move(app)) {}
  [[noreturn]] void run(RunEventHook on_run_event) override { app_->run(std::move(on_run_event)); }

 private:
  std::shared_ptr<AppImpl> app_;
};

}  // namespace

LaunchOptions LaunchOptions::from_environment() {
  LaunchOptions options;
#ifdef MIVO_TEST_BUILD
  // Only test builds can be driven by WebDriver.
  const char* automation = std::getenv("MIVO_AUTOMATION");
  // Only the exact text "1" turns automation on; "true" or "01" leaves it off.
  options.automation = automation != nullptr && std::strcmp(automation, "1") == 0;
#endif
  return options;
}

struct AppBuilder::Parts {
  std::vector<Plugin> plugins;
  SetupHook setup;
  WindowEventHook on_window_event;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
// A moved-from builder has no Parts, so it may only be destroyed or assigned to.
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

// A second call replaces the earlier hook, whereas plugin() adds to a list.
AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  parts_->on_window_event = std::move(hook);
  return *this;
}

mivo::Result<std::unique_ptr<Application>> AppBuilder::build(Context context, LaunchOptions options) {
  auto app = std::make_shared<AppImpl>(std::move(context), options, std::move(parts_->plugins),
                                       std::move(parts_->setup), std::move(parts_->on_window_event));
  bool handed_over = false;
  if (auto status = app->init(handed_over); !status) return mivo::fail(status.error());
  if (handed_over) {
    // The running instance shows its window; this launch has done its part.
    std::fflush(stdout);
    // _exit skips destructors, exit handlers and the flushing of stdio buffers, which is why
    // stdout is flushed by hand just before.
    _exit(0);
  }
  return std::unique_ptr<Application>(new BuiltApplication(std::move(app)));
}

}  // namespace mivo_shell
