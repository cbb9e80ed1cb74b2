// notification: desktop notifications through libnotify. Showing one is a
// blocking D-Bus call, made on the calling worker thread; libnotify is not
// thread-safe, so calls take turns.
#include <libnotify/notify.h>

#include <mutex>

#include "mivo_shell/services.hpp"
#include "service_args.hpp"

namespace mivo_shell {
using services::app_of;

namespace {

std::mutex notify_mutex;

mivo::Status show_notification(const std::string& app_name, const std::string& title, const std::string& body) {
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted() && !notify_init(app_name.c_str())) return mivo::fail("notifications are unavailable");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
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
  p.commands = {
      {"notify",
       [](const nlohmann::json& args, Reply reply) {
         const nlohmann::json& opts = args.is_object() && args.contains("options") ? args["options"] : args;
         std::optional<std::string> title, body;
         if (!services::read_text(opts, "title", reply, title, true) ||
             !services::read_text(opts, "body", reply, body, false))
           return;
         auto shown = show_notification(app_of(reply)->context().config.product_name, *title, body.value_or(""));
         if (shown) reply.ok();
         else reply.fail(shown.error());
       }},
      // Desktop notifications need no permission of the user on this
      // platform; the page asks anyway, as it would in a browser.
      {"is_permission_granted", [](const nlohmann::json&, Reply reply) { reply.ok(true); }},
      {"request_permission", [](const nlohmann::json&, Reply reply) { reply.ok("granted"); }},
  };
  return p;
}

}  // namespace mivo_shell
