/*
 * Builds the running application on the main thread and answers calls that other threads make on
 * it. init() claims the single instance, starts GTK, collects the commands of the core services
 * and plugins, and prepares one web context and one content manager. run() then enters the loop,
 * where first_ready() creates the windows from those two objects and calls the setup and ready
 * hooks. Calls that act on windows, the tray or the launcher go through run_on_main(), while the
 * visibility map and the managed states are guarded by shared_mutex_ and answered on the calling
 * thread. init() must have succeeded without handing over before run() is called.
 */
#include "app_impl.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "bridge_script.hpp"
#include "core_services.hpp"
#include "desktop.hpp"
#include "desktop_window.hpp"
#include "mivo/files.hpp"
#include "mivo/platform.hpp"
#include "software_gl.hpp"
#include "tray_icon.hpp"

namespace mivo_shell {
namespace fs = std::filesystem;

// Invalid UTF-8 in a string becomes the replacement character instead of making dump() throw, so
// odd bytes in a file name cannot break an event or a reply.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The character after the origin must be "/" or nothing at all. The origin followed by
// "/index.html" passes; the origin followed by ".example" is another host and does not. A view
// that has loaded nothing has a null address and counts as foreign.
bool starts_with_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin(kAppOrigin);
  return u == origin || (u.substr(0, origin.size()) == origin && u.size() > origin.size() && u[origin.size()] == '/');
}

namespace {

// Compares exactly, which suffices because g_uri_peek_scheme() returns the scheme in lower case.
bool opens_with_system(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit, whose default is to
// go ahead. An https link that is clicked leaves at the navigation step, an https frame passes
// both steps, and an https page that a script loads at top level passes the first and is stopped
// at the response step.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  auto open_outside = [app](const char* uri) {
    if (auto opened = app->open_with_system(uri); !opened)
      std::fprintf(stderr, "[shell] %s\n", opened.error().text.c_str());
  };
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
      std::string_view s = scheme != nullptr ? scheme : "";
      if (s == kAppScheme || s == "about") return FALSE;
      if (opens_with_system(s)) {
        // A followed link leaves the application for the system's handler.
        // Other loads of web pages are frames inside the page; a top-level
        // one is stopped when its response arrives.
        bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        // Mail and phone addresses have no page to show, so they go outside whatever started them,
        // a script included. Web addresses go outside only for a click.
        if (s == "mailto" || s == "tel" || link) {
          webkit_policy_decision_ignore(decision);
          open_outside(uri);
          return TRUE;
        }
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
      // No second web view is ever made for a page. The request is refused first, and only web,
      // mail and phone addresses go on to the system's handler.
      webkit_policy_decision_ignore(decision);
      if (scheme != nullptr && opens_with_system(scheme)) open_outside(uri);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Frames, images and other parts of a page pass here; only the document that would replace
      // the whole view is checked.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (starts_with_origin(uri)) return FALSE;
      // The main view shows only the application's own pages.
      webkit_policy_decision_ignore(decision);
      const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
      if (scheme != nullptr && opens_with_system(scheme)) open_outside(uri);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// The default menu's Edit items, in a text field only: elsewhere the page
// offers no menu of its own (no reload, no inspector).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  // For this signal TRUE suppresses the menu and FALSE shows it as changed below.
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  if (static_cast<AppImpl*>(data)->options().automation)
    std::fprintf(stderr, "[shell] context menu: %s\n", editable ? "cut copy paste select-all" : "none");
  if (!editable) return TRUE;
  // WebKit's suggested items are cleared first, so what is shown is exactly the list built here.
  // The menu takes ownership of the new items, which is why none is released.
  webkit_context_menu_remove_all(menu);
  for (auto action :
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE}) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
  }
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu,
                             webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL));
  return FALSE;
}

// Closing a web view from the page (window.close()) or from a driver would
// tear the window down; the window's own close request decides instead.
void on_view_close(WebKitWebView*, gpointer) {}

}  // namespace

// Only stores its parts. Steps that can fail, or that need shared_from_this(), wait for init(),
// since no shared_ptr owns the object during construction.
AppImpl::AppImpl(Context context, LaunchOptions options, std::vector<Plugin> plugins, SetupHook setup,
                 WindowEventHook on_window_event)
    : context_(std::move(context)),
      options_(options),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      on_window_event_(std::move(on_window_event)),
      workers_("command worker", 64, 4) {}

