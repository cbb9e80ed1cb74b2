// The tray icon through the StatusNotifier protocol (Ayatana AppIndicator).
// Without a tray host on the session bus the icon simply does not appear;
// the application runs on.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "mivo/result.hpp"
#include "mivo_shell/app.hpp"

struct _AppIndicator;

namespace mivo_shell {

class TrayIcon {
 public:
  // Decodes the picture, writes it where the tray host can read it
  // (`icon_folder`), and registers the icon and its menu. `on_choose` gets
  // the chosen item's id.
  static mivo::Result<std::unique_ptr<TrayIcon>> create(const TrayOptions& options, const std::string& icon_folder,
                                                        std::function<void(const std::string&)> on_choose);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Text shown beside the icon by hosts that support it; empty removes it.
  void set_label(const std::string& text);

  // The id the icon was created with.
  const std::string& id() const { return id_; }

  // Gives the menu items of `items` (by id) their new texts, as the
  // interface does when its language changes. Error, with no item changed,
  // when an id names no item of the menu.
  mivo::Status relabel(const std::vector<TrayMenuItem>& items);

 private:
  TrayIcon() = default;
  static void on_item(GtkMenuItem* item, gpointer self);

  GtkWidget* item(const std::string& id) const;

  std::string id_;
  _AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void(const std::string&)> on_choose_;
};

}  // namespace mivo_shell
