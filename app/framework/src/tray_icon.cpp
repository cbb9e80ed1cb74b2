/*
 * Shows a tray icon with a menu and keeps it registered with the tray host. create() checks and
 * stores the picture, builds the menu once and hands both to an indicator, which can be dropped
 * and made again from the members kept here. host_changed() starts a cycle of timer, D-Bus
 * question and answer; the cycle ends when the host lists this connection, the question fails or
 * the host leaves. A chosen menu entry travels back as its id through on_choose_. The callbacks
 * hold raw pointers to the object, so pending checks must be cancelled before it goes.
 */
#include "tray_icon.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace mivo_shell {
namespace fs = std::filesystem;

mivo::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayOptions& options, const std::string& icon_folder,
                                                         GDBusConnection* session_bus,
                                                         std::function<void(const std::string&)> on_choose) {
  // Decoding is only a test: the pixbuf is dropped with the loader, and the original bytes are
  // what gets written below.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool decoded = loader != nullptr &&
                 gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options.icon_png.data()),
                                         options.icon_png.size(), &error) &&
                 gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  // A failure without a GError, such as a missing loader, gets the general text.
  std::string why = error != nullptr ? error->message : "not a PNG picture";
  g_clear_error(&error);
  if (loader != nullptr) g_object_unref(loader);
  if (!decoded) return mivo::fail(fmt::format("tray icon {}: {}", options.id, why));

  // Tray hosts load the picture by name from a folder they are told.
  std::error_code ec;
  // The error code is not looked at: without the folder the file cannot be opened, and the check
  // after the write reports that.
  fs::create_directories(icon_folder, ec);
  fs::path file = fs::path(icon_folder) / (options.id + ".png");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(options.icon_png.data(), static_cast<std::streamsize>(options.icon_png.size()));
    if (!out) return mivo::fail(fmt::format("tray icon {}: cannot write {}", options.id, file.string()));
  }

  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->id_ = options.id;
  tray->tooltip_ = options.tooltip;
  tray->icon_folder_ = icon_folder;
  if (session_bus != nullptr) tray->bus_ = G_DBUS_CONNECTION(g_object_ref(session_bus));
  tray->on_choose_ = std::move(on_choose);
  tray->menu_ = gtk_menu_new();
  // A new menu has a floating reference. Sinking it makes this object an owner, so the menu
  // outlives an indicator that is dropped and can be given to the next one.
  g_object_ref_sink(tray->menu_);
  for (const auto& item : options.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // The entry carries its own copy of the id, freed with it; item() and on_item() read it back
    // under this key.
    g_object_set_data_full(G_OBJECT(entry), "mivo-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(&TrayIcon::on_item), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), entry);
  }
  gtk_widget_show_all(tray->menu_);
  tray->make_indicator();
  return tray;
}

TrayIcon::~TrayIcon() {
  // Stops the timer and cancels a question on its way, so neither reaches this object after it is
  // gone.
  host_changed(false);
  drop_indicator();
  if (bus_ != nullptr) g_object_unref(bus_);
  if (menu_ != nullptr) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    g_object_unref(menu_);
  }
}

void TrayIcon::make_indicator() {
  // The id serves twice, as the indicator's id and as the icon name: "app" makes the host look for
  // app.png in icon_folder_, the file create() wrote.
  indicator_ = app_indicator_new_with_path(id_.c_str(), id_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon_folder_.c_str());
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A new indicator starts without a label, so the last one set is given again.
  if (!label_.empty()) app_indicator_set_label(indicator_, label_.c_str(), "");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void TrayIcon::drop_indicator() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  indicator_ = nullptr;
}

// Either kind of change first ends the running cycle, so there is at most one timer or question at
// a time, and a returning host starts again with the shortest pause.
void TrayIcon::host_changed(bool present) {
  if (check_source_ != 0) g_source_remove(check_source_);
  check_source_ = 0;
  if (asking_ != nullptr) {
    g_cancellable_cancel(asking_);
    g_object_unref(asking_);
    asking_ = nullptr;
  }
  check_delay_ms_ = 0;
  if (present && bus_ != nullptr) schedule_check();
}

