// The framework's application object: owns GTK, the web context, the
// windows, the command table, the worker pool and the main-thread queue.
// Its URI schemes and command calls are in app_schemes.cpp, the batching
// of events in app_events.cpp, the end and restart of the process in
// app_restart.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "asset_scope.hpp"
#include "main_queue.hpp"
#include "mivo/sync.hpp"
#include "mivo_shell/app.hpp"
#include "single_instance.hpp"

namespace mivo_shell {

class DesktopWindow;
class TrayIcon;

// The application's own scheme and host; its pages are the "local" ones.
inline constexpr char kAppScheme[] = "mivo";
inline constexpr char kAppOrigin[] = "mivo://localhost";

// `value` as JSON text; bytes that are no UTF-8 are replaced.
std::string json_text(const nlohmann::json& value);
// Whether `uri` is the application's origin or a page below it.
bool starts_with_origin(const char* uri);
// The arguments this process was started with, for a restart.
std::vector<std::string> own_command_line();

class AppImpl final : public App, public std::enable_shared_from_this<AppImpl> {
 public:
  AppImpl(Context context, LaunchOptions options, std::vector<Plugin> plugins, SetupHook setup,
          WindowEventHook on_window_event);
  ~AppImpl() override;

  // Initialises GTK and the web context and sets the plugins up. Claims the
  // single instance first; `handed_over` is set when another process took
  // the reopen request and this one should end.
  mivo::Status init(bool& handed_over);

  [[noreturn]] void run(RunEventHook on_run_event);

  // AppHandle
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void emit_json(const std::string& event, std::string payload_json) override;
  void run_on_main(std::function<void()> work) override;
  bool is_window_visible(const std::string& label) const override;
  void set_badge(const std::string& text) override;
  void request_attention(const std::string& label) override;
  void focus_window(const std::string& label) override;
  void reveal_path(const std::string& path) override;
  mivo::Status open_url(const std::string& url) override { return open_with_system(url); }
  void exit(int code) override;

  // App
  Window* window(const std::string& label) override;
  mivo::Status create_tray(TrayOptions options) override;
  bool has_tray_host() const override { return tray_host_present_; }

  // For the framework's services and windows.
  const Context& context() const { return context_; }
  const LaunchOptions& options() const { return options_; }
  mivo::ThreadPool& workers() { return workers_; }
  DesktopWindow* desktop_window(const std::string& label);
  std::uint64_t next_listener_id() { return ++listener_ids_; }
  // Opens a web address, a mail or phone address or a local path with the
  // user's default handler (xdg-open). Any thread.
  mivo::Status open_with_system(const std::string& target);
  // Gives the items of the tray icon `tray_id` new texts (by item id) and
  // answers `reply` with the outcome, on the main thread.
  void relabel_tray(std::string tray_id, std::vector<TrayMenuItem> items, Reply reply);
  // Starts the program over in this process (same id, same environment).
  void restart();
  // The program file this process started from, read at start-up: an
  // update may move the running file away, and a restart starts the new one.
  const std::filesystem::path& executable() const { return executable_; }
  // The per-user folder of the application's data (created on demand).
  std::filesystem::path data_dir() const;
  // The folder of files that ship with the program.
  std::filesystem::path resource_dir() const;
  // Window events and visibility, reported by DesktopWindow.
  void window_event(DesktopWindow& window, WindowEvent& event);
  void window_shown(const std::string& label, bool shown);
  // The user has the window in front of them: an attention request ends.
  void window_attended();
  // The label of the window that shows `view`, or empty.
  std::string label_of(WebKitWebView* view) const;

 protected:
  bool put_state(std::type_index type, std::shared_ptr<void> state) override;
  std::shared_ptr<void> get_state(std::type_index type) const override;

 private:
  void watch_tray_host();
  void set_tray_host(bool present);  // main thread
  void create_web_context();
  void create_windows();
  // Events wait up to one frame's time and then reach the page as one
  // script, so a burst costs one script run instead of one per event.
  // Anything else queued for the main thread first queues the waiting
  // events, so events and other work keep the order they were sent in.
  void queue_pending_events();  // events_mutex_ held
  static gboolean on_events_due(gpointer self);
  void deliver_script(const std::string& script);
  void first_ready();
  [[noreturn]] void finish(int code);

  // Scheme handlers (main thread).
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  static void answer_ipc(WebKitURISchemeRequest* request, const std::string& origin, bool ok,
                         const std::string& value_json);

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);

  Context context_;
  LaunchOptions options_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  WindowEventHook on_window_event_;
  RunEventHook on_run_event_;

  MainQueue main_queue_;
  std::mutex events_mutex_;                                 // guards the three below
  std::string pending_events_;                              // dispatch calls not yet queued
  GSource* events_due_ = nullptr;                           // when they get queued
  std::chrono::steady_clock::time_point events_queued_at_;  // the last time they were
  // Command bodies off the main thread: the pool grows while every thread
  // is busy, so a command that blocks long (a consent wait, a tool
  // download) does not hold up the others.
  mivo::ThreadPool workers_;
  std::unique_ptr<SingleInstance> instance_;
  std::optional<AssetScope> asset_scope_;
  std::vector<std::string> argv_;  // for restart
  std::filesystem::path executable_;

  std::unordered_map<std::string, CommandHandler> commands_;  // "plugin:{p}|{c}"
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  std::map<std::string, std::unique_ptr<DesktopWindow>> windows_;
  std::unique_ptr<TrayIcon> tray_;
  GDBusConnection* session_bus_ = nullptr;
  guint tray_host_watch_ = 0;
  bool tray_host_present_ = false;  // main thread

  mutable std::mutex shared_mutex_;  // guards the two maps below
  std::map<std::string, bool> shown_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  std::atomic<std::uint64_t> listener_ids_{0};
  bool wants_attention_ = false;  // main thread
};

}  // namespace mivo_shell
