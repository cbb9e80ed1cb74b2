/*
 * A minimal HTTP server that sends back exactly the bytes a callback returns, so a test controls
 * the status line, headers and body itself. One acceptor thread takes a connection, reads the
 * request head, records it, sends the reply and closes. Test threads read the recorded heads
 * through the same mutex.
 */
#include "mivo_test/raw_http_server.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace mivo_test {

struct RawHttpServer::State {
  std::function<std::string(const std::string&)> respond;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<std::string> heads;
  std::thread acceptor;

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    // A head can arrive in several pieces, so reading goes on until its blank line. A client that
    // closes earlier is neither recorded nor answered.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    head.resize(head.find("\r\n\r\n"));
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // heads().
      std::lock_guard lock(mutex);
      heads.push_back(head);
    }
    const std::string reply = respond(head);
    std::string_view rest = reply;
    while (!rest.empty()) {
      // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
      // error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

RawHttpServer::RawHttpServer(std::function<std::string(const std::string&)> respond)
    : state_(std::make_shared<State>()) {
  state_->respond = std::move(respond);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("raw http server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The bind used port 0, so the port the system chose is known only now.
  port_ = ntohs(addr.sin_port);
  state_->listen_fd = fd;
  // Connections are served one after another: the answers are small.
  state_->acceptor = std::thread([state = state_.get()] {
    while (!state->stopping) {
      const int client = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (state->stopping) return;
        continue;
      }
      state->serve(client);
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    }
  });
}

RawHttpServer::~RawHttpServer() {
  // Set before the shutdown wakes accept4, so the loop sees it and returns. The descriptor is
  // closed after the join, when the thread no longer uses it or the State it borrows.
  state_->stopping = true;
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  ::close(state_->listen_fd);
}

std::string RawHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> RawHttpServer::heads() const {
  std::lock_guard lock(state_->mutex);
  return state_->heads;
}

void RawHttpServer::clear_heads() {
  std::lock_guard lock(state_->mutex);
  state_->heads.clear();
}

}  // namespace mivo_test
