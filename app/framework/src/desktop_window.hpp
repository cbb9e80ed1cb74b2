// One top-level GTK window holding one web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "mivo_shell/app.hpp"

namespace mivo_shell {

class AppImpl;

class DesktopWindow final : public Window {
 public:
  // Builds the window from `config` around `view` (which it takes over) and
  // shows it.
  DesktopWindow(AppImpl& app, const WindowConfig& config, WebKitWebView* view);
  ~DesktopWindow() override;
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  bool is_visible() const override;

  // Marks the window as wanting the user's attention until it gets focus.
  void request_attention();
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool destroyed() const { return window_ == nullptr; }

 private:
  // Ctrl+Q quits, Ctrl+W asks the window to close.
  void add_menu_shortcuts();
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_show(GtkWidget* widget, gpointer self);
  static void on_hide(GtkWidget* widget, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);

  AppImpl& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace mivo_shell