// Also runs after an init() that stopped halfway, hence the test before each release. Callbacks
// that carry a raw pointer to this object are cancelled first, then the windows go, and last the
// context and content manager their views were built from.
AppImpl::~AppImpl() {
  {
    // emit_json() may create this timer from any thread, so it is taken down under the same mutex.
    std::lock_guard lock(events_mutex_);
    if (events_due_ != nullptr) {
      g_source_destroy(events_due_);
      g_source_unref(events_due_);
      events_due_ = nullptr;
    }
  }
  if (tray_host_watch_ != 0) g_bus_unwatch_name(tray_host_watch_);
  windows_.clear();
  tray_.reset();
  if (content_manager_ != nullptr) g_object_unref(content_manager_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (session_bus_ != nullptr) g_object_unref(session_bus_);
}

// Success has two meanings: with `handed_over` true another instance has taken the launch, nothing
// after the claim has been set up, and run() must not follow. The steps are ordered: environment
// variables before GTK, the claim before a display is needed, the web context before the plugins'
// setup.
mivo::Status AppImpl::init(bool& handed_over) {
  handed_over = false;
  // WebKitGTK's overlay scrollbars keep the web process redrawing for as long as a scrollable
  // area is on screen: over a core at rest beside a long download list, and more under software
  // GL. Classic scroll bars cost nothing at rest. A choice already made in the environment stays.
  // Set before any thread of ours starts, and before GTK and the web process read it.
  setenv("GTK_OVERLAY_SCROLLING", "0", 0);
  // The preview plays through GStreamer's own HLS demuxer, which WebKitGTK offers to pages only
  // when asked here. Its Media Source pipeline, the alternative, can lock the page for good: a
  // seek while it starts up leaves the main thread waiting on a media thread that waits for it.
  setenv("WEBKIT_GST_ENABLE_HLS_SUPPORT", "1", 0);
  prepare_software_gl_environment();
  const std::string& id = context_.config.identifier;
  auto folder = SingleInstance::default_folder(id);
  if (!folder) return mivo::fail("single instance: " + folder.error());
  // The hook is empty until run() stores it, so a second launch that arrives before then reaches
  // nobody.
  auto instance = SingleInstance::claim(*folder, id, [this] {
    if (on_run_event_) on_run_event_(*this, RunEvent::reopen);
  });
  if (!instance) return mivo::fail("single instance: " + instance.error());
  if ((*instance)->role() == SingleInstance::Role::handed_over) {
    handed_over = true;
    return {};
  }
  // Kept in a member so that the claim outlives this function.
  instance_ = std::move(*instance);
  argv_ = own_command_line();
  {
    // Read once at start, because Linux adds " (deleted)" to this link's target after the file on
    // disk is removed or replaced. On an error the path stays empty.
    std::error_code ec;
    executable_ = fs::read_symlink("/proc/self/exe", ec);
  }

  // Set before GTK starts, since GTK derives the window class, by which desktops match a window to
  // its launcher, from the program name.
  g_set_prgname("mivo");
  g_set_application_name(context_.config.product_name.c_str());
  // Unlike gtk_init(), this form returns on failure instead of ending the process, so the caller
  // gets the reason.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return mivo::fail(fmt::format("cannot open display {}", display != nullptr ? display : "(none)"));
  }
  // Without a session bus this is null and start-up continues; watch_tray_host() then does nothing
  // and no tray host is reported.
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  watch_tray_host();
  asset_scope_.emplace(data_dir());

  // The core services go in front, which fixes the order of both loops below.
  std::vector<Plugin> all = core_services();
  for (auto& p : plugins_) all.push_back(std::move(p));
  plugins_ = std::move(all);
  // The command "open" of the plugin "shell" is stored as "plugin:shell|open". Assignment lets a
  // later entry replace an earlier one of the same full name, so an added plugin can override a
  // core command.
  for (const auto& plugin : plugins_)
    for (const auto& [name, handler] : plugin.commands)
      commands_[fmt::format("plugin:{}|{}", plugin.name, name)] = handler;

  create_web_context();

  // The first exception ends init(), and the plugins after it are not set up. The object must
  // already be owned by a shared_ptr, or shared_from_this() throws and is reported as that
  // plugin's failure.
  for (const auto& plugin : plugins_) {
    if (!plugin.setup) continue;
    try {
      plugin.setup(shared_from_this());
    } catch (const std::exception& e) {
      return mivo::fail(fmt::format("plugin {} failed to set up: {}", plugin.name, e.what()));
    }
  }
  return {};
}

// Blocks start-up for at most 2000 ms; when the bus gives no answer, the flag keeps its earlier
// value until the watch reports.
void AppImpl::watch_tray_host() {
  if (session_bus_ == nullptr) return;
  // Asked once now, so a close request right after start-up already knows;
  // the watch then follows hosts that start or end later.
  GVariant* owned = g_dbus_connection_call_sync(
      session_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kTrayHostName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (owned != nullptr) {
    // GLib writes a full gboolean, which is an int, so a C++ bool must not be passed here.
    gboolean present = FALSE;
    g_variant_get(owned, "(b)", &present);
    tray_host_present_ = present != FALSE;
    g_variant_unref(owned);
  }
  tray_host_watch_ = g_bus_watch_name_on_connection(
      session_bus_, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<AppImpl*>(self)->set_tray_host(true);
      },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<AppImpl*>(self)->set_tray_host(false); }, this,
      nullptr);
}

