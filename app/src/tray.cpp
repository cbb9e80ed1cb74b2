/*
 * Describes the tray from an icon linked into the executable, and returns the framework's Status
 * to the caller unchanged.
 */
#include "tray.hpp"

#include "hooks.hpp"

extern const unsigned char* const mivo_tray_icon_png;
extern const std::size_t mivo_tray_icon_png_size;

namespace mivo_app {

mivo::Status create_tray(mivo_shell::App& app) {
  mivo_shell::TrayOptions options;
  options.id = "main-tray";
  // The size is passed along because PNG data contains zero bytes, where a C string would end.
  options.icon_png.assign(reinterpret_cast<const char*>(mivo_tray_icon_png), mivo_tray_icon_png_size);
  options.tooltip = "Mivo 2";
  options.menu = {
      {"show", "Show Mivo 2"},
      {"pause_all", "Pause All"},
      {"resume_all", "Resume All"},
      {"quit", "Quit"},
  };
  options.on_menu_event = &handle_tray_menu_event;
  return app.create_tray(std::move(options));
}

}  // namespace mivo_app