void TrayIcon::schedule_check() {
  constexpr guint kFirstDelayMs = 2000;
  constexpr guint kLongestDelayMs = 32000;
  // The pauses run 2, 4, 8, 16 and 32 seconds, then stay at 32.
  check_delay_ms_ = check_delay_ms_ == 0 ? kFirstDelayMs : std::min(check_delay_ms_ * 2, kLongestDelayMs);
  check_source_ = g_timeout_add(check_delay_ms_, &TrayIcon::on_check, this);
}

gboolean TrayIcon::on_check(gpointer data) {
  auto* self = static_cast<TrayIcon*>(data);
  // This timer ends with the return below, so host_changed() must not try to remove it.
  self->check_source_ = 0;
  self->asking_ = g_cancellable_new();
  g_dbus_connection_call(self->bus_, kTrayHostName, kTrayHostPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kTrayHostName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, self->asking_, &TrayIcon::on_registered_items, self);
  return G_SOURCE_REMOVE;
}

void TrayIcon::on_registered_items(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  // A cancelled call still gets here, perhaps after the object was destroyed, so this test must
  // come before data is used. asking_ was already cleared by host_changed() and may by now belong
  // to a newer question.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;  // the icon is gone, or the host with it
  }
  auto* self = static_cast<TrayIcon*>(data);
  g_clear_object(&self->asking_);
  if (reply == nullptr) {
    // A host that cannot say what it holds is left alone.
    g_error_free(error);
    return;
  }
  // Hosts list an item as "{bus name}{object path}" or as its bus name.
  const std::string owner = g_dbus_connection_get_unique_name(self->bus_);
  bool held = false;
  GVariant* items = nullptr;
  g_variant_get(reply, "(v)", &items);
  if (g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    const gchar** names = g_variant_get_strv(items, &count);
    for (gsize i = 0; i < count && !held; ++i) {
      const std::string_view name = names[i];
      // With owner ":1.42", both ":1.42" and ":1.42/item" match, but ":1.421/item" does not. The
      // index is in range because a name equal to owner has matched already.
      held = name == owner || (name.starts_with(owner) && name[owner.size()] == '/');
    }
    g_free(names);
  }
  g_variant_unref(items);
  g_variant_unref(reply);
  // Ends the cycle; nothing is asked again until the next host_changed().
  if (held) return;
  // With the host in view the indicator asks it again whenever its menu is
  // set. Without (its view of the host was lost), only a new one asks.
  gboolean sees_host = FALSE;
  g_object_get(self->indicator_, "connected", &sees_host, nullptr);
  if (sees_host) {
    app_indicator_set_menu(self->indicator_, GTK_MENU(self->menu_));
  } else {
    self->drop_indicator();
    self->make_indicator();
  }
  // Registering gives no answer here, so the next check, after a longer pause, finds out whether
  // it worked.
  self->schedule_check();
}

void TrayIcon::set_label(const std::string& text) {
  label_ = text;
  if (indicator_ != nullptr) app_indicator_set_label(indicator_, text.c_str(), "");
}

// Gives the first entry with this id, or null. The pointer is borrowed from the menu; only the
// list around the children is freed.
GtkWidget* TrayIcon::item(const std::string& id) const {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(child->data), "mivo-item-id"));
    if (item_id != nullptr && id == item_id) found = GTK_WIDGET(child->data);
  }
  g_list_free(children);
  return found;
}

mivo::Status TrayIcon::relabel(const std::vector<TrayMenuItem>& items) {
  // All ids are looked up before the first label is set, so an unknown id returns while the menu
  // is still unchanged.
  std::vector<GtkWidget*> entries;
  for (const auto& wanted : items) {
    GtkWidget* entry = item(wanted.id);
    if (entry == nullptr) return mivo::fail(fmt::format("tray icon {}: no menu item {}", id_, wanted.id));
    entries.push_back(entry);
  }
  // The indicator sends the tray host each changed label over the bus.
  for (std::size_t i = 0; i < items.size(); ++i)
    gtk_menu_item_set_label(GTK_MENU_ITEM(entries[i]), items[i].text.c_str());
  return {};
}

void TrayIcon::on_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<TrayIcon*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mivo-item-id"));
  if (id != nullptr && self->on_choose_) self->on_choose_(id);
}

}  // namespace mivo_shell