// The flag is kept as well as passed on, because a host can appear before there is an icon;
// create_tray() reads it then.
void AppImpl::set_tray_host(bool present) {
  tray_host_present_ = present;
  if (tray_) tray_->host_changed(present);
}

// Must run before create_windows(), whose views take the context and the content manager at
// construction.
void AppImpl::create_web_context() {
  const std::string& id = context_.config.identifier;
  fs::path data = data_dir() / "webview";
  fs::path cache = fs::path(g_get_user_cache_dir()) / id / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(web_context_, kAppScheme, &AppImpl::on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "asset", &AppImpl::on_asset_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "ipc", &AppImpl::on_ipc_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Marked secure, the schemes are not blocked as mixed content; marked for CORS, "asset" and
  // "ipc" can be fetched from a page whose origin differs from theirs.
  for (const char* scheme : {kAppScheme, "asset", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&AppImpl::on_automation_started), this);
  }

  content_manager_ = webkit_user_content_manager_new();
  const std::string own_pages = std::string(kAppOrigin) + "/*";
  // The address list and the top-frame setting together keep the bridge out of foreign pages and
  // embedded frames. Injection at document start puts it in place before the page's own scripts
  // run.
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_manager_, bridge);
  webkit_user_script_unref(bridge);
}

void AppImpl::create_windows() {
  for (const auto& config : context_.config.windows) {
    // These properties can be set only while the view is constructed, hence g_object_new().
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              content_manager_, "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Under test the page's console goes to standard output, for the logs.
    if (options_.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    tune_view_for_software_gl(settings);
    // Connected before the load below, so the first navigation already passes through
    // on_decide_policy().
    g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), this);
    g_signal_connect(view, "close", G_CALLBACK(&on_view_close), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), this);
    // Stored before the page loads, so label_of() can name the window when the page's first
    // requests arrive. A repeated label replaces the earlier window.
    windows_[config.label] = std::make_unique<DesktopWindow>(*this, config, view);
    // "index.html", "/" and an empty url all load the origin with a bare "/". "/settings.html"
    // loses its slash, since the format adds one, and so equals "settings.html".
    std::string page = config.url == "index.html" || config.url == "/" ? "" : config.url;
    if (!page.empty() && page.front() == '/') page.erase(0, 1);
    webkit_web_view_load_uri(view, fmt::format("{}/{}", kAppOrigin, page).c_str());
  }
}

// The first step is posted rather than called, so windows and hooks come to life inside the
// running loop.
void AppImpl::run(RunEventHook on_run_event) {
  on_run_event_ = std::move(on_run_event);
  main_queue_.post([this] { first_ready(); });
  gtk_main();
  finish(0);
}

// Windows come first so that the setup hook can find them through window().
void AppImpl::first_ready() {
  create_windows();
  if (setup_) {
    auto status = setup_(*this);
    if (!status) {
      std::fprintf(stderr, "error while running desktop application: %s\n", status.error().text.c_str());
      finish(101);
    }
  }
  if (on_run_event_) on_run_event_(*this, RunEvent::ready);
}

// Reads a recorded flag rather than the widget, because GTK may be used on the main thread only
// and this call may come from any. An unknown label counts as hidden.
bool AppImpl::is_window_visible(const std::string& label) const {
  std::lock_guard lock(shared_mutex_);
  auto it = shown_.find(label);
  return it != shown_.end() && it->second;
}

void AppImpl::window_shown(const std::string& label, bool shown) {
  std::lock_guard lock(shared_mutex_);
  shown_[label] = shown;
}

// The text is captured by value because the work may run after the caller has returned. A badge
// set before create_tray() reaches the launcher only.
void AppImpl::set_badge(const std::string& text) {
  run_on_main([this, text] {
    send_launcher_badge(session_bus_, context_.config.identifier + ".desktop", text);
    if (tray_) tray_->set_label(text);
  });
}

void AppImpl::request_attention(const std::string& label) {
  run_on_main([this, label] {
    DesktopWindow* w = desktop_window(label);
    if (w == nullptr) return;
    // The urgency hint marks a shown window in the task bar; the launcher
    // entry marks the application in docks, also while its window is hidden.
    w->request_attention();
    wants_attention_ = true;
    send_launcher_urgency(session_bus_, context_.config.identifier + ".desktop", true);
  });
}

// The flag belongs to the whole application: attention to one window clears the request made for
// another. Calls with no request pending send nothing on the bus.
void AppImpl::window_attended() {
  if (!wants_attention_) return;
  wants_attention_ = false;
  send_launcher_urgency(session_bus_, context_.config.identifier + ".desktop", false);
}

