// The application object of the desktop shell: plugins registered in order,
// a setup hook, window-event and run-event hooks, windows from the
// configuration, an event loop on the main thread. GTK and WebKit stay
// inside the framework; nothing here names them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mivo/result.hpp"
#include "mivo_shell/context.hpp"
#include "mivo_shell/plugin.hpp"

namespace mivo_shell {

// A window of the application. Main thread only. Each operation can fail
// (the window is gone); failures are ignored, as callers expect.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() const = 0;
};

class WindowEvent {
 public:
  enum class Kind { close_requested, destroyed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Keeps the window open after a close request.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

enum class RunEvent {
  ready,           // the loop runs; windows exist and setup has run
  reopen,          // the application was launched again while running
  exit_requested,  // the application is about to exit
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

class App;

struct TrayOptions {
  std::string id;
  std::string icon_png;  // PNG bytes, shown in its own colours
  // The icon's title; tray hosts show it as the tooltip where they can.
  std::string tooltip;
  // Opened by the tray host on a click of the icon.
  std::vector<TrayMenuItem> menu;
  // Called with the item's id when the user chooses it.
  std::function<void(App&, const std::string& item_id)> on_menu_event;
};

// The application as the shell's own hooks see it, on the main thread.
class App : public AppHandle {
 public:
  // The window `label`, or null. Main thread only.
  virtual Window* window(const std::string& label) = 0;

  // Builds the tray icon with its menu; it stays until the process ends.
  // Fails when the picture cannot be decoded. A desktop without a tray host
  // is no failure: the icon appears when a host does. Main thread only.
  virtual mivo::Status create_tray(TrayOptions options) = 0;

  // Whether a tray host (a StatusNotifierWatcher) is on the session bus now;
  // hosts come and go while the application runs. Main thread only.
  virtual bool has_tray_host() const = 0;
};

using SetupHook = std::function<mivo::Status(App&)>;
using WindowEventHook = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventHook = std::function<void(App&, RunEvent)>;

// A built application, ready to take over the main thread.
class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop until the application exits; never returns.
  [[noreturn]] virtual void run(RunEventHook on_run_event) = 0;
};

// Options the framework takes from the process environment.
struct LaunchOptions {
  // Allows WebDriver to drive the windows (the automation session gets the
  // existing web view). Set by MIVO_AUTOMATION=1 in test builds
  // (MIVO_TEST_BUILD); release builds cannot be driven.
  bool automation = false;
  static LaunchOptions from_environment();
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // Adds a plugin; plugins are set up in the order they were added, after
  // the framework's own core services (app, event, path, tray).
  AppBuilder& plugin(Plugin plugin);
  // Runs at the first ready event, after the windows are created. A failure
  // stops the application.
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);

  // Builds the application on the calling (main) thread. When another
  // instance of the same application runs, that one is asked to reopen and
  // this process ends with code 0. Error: the framework's description of what
  // could not be set up (display, single-instance socket).
  mivo::Result<std::unique_ptr<Application>> build(Context context, LaunchOptions options);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace mivo_shell
