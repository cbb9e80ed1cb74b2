/*
 * Runs a private nginx on a loopback port to serve a folder to tests. The constructor makes a
 * temporary directory, writes a config into it and starts the binary as a ChildProcess, then polls
 * the port until a connection succeeds. Directory, port and process belong to the object, and the
 * destructor stops the process before deleting the directory.
 */
#include "mivo_test/nginx.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace mivo_test {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> nginx_binary() {
  if (auto found = find_on_path("nginx")) return found;
  if (::access("/usr/sbin/nginx", X_OK) == 0) return fs::path("/usr/sbin/nginx");
  return std::nullopt;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port nobody listens on right now (the system's choice for port 0).
std::uint16_t free_port() {
  // The port is free again once this socket closes, so another process can take it before nginx
  // binds it. The constructor's retry loop covers that gap. A failure gives 0.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

bool nginx_available() { return nginx_binary().has_value(); }

Nginx::Nginx(fs::path root) {
  auto binary = nginx_binary();
  if (!binary) throw std::runtime_error("nginx: not installed");
  std::string pattern = (fs::temp_directory_path() / "mivo-nginx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("nginx: mkdtemp failed");
  dir_ = pattern;
  // nginx resolves a relative root against its -p prefix, here the temporary directory, so the
  // path is fixed against the test's working directory first.
  root = fs::absolute(root);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    const fs::path d = dir_;
    // The temporary stream closes at the end of this statement, so the config is on disk before
    // nginx reads it. With "daemon off" and "master_process off" the spawned pid is the server
    // itself, which running() and stop() rely on. Doubled braces are fmt escapes for single ones.
    std::ofstream(d / "nginx.conf", std::ios::trunc) << fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
        "error_log {0}/error.log warn;\nevents {{ worker_connections 512; }}\n"
        "http {{\n  access_log off;\n  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  types {{ application/vnd.apple.mpegurl m3u8; video/mp2t ts; video/mp4 mp4 m4s; "
        "application/json json; text/html html; }}\n"
        "  default_type application/octet-stream;\n"
        "  server {{ listen 127.0.0.1:{1}; root {2}; }}\n}}\n",
        d.string(), port_, root.string());
    process_ =
        ChildProcess::start({binary->string(), "-p", d.string(), "-c", (d / "nginx.conf").string()}, d / "nginx.out");
    // Generous: a loaded machine may take long to start it; a taken port
    // ends the wait at once, since nginx then exits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_.stop();  // most likely the port was taken in between: try another
  }
  // The destructor does not run when a constructor throws, so the directory is removed here. The
  // error_code form keeps a failed removal from replacing the exception below.
  std::error_code ec;
  fs::remove_all(dir_, ec);
  throw std::runtime_error("nginx: could not start");
}

Nginx::~Nginx() {
  process_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Nginx::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

}  // namespace mivo_test
