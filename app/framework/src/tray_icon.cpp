#include "tray_icon.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace mivo_shell {
namespace fs = std::filesystem;

mivo::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayOptions& options, const std::string& icon_folder,
                                                         std::function<void(const std::string&)> on_choose) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool decoded = loader != nullptr &&
                 gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options.icon_png.data()),
                                         options.icon_png.size(), &error) &&
                 gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  std::string why = error != nullptr ? error->message : "not a PNG picture";
  g_clear_error(&error);
  if (loader != nullptr) g_object_unref(loader);
  if (!decoded) return mivo::fail(fmt::format("tray icon {}: {}", options.id, why));

  // Tray hosts load the picture by name from a folder they are told.
  std::error_code ec;
  fs::create_directories(icon_folder, ec);
  fs::path file = fs::path(icon_folder) / (options.id + ".png");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(options.icon_png.data(), static_cast<std::streamsize>(options.icon_png.size()));
    if (!out) return mivo::fail(fmt::format("tray icon {}: cannot write {}", options.id, file.string()));
  }

  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->id_ = options.id;
  tray->on_choose_ = std::move(on_choose);
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& item : options.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), "mivo-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(&TrayIcon::on_item), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), entry);
  }
  gtk_widget_show_all(tray->menu_);

  tray->indicator_ = app_indicator_new_with_path(options.id.c_str(), options.id.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  app_indicator_set_title(tray->indicator_, options.tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

TrayIcon::~TrayIcon() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    g_object_unref(menu_);
  }
}

void TrayIcon::set_label(const std::string& text) {
  if (indicator_ != nullptr) app_indicator_set_label(indicator_, text.c_str(), "");
}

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