void AppImpl::focus_window(const std::string& label) {
  run_on_main([this, label] {
    DesktopWindow* w = desktop_window(label);
    if (w == nullptr) return;
    // A hidden or minimised window cannot take the focus, so it is brought back first.
    w->show();
    w->unminimize();
    w->set_focus();
  });
}

void AppImpl::reveal_path(const std::string& path) {
  run_on_main([this, path] {
    std::error_code ec;
    // Checked when the queued work runs, not when the call was made. An error while looking counts
    // as missing.
    if (!fs::exists(path, ec)) return;
    show_in_file_manager(session_bus_, path, [this](const std::string& folder) {
      if (auto opened = open_with_system(folder); !opened)
        std::fprintf(stderr, "[shell] %s\n", opened.error().text.c_str());
    });
  });
}

Window* AppImpl::window(const std::string& label) { return desktop_window(label); }

// An entry can outlast its window, so finding the label is not enough; callers get null for a
// destroyed one.
DesktopWindow* AppImpl::desktop_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->destroyed()) return nullptr;
  return it->second.get();
}

// Empty when no window owns the view. Pass a real view: null would match a window whose own view
// is gone.
std::string AppImpl::label_of(WebKitWebView* view) const {
  for (const auto& [label, window] : windows_)
    if (window->view() == view) return label;
  return {};
}

// The hook gets the event by reference, so its prevent_close() is visible to the window that
// raised the event.
void AppImpl::window_event(DesktopWindow& window, WindowEvent& event) {
  if (on_window_event_) on_window_event_(*this, window, event);
}

mivo::Status AppImpl::create_tray(TrayOptions options) {
  fs::path folder = fs::path(g_get_user_cache_dir()) / context_.config.identifier / "tray";
  auto on_menu = options.on_menu_event;
  auto tray = TrayIcon::create(options, folder.string(), session_bus_, [this, on_menu](const std::string& id) {
    if (on_menu) on_menu(*this, id);
  });
  // On failure an icon built earlier stays in place.
  if (!tray) return mivo::fail(tray.error());
  tray_ = std::move(*tray);
  // The host may have been noticed before this icon existed, so its presence is passed on now.
  if (tray_host_present_) tray_->host_changed(true);
  return {};
}

// The answer is given on the main thread once the menu has been changed. Capturing the reply in
// copyable work is fine because its copies share one answer.
void AppImpl::relabel_tray(std::string tray_id, std::vector<TrayMenuItem> items, Reply reply) {
  run_on_main([this, tray_id = std::move(tray_id), items = std::move(items), reply = std::move(reply)] {
    if (!tray_ || tray_->id() != tray_id) {
      reply.fail(fmt::format("tray icon {}: there is no such tray icon", tray_id));
      return;
    }
    auto done = tray_->relabel(items);
    if (done)
      reply.ok();
    else
      reply.fail(done.error());
  });
}

mivo::Status AppImpl::open_with_system(const std::string& target) { return open_with_default_handler(target); }

// More than a getter: each call creates the folder if needed and resets its permissions. Without a
// known data folder it falls back to the temporary one. Errors are ignored here, so a caller
// learns of an unusable folder when it writes.
fs::path AppImpl::data_dir() const {
  auto base = mivo::application_data_dir();
  fs::path dir = (base ? *base : fs::temp_directory_path()) / context_.config.identifier;
  // The folder holds the settings, rules and task store: owner-only from
  // the first start, and again if an earlier version left it open.
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  (void)mivo::create_private_folders(dir);
  // Replaces the whole mode with 0700, removing any access of group and others.
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}

fs::path AppImpl::resource_dir() const { return mivo::application_resource_dir(); }

bool AppImpl::put_state(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(shared_mutex_);
  // emplace() leaves an existing entry alone and then yields false, which is the result manage()
  // promises.
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppImpl::get_state(std::type_index type) const {
  std::lock_guard lock(shared_mutex_);
  auto it = states_.find(type);
  // Returns a shared copy, so the state stays alive for the caller after the lock is released.
  return it == states_.end() ? nullptr : it->second;
}

// ---- automation ----------------------------------------------------------

void AppImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<AppImpl*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context_.config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The signal belongs to the session, so it is connected anew for each one that starts.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&AppImpl::on_automation_create_view), self);
}

WebKitWebView* AppImpl::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // The driver works with the application's own window rather than a new one.
  auto* app = static_cast<AppImpl*>(self);
  // Any view found here was created with "is-controlled-by-automation" set, which WebKit requires
  // of a view given to a session. Destroyed windows without a view are passed over.
  for (auto& [label, window] : app->windows_)
    if (window->view() != nullptr) return window->view();
  return nullptr;
}

}  // namespace mivo_shell
