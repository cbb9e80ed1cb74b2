// The browser bridge and the extension folder: starting, stopping and
// locating the WebSocket server, and installing the packaged extension.
#include "bodies.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "mivo/bridge_secret.hpp"
#include "mivo/extension_installer.hpp"
#include "mivo/platform.hpp"
#include "mivo/ws.hpp"

namespace mivo::plugin::bodies {
namespace fs = std::filesystem;
namespace {

// The application's own packaged extension, among its resources.
fs::path packaged_extension_zip() { return application_resource_dir() / "extension.zip"; }

}  // namespace

Answer start_ws_server(Call& call, const WsStartArgs& args) {
  fmt::print(stderr, "[mivo-plugin] starting WS server...\n");
  auto started = ws::start_ws_server(call.core(), {args.app_version, args.device_id, args.bundled_extension_version});
  if (!started) {
    fmt::print(stderr, "[mivo-plugin] WS server failed: {}\n", started.error().text);
    return fail(std::move(started).error());
  }
  const std::uint16_t port = (*started)->port();
  fmt::print(stderr, "[mivo-plugin] WS server listening on port {}\n", port);
  // A server stored meanwhile by an overlapping start stops as it is dropped.
  call.state.ws_handle.put(std::shared_ptr<WsHandle>(std::move(*started)));
  return nlohmann::json(port);
}

Answer stop_ws_server(Call& call) {
  if (auto handle = call.state.ws_handle.take()) handle->shutdown();
  return nlohmann::json(nullptr);
}

Answer ws_server_port(Call& call) {
  if (auto handle = call.state.ws_handle.get()) return nlohmann::json(handle->port());
  return nlohmann::json(nullptr);
}

Answer setup_extension(Call&, const std::string& zip_path, const std::string& folder) {
  // The command only ever unpacks the application's own package into the
  // folder the interface offers, whatever paths the page hands in.
  auto documents = user_documents_dir();
  if (!documents) return fail("no documents folder");
  if (Status place = extension::check_install_place(zip_path, folder, packaged_extension_zip(), *documents); !place)
    return fail(place.error());
  auto secret = bridge::application_secret_file();
  if (!secret) return fail("no application data folder");
  auto info = extension::setup_extension(zip_path, folder, *secret);
  if (!info) return fail(std::move(info).error());
  return record(*info);
}

Answer get_extension_info(Call&, const std::string& zip_path, const std::string& folder) {
  // Only the application's own package is read, whatever path the page
  // hands in; for any other there is nothing to report.
  if (!extension::is_same_place(zip_path, packaged_extension_zip())) return nlohmann::json(nullptr);
  auto info = extension::get_extension_info(folder, zip_path);
  if (!info) return nlohmann::json(nullptr);
  return record(*info);
}

}  // namespace mivo::plugin::bodies
