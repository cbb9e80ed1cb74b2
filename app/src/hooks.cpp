#include "hooks.hpp"

#include "tray.hpp"

namespace mivo_app {

void bring_window_forward(mivo_shell::App& app) {
  mivo_shell::Window* window = app.window("main");
  if (window == nullptr) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

mivo::Status setup_app(mivo_shell::App& app) {
  if (auto tray = create_tray(app); !tray) return tray;
  if (mivo_shell::Window* window = app.window("main")) {
    window->show();
    window->set_focus();
  }
  return {};
}

void handle_window_event(mivo_shell::App& app, mivo_shell::Window& window, mivo_shell::WindowEvent& event) {
  if (event.kind() != mivo_shell::WindowEvent::Kind::close_requested) return;
  event.prevent_close();
  // A hidden window comes back through the tray; where no tray host could
  // show the icon nothing would bring it back, so closing it quits.
  if (app.has_tray_host())
    window.hide();
  else
    app.exit(0);
}

void handle_run_event(mivo_shell::App& app, mivo_shell::RunEvent event) {
  if (event == mivo_shell::RunEvent::reopen) bring_window_forward(app);
}

void handle_tray_menu_event(mivo_shell::App& app, const std::string& item_id) {
  if (item_id == "show")
    bring_window_forward(app);
  else if (item_id == "pause_all")
    app.emit("tray://pause_all", nullptr);
  else if (item_id == "resume_all")
    app.emit("tray://resume_all", nullptr);
  else if (item_id == "quit")
    app.exit(0);
}

}  // namespace mivo_app
