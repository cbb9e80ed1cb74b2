// notification: desktop notifications through libnotify. Showing one is a
// blocking D-Bus call, made on the calling worker thread; libnotify is not
// thread-safe, so calls take turns.
#include "mivo_shell/services.hpp"

#include <libnotify/notify.h>

#include <filesystem>
#include <mutex>

#include "app_impl.hpp"
#include "service_args.hpp"

namespace mivo_shell {
using services::app_of;

namespace {

std::mutex notify_mutex;

// The sender as the notification server shows it: the product's name, its
// picture and its launcher entry.
struct Sender {
  std::string name;
  std::string icon;           // a file path, or a name of the icon theme
  std::string desktop_entry;  // the launcher entry's name without ".desktop"
};

Sender sender_of(const AppImpl& app) {
  const std::string& id = app.context().config.identifier;
  // The picture ships among the resources, so an installed tree and the
  // build folder both have it; the icon theme is asked only without it.
  std::filesystem::path picture = app.resource_dir() / (id + ".png");
  std::error_code ec;
  std::string icon = std::filesystem::is_regular_file(picture, ec) ? picture.string() : id;
  return {app.context().config.product_name, std::move(icon), id};
}

mivo::Status show_notification(const Sender& sender, const std::string& title, const std::string& body) {
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted() && !notify_init(sender.name.c_str())) return mivo::fail("notifications are unavailable");
  NotifyNotification* n =
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), sender.icon.c_str());
  notify_notification_set_hint_string(n, "desktop-entry", sender.desktop_entry.c_str());
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  std::string why = error != nullptr ? error->message : "";
  g_clear_error(&error);
  g_object_unref(n);
  if (!shown) return mivo::fail("show notification: " + why);
  return {};
}

}  // namespace

Plugin notification_service() {
  Plugin p;
  p.name = "notification";
  p.commands = json_commands({
      {"notify",
       [](const nlohmann::json& args, Reply reply) {
         const nlohmann::json& opts = args.is_object() && args.contains("options") ? args["options"] : args;
         std::optional<std::string> title, body;
         if (!services::read_text(opts, "title", reply, title, true) ||
             !services::read_text(opts, "body", reply, body, false))
           return;
         services::answer(reply, show_notification(sender_of(*app_of(reply)), *title, body.value_or("")));
       }},
      // Desktop notifications need no permission of the user on this
      // platform; the page asks anyway, as it would in a browser.
      {"is_permission_granted", [](const nlohmann::json&, Reply reply) { reply.ok(true); }},
      {"request_permission", [](const nlohmann::json&, Reply reply) { reply.ok("granted"); }},
  });
  return p;
}

}  // namespace mivo_shell
