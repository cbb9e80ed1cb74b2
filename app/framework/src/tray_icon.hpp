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

// The tray host's bus name (the StatusNotifierWatcher) and its object.
inline constexpr char kTrayHostName[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kTrayHostPath[] = "/StatusNotifierWatcher";

class TrayIcon {
 public:
  // Decodes the picture, writes it where the tray host can read it
  // (`icon_folder`), and registers the icon and its menu. `on_choose` gets
  // the chosen item's id. `session_bus` may be null (no bus: no host).
  static mivo::Result<std::unique_ptr<TrayIcon>> create(const TrayOptions& options, const std::string& icon_folder,
                                                        GDBusConnection* session_bus,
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

  // Told when a tray host comes onto the session bus or leaves it. While
  // one is there, it is asked a little later whether it holds the icon, and
  // when it does not the icon is registered anew, the pause doubling each
  // time: the indicator library can lose its registration for good (when
  // the host's name reaches it before its own bus connection does, it
  // never asks the host), and so can a host. An icon that never appears
  // would leave a hidden window with no way back.
  void host_changed(bool present);

 private:
  TrayIcon() = default;
  void make_indicator();
  void drop_indicator();
  void schedule_check();
  static void on_item(GtkMenuItem* item, gpointer self);
  static gboolean on_check(gpointer self);
  static void on_registered_items(GObject* bus, GAsyncResult* result, gpointer self);

  GtkWidget* item(const std::string& id) const;

  std::string id_;
  std::string tooltip_;
  std::string icon_folder_;
  std::string label_;
  GDBusConnection* bus_ = nullptr;  // the session bus, which the indicator uses too
  _AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void(const std::string&)> on_choose_;
  guint check_source_ = 0;
  guint check_delay_ms_ = 0;
  GCancellable* asking_ = nullptr;  // the question to the host on its way
};

}  // namespace mivo_shell
