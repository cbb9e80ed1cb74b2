// The application's side of the extension's end-to-end test: the packaged
// extension installed by the application's installer (which shares the
// bridge secret with the folder), a real core on a temporary data folder
// and the browser bridge on its usual ports.
// usage: e2e_host DATA_DIR EXTENSION_ZIP EXTENSION_DIR
// Prints JSON lines: first {"port","download_dir","db"}, then
// {"clients":N} when the number of connected extensions changes,
// {"prompt":name,"payload":...} for each question (answered "accepted"),
// and {"completed":task_id} or {"failed":task_id,"message":...}.
// A line "open URL" on standard input is broadcast as an "open" to every
// connected extension, then {"broadcast":URL} printed. Runs until standard
// input closes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/bridge_secret.hpp"
#include "mivo/core.hpp"
#include "mivo/event.hpp"
#include "mivo/extension_installer.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/process.hpp"
#include "mivo/ws.hpp"

namespace {
std::mutex out_mutex;
void say(const nlohmann::json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: e2e_host DATA_DIR EXTENSION_ZIP EXTENSION_DIR\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  ::setenv("MIVO_APP_DATA_DIR", (root / "appdata").c_str(), 1);
  auto installed = mivo::extension::setup_extension(argv[2], argv[3], *mivo::bridge::application_secret_file());
  if (!installed) {
    std::cerr << installed.error() << "\n";
    return 1;
  }
  auto [tx, rx] = mivo::event::channel();
  mivo::CoreConfig config;
  config.db_path = (root / "data" / "mivo.db").string();
  config.data_dir = (root / "data").string();
  mivo::Core core = mivo::Core::create(config, std::move(tx));
  std::thread events([core, rx = std::move(rx)]() mutable {
    while (auto event = rx.receive()) {
      if (const auto* request = std::get_if<mivo::event::Request>(&*event)) {
        const nlohmann::json asked = mivo::json::to_value(request->prompt);
        say({{"prompt", asked["name"]}, {"payload", asked["payload"]}});
        core.respond_event(request->id, R"({"accepted":true})");
      } else if (const auto* done = std::get_if<mivo::event::TaskCompleted>(&*event)) {
        say({{"completed", done->task_id}});
      } else if (const auto* failed = std::get_if<mivo::event::TaskFailed>(&*event)) {
        say({{"failed", failed->task_id}, {"message", failed->message}});
      }
    }
  });
  events.detach();
  mivo::ws::ServerOptions options;
  options.requests.hls.find_tool = [](std::string_view tool) { return mivo::find_on_path(tool); };
  auto handle = mivo::ws::start_ws_server(core, {"0.1.0", "e2e-device", std::string("1.2.0")}, options);
  if (!handle) {
    std::cerr << handle.error() << "\n";
    return 1;
  }
  say({{"port", (*handle)->port()}, {"download_dir", core.effective_download_dir()}, {"db", config.db_path}});
  std::atomic<bool> running{true};
  std::thread watch([&] {
    std::size_t last = 0;
    while (running) {
      std::size_t now = (*handle)->state()->client_count();
      if (now != last) say({{"clients", now}});
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("open ")) {
      (*handle)->broadcast_json(mivo::ws::BrowserResponse::open(line.substr(5)));
      say({{"broadcast", line.substr(5)}});
    }
  }
  running = false;
  watch.join();
  (*handle)->shutdown();
  core.wait_for_bodies(std::chrono::seconds(5));
  std::_Exit(0);
}
