// mivo-ws-bridge: a real core with auto-accept on a temporary data folder
// and the browser bridge in front of it. Prints one JSON line
// {"port":N,"download_dir":"..."} and serves until standard input closes.
//
// mivo-ws-bridge --echo: the peer, a bare Beast WebSocket echo server on
// one I/O thread (the bridge's own layout), printing {"port":N}.
//
// Both name their I/O thread "mivo-ws" so the benchmark script can read
// that thread's CPU time from /proc.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "mivo/core.hpp"
#include "mivo/process.hpp"
#include "mivo/ws.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

void wait_for_stdin_eof() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {
    // The bridge's socket option: without it each reply after the first waits for the
    // client's delayed acknowledgement, some 40 ms.
    beast::error_code ec;
    ws_.next_layer().set_option(tcp::no_delay(true), ec);
  }
  void start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->buffer_.consume(self->buffer_.size());
        self->read();
      });
    });
  }
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

int run_echo() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<EchoSession>(std::move(socket))->start();
      accept();
    });
  };
  accept();
  std::thread server([&] {
    pthread_setname_np(pthread_self(), "mivo-ws");
    io.run();
  });
  fmt::print("{{\"port\":{}}}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  wait_for_stdin_eof();
  io.stop();
  server.join();
  return 0;
}

int run_bridge() {
  std::string pattern = (fs::temp_directory_path() / "mivo-ws-bridge-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  ::setenv("MIVO_APP_DATA_DIR", (root / "appdata").c_str(), 1);
  auto [tx, rx] = mivo::event::channel();
  mivo::CoreConfig config;
  config.db_path = (root / "data" / "mivo.db").string();
  config.data_dir = (root / "data").string();
  mivo::Core core = mivo::Core::create(config, std::move(tx));
  auto settings = core.get_settings();
  settings.auto_accept_plugin_request = true;
  if (auto saved = core.update_settings(settings); !saved) {
    fmt::print(stderr, "settings: {}\n", saved.error().text);
    return 1;
  }
  std::thread drain([rx = std::move(rx)]() mutable {
    while (rx.receive()) {
    }
  });
  drain.detach();
  mivo::ws::ServerOptions options;
  // The system's ffmpeg makes the MP4s; the managed one is not installed here.
  options.requests.hls.find_tool = [](std::string_view tool) { return mivo::find_on_path(tool); };
  auto handle = mivo::ws::start_ws_server(core, {"0.1.0", "bench-device", std::nullopt}, options);
  if (!handle) {
    fmt::print(stderr, "{}\n", handle.error().text);
    return 1;
  }
  fmt::print("{{\"port\":{},\"download_dir\":\"{}\"}}\n", (*handle)->port(), core.effective_download_dir());
  std::fflush(stdout);
  wait_for_stdin_eof();
  (*handle)->shutdown();
  core.wait_for_bodies(std::chrono::seconds(5));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::_Exit(0);  // request threads may still wait on downloads; nothing is left to keep
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--echo") return run_echo();
  return run_bridge();
}
