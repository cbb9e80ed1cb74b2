/*
 * Wraps one GTK top-level window and turns its signals into calls on the application. The
 * constructor builds the window, connects the handlers with `this` as their data and then shows
 * it. A close request goes through on_delete, where the application may refuse; otherwise GTK
 * destroys the window and on_destroy clears the pointers. This object can therefore outlive its
 * window, which is why the methods test window_ before using it.
 */
#include "desktop_window.hpp"

#include "app_impl.hpp"

namespace mivo_shell {

DesktopWindow::DesktopWindow(AppImpl& app, const WindowConfig& config, WebKitWebView* view)
    : app_(app), label_(config.label), view_(view) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  // One limit may be set alone: 400 by 0 restricts the width and leaves the height free.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const std::string& icon = app.context().window_icon_png;
  if (!icon.empty()) {
    // The icon is optional: data that cannot be decoded leaves the window without one and is no
    // error. Closing the loader finishes the decoding, so it must come before the picture is
    // fetched. The loader owns that picture and the window takes its own reference, so the loader
    // can be released afterwards.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()), icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(window_, gdk_pixbuf_loader_get_pixbuf(loader));
    }
    if (loader != nullptr) g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  add_menu_shortcuts();
  // The handlers are connected before the window is shown, so that the first "show" already
  // reaches on_show and the application learns of it.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopWindow::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&DesktopWindow::on_focus_in), this);
  g_signal_connect(window_, "show", G_CALLBACK(&DesktopWindow::on_show), this);
  g_signal_connect(window_, "hide", G_CALLBACK(&DesktopWindow::on_hide), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopWindow::on_destroy), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void DesktopWindow::add_menu_shortcuts() {
  // The default application menu's Quit and Close Window. Window
  // accelerators come before the page, so the keys work wherever the focus is.
  GtkAccelGroup* keys = gtk_accel_group_new();
  auto on_quit = +[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) -> gboolean {
    static_cast<DesktopWindow*>(self)->app_.exit(0);
    return TRUE;
  };
  auto on_close = +[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) -> gboolean {
    // The same request as the window's close button.
    if (auto* window = static_cast<DesktopWindow*>(self)->window_) gtk_window_close(window);
    return TRUE;
  };
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(on_quit), this, nullptr));
  gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(on_close), this, nullptr));
  gtk_window_add_accel_group(window_, keys);
  // The window now holds its own reference, so the shortcuts live as long as the window does.
  g_object_unref(keys);
}

DesktopWindow::~DesktopWindow() {
  if (window_ != nullptr) {
    // Disconnecting first keeps the destruction below from calling back into an object that is
    // being torn down. As a result, deleting a DesktopWindow sends the application neither the
    // hidden report nor the destroyed event.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void DesktopWindow::show() {
  if (window_ != nullptr) gtk_widget_show(GTK_WIDGET(window_));
}

void DesktopWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
}

void DesktopWindow::unminimize() {
  if (window_ != nullptr) gtk_window_deiconify(window_);
}

void DesktopWindow::set_focus() {
  if (window_ == nullptr) return;
  // Presenting also shows a hidden window, so show() is not needed first.
  gtk_window_present(window_);
  gtk_window_set_urgency_hint(window_, FALSE);  // the window is in front of the user now
  app_.window_attended();
}

bool DesktopWindow::is_visible() const { return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void DesktopWindow::request_attention() {
  if (window_ == nullptr) return;
  // A hidden window may still count as active; it has the user's eye only
  // when it is shown and focused.
  if (!gtk_widget_get_visible(GTK_WIDGET(window_)) || !gtk_window_is_active(window_))
    gtk_window_set_urgency_hint(window_, TRUE);
}

gboolean DesktopWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  WindowEvent event(WindowEvent::Kind::close_requested);
  self->app_.window_event(*self, event);
  // TRUE stops GTK's default action, which is to destroy the window; FALSE lets it go ahead, and
  // on_destroy follows.
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean DesktopWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  gtk_window_set_urgency_hint(self->window_, FALSE);
  self->app_.window_attended();
  // FALSE passes the event on, so GTK's own focus handling still takes place.
  return FALSE;
}

void DesktopWindow::on_show(GtkWidget*, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  self->app_.window_shown(self->label_, true);
}

void DesktopWindow::on_hide(GtkWidget*, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  self->app_.window_shown(self->label_, false);
}

void DesktopWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  self->app_.window_shown(self->label_, false);
  // The pointers are cleared before the event goes out, so a hook that looks at this window finds
  // destroyed() true and its methods doing nothing. The view goes with them because GTK destroys a
  // container's children along with it.
  self->window_ = nullptr;
  self->view_ = nullptr;
  WindowEvent event(WindowEvent::Kind::destroyed);
  self->app_.window_event(*self, event);
}

}  // namespace mivo_shell
