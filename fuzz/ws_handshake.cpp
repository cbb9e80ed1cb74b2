// The bridge's connection layer on the bytes a client sends: the opening
// request read with its limits, the Origin check, the WebSocket handshake
// and the frames after it (all in one stream, as a client may send them),
// over a real loopback connection, with the text frames collected instead
// of dispatched. Whatever arrives, the connection answers with a status
// line of its own (101, or 400/403/426 for a refusal) or nothing, hands on
// only whole, valid UTF-8 texts within the size limit and only after a
// 101 (each with the fresh nonce of the server's challenge to that
// client), and ends once the client has ended.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "loopback.hpp"
#include "mivo/text.hpp"
#include "session.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessage = 4096;

// One listener for the whole run; each input gets a fresh connection.
struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0);
    address = a;
  }
  int fd;
  sockaddr_in address{};
};

bool starts_with_own_status(std::string_view out) {
  for (std::string_view status : {"101 ", "400 ", "403 ", "426 "}) {
    for (std::string_view version : {"HTTP/1.1 ", "HTTP/1.0 "}) {
      if (out.starts_with(std::string(version) + std::string(status))) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener listener;
  const int client = fuzz_loopback::connect_to(ntohs(listener.address.sin_port));
  FUZZ_CHECK(client >= 0);
  int accepted;
  do {
    accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  FUZZ_CHECK(accepted >= 0);

  asio::io_context io;
  tcp::socket socket(io);
  socket.assign(tcp::v4(), accepted);
  auto options = std::make_shared<mivo::ws::ServerOptions>();
  options->allowed_origin = "chrome-extension://fuzz";
  options->max_message_bytes = kMaxMessage;
  options->handshake_timeout = std::chrono::seconds(2);
  std::vector<std::string> texts;
  auto session = std::make_shared<mivo::ws::Session>(std::move(socket), std::make_shared<mivo::ws::WsState>(), options,
                                                     [&texts](std::string text, std::uint64_t, std::string_view nonce) {
                                                       // Every admitted client was first sent a fresh challenge.
                                                       FUZZ_CHECK(nonce.size() == 64);
                                                       texts.push_back(std::move(text));
                                                       return mivo::ws::detail::FrameOutcome::kGoOn;
                                                     });
  session->start();
  std::weak_ptr<mivo::ws::Session> alive = session;
  session.reset();

  // The client's bytes, then its end; the server's answers are read as
  // they come, so its writes never wait for room.
  std::string out;
  auto drain = [&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return n == 0;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  };
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(client, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the server has ended the connection
    io.poll();
    drain();
  }
  ::shutdown(client, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!alive.expired() && std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(20));
    drain();
    if (io.stopped()) io.restart();
  }
  drain();
  ::close(client);
  FUZZ_CHECK(alive.expired());  // the connection ended with the client

  FUZZ_CHECK(out.empty() || starts_with_own_status(out));
  if (!texts.empty()) FUZZ_CHECK(std::string_view(out).substr(9, 4) == "101 ");
  for (const std::string& text : texts) {
    FUZZ_CHECK(text.size() <= kMaxMessage);
    FUZZ_CHECK(mivo::is_valid_utf8(text));
  }
  return 0;
}
