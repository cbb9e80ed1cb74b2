#include "../core_services.hpp"

#include <filesystem>

#include "mivo/platform.hpp"
#include "service_args.hpp"

namespace mivo_shell {
namespace fs = std::filesystem;
using services::app_of;
using services::read_text;

namespace {

Plugin app_service() {
  Plugin p;
  p.name = "app";
  p.commands = json_commands({
      {"version", [](const nlohmann::json&, Reply reply) { reply.ok(app_of(reply)->context().config.version); }},
      {"name", [](const nlohmann::json&, Reply reply) { reply.ok(app_of(reply)->context().config.product_name); }},
      {"identifier", [](const nlohmann::json&, Reply reply) { reply.ok(app_of(reply)->context().config.identifier); }},
      // How the application is updated: "tree" when it replaces its own
      // installed folder (a build with the update signing key), "system"
      // when its updates come with the system's packages (no key: the
      // updater could verify nothing, so the interface does not ask it).
      {"bundle_type",
       [](const nlohmann::json&, Reply reply) {
         reply.ok(app_of(reply)->context().config.updater.public_key.empty() ? "system" : "tree");
       }},
  });
  return p;
}

Plugin event_service() {
  Plugin p;
  p.name = "event";
  // Listeners live in the page; the framework hands out their ids and sends
  // every event to every page of the application.
  p.commands = json_commands({
      {"listen",
       [](const nlohmann::json& args, Reply reply) {
         std::optional<std::string> event;
         if (!read_text(args, "event", reply, event, true)) return;
         if (event->empty()) {
           services::reject_arg(reply, "event", "the event name is empty");
           return;
         }
         reply.ok(app_of(reply)->next_listener_id());
       }},
      {"unlisten", [](const nlohmann::json&, Reply reply) { reply.ok(); }},
  });
  return p;
}

Plugin path_service() {
  Plugin p;
  p.name = "path";
  p.commands = json_commands({
      {"resolve_directory",
       [](const nlohmann::json& args, Reply reply) {
         std::optional<std::string> kind, rel;
         if (!read_text(args, "directory", reply, kind, true) || !read_text(args, "path", reply, rel, false)) return;
         auto app = app_of(reply);
         std::optional<fs::path> dir;
         if (*kind == "AppData")
           dir = app->data_dir();
         else if (*kind == "Document")
           dir = mivo::user_documents_dir();
         else if (*kind == "Download")
           dir = mivo::user_download_dir();
         else if (*kind == "Home")
           dir = mivo::home_dir();
         else if (*kind == "Resource")
           dir = app->resource_dir();
         else {
           services::reject_arg(reply, "directory", fmt::format("unknown directory kind {}", *kind));
           return;
         }
         if (!dir) {
           reply.fail(fmt::format("the {} folder is unknown: no home folder", *kind));
           return;
         }
         if (rel && !rel->empty()) *dir /= *rel;
         reply.ok(dir->lexically_normal().string());
       }},
  });
  return p;
}

// The items of "set_menu": [{"id": ..., "text": ...}, ...]; false, with the
// call rejected, when the list or an item is not of that form.
bool read_menu_items(const nlohmann::json& args, const Reply& reply, std::vector<TrayMenuItem>& out) {
  auto it = args.is_object() ? args.find("items") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_array()) {
    services::reject_arg(reply, "items", "expected a list of menu items");
    return false;
  }
  for (const auto& entry : *it) {
    std::optional<std::string> id, text;
    if (!read_text(entry, "id", reply, id, true) || !read_text(entry, "text", reply, text, true)) return false;
    out.push_back({std::move(*id), std::move(*text)});
  }
  return true;
}

Plugin tray_service() {
  Plugin p;
  p.name = "tray";
  // The tray is built by the shell before the page runs; the page gives its
  // menu items the texts of the interface's language.
  p.commands = json_commands({
      {"set_menu",
       [](const nlohmann::json& args, Reply reply) {
         std::optional<std::string> id;
         std::vector<TrayMenuItem> items;
         if (!read_text(args, "id", reply, id, true) || !read_menu_items(args, reply, items)) return;
         auto app = app_of(reply);
         app->relabel_tray(std::move(*id), std::move(items), std::move(reply));
       }},
  });
  return p;
}

}  // namespace

std::vector<Plugin> core_services() { return {app_service(), event_service(), path_service(), tray_service()}; }

}  // namespace mivo_shell
