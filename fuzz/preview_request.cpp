// The preview server's request handling on whatever bytes a client sends,
// over a real loopback connection to a real server. "{host}" and "{token}"
// in the input stand for the server's own Host value and token, so seeds
// reach every route. Whatever arrives, each answer is a whole HTTP
// response with one of the server's own statuses and its length, the
// connection ends once the client has ended, and a real request on a fresh
// connection is still answered (checked every eighth input).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "scratch_folder.hpp"
#include "loopback.hpp"
#include "mivo/m3u8_preview_server.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::m3u8::HlsPreviewServer;

// A server over three segments, two of them on disk, the download
// finished, so no request waits.
struct Fixture {
  Fixture() {
    fs::create_directories(root / "segments");
    std::ofstream(root / "segments" / "000000.ts") << "init";
    std::ofstream(root / "segments" / "000001.ts") << std::string(3000, 'm');
    auto started = HlsPreviewServer::start({{0, 0, true}, {1, 4, false}, {2, 4.5, false}}, root / "segments",
                                           {.request_read = std::chrono::milliseconds(500)});
    FUZZ_CHECK(started);
    server.emplace(std::move(*started));
    server->state()->mark_ready(0);
    server->state()->mark_ready(1);
    server->finalize();
    const std::string url = server->playlist_url();
    token = url.substr(url.find("token=") + 6);
    host = fmt::format("127.0.0.1:{}", server->port());
  }
  // Declared before the server, so the server stops before its folder goes.
  ScratchFolder scratch{"mivo-fuzz-preview"};
  const fs::path root = scratch.path();
  std::optional<HlsPreviewServer> server;
  std::string token;
  std::string host;
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Sends `bytes`, ends the sending side and reads until the server closes;
// none when it does not close in time.
std::optional<std::string> exchange(std::uint16_t port, std::string_view bytes) {
  const int fd = fuzz_loopback::connect_to(port);
  FUZZ_CHECK(fd >= 0);
  std::string out;
  char buffer[65536];
  std::size_t sent = 0;
  auto read_some = [&](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n <= 0) return -1;
    out.append(buffer, static_cast<std::size_t>(n));
    return 1;
  };
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the server has closed
    if (read_some(n > 0 ? 0 : 10) < 0) break;
  }
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int got = 0;
  while ((got = read_some(100)) >= 0 && std::chrono::steady_clock::now() < until) {
  }
  ::close(fd);
  if (got >= 0) return std::nullopt;
  return out;
}

bool own_status(int status) {
  for (int known : {200, 400, 403, 404, 405, 431, 503}) {
    if (status == known) return true;
  }
  return false;
}

// Every response in `out` is whole: a status line of the server's own, a
// Content-Length, and that many body bytes (none after a HEAD's head, which
// shows as the next response starting at once).
bool whole_responses(std::string_view out) {
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ") && !out.starts_with("HTTP/1.0 ")) return false;
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || out.size() < 12) return false;
    if (!own_status(std::atoi(std::string(out.substr(9, 3)).c_str()))) return false;
    const std::string head(out.substr(0, end + 2));
    const std::size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return false;
    const std::size_t length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
    out.remove_prefix(end + 4);
    if (out.size() >= length && (out.size() == length || out.substr(length).starts_with("HTTP/1."))) {
      out.remove_prefix(length);
    } else if (!out.empty() && !out.starts_with("HTTP/1.")) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string input(reinterpret_cast<const char*>(data), size);
  replace_all(input, "{host}", fixture.host);
  replace_all(input, "{token}", fixture.token);

  auto out = exchange(fixture.server->port(), input);
  FUZZ_CHECK(out);  // the server ended the connection after the client did
  FUZZ_CHECK(whole_responses(*out));

  // Now and then (each check costs a connection): a real request on a
  // fresh connection is still answered.
  static unsigned inputs = 0;
  if (inputs++ % 8 == 0) {
    auto after = exchange(fixture.server->port(), fmt::format("GET /progress?token={} HTTP/1.1\r\nHost: {}\r\n\r\n",
                                                              fixture.token, fixture.host));
    FUZZ_CHECK(after && after->starts_with("HTTP/1.1 200 "));
  }
  return 0;
}
