// A WebSocket peer written by hand on a plain TCP socket, for the bridge's
// tests that need bytes a well-behaved client never sends: a handshake and
// frames in one write, malformed upgrades, a half-sent request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <poll.h>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

namespace mivo_test {

// The opening request of a WebSocket client, with `extra` header lines
// (each ending in "\r\n") after the usual ones.
inline std::string upgrade_request(std::string_view origin, std::string_view extra = {}) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) request += "Origin: " + std::string(origin) + "\r\n";
  request += extra;
  request += "\r\n";
  return request;
}

// One masked text frame, as a client must send it.
inline std::string masked_text_frame(std::string_view text) {
  std::string frame;
  frame += '\x81';
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((text.size() >> 8) & 0xFF);
    frame += static_cast<char>(text.size() & 0xFF);
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }

  // The server's answer to the opening request, up to its blank line; empty
  // when the connection ends first or nothing comes within the wait.
  std::string read_head(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(wait)) return {};
    }
    std::string head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    return head;
  }

  // Everything until the server ends the connection (or the wait ends).
  std::string read_to_end(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    while (fill(wait)) {
    }
    return std::exchange(pending_, {});
  }

  // True once the server has ended the connection, whatever it sent
  // before; false when it is still open after the wait.
  bool ends(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[64 * 1024];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
      if (ec || n == 0) return true;
    }
  }

  // The next unmasked text frame from the server, whole; none when the
  // connection ends first or the frame is of another kind.
  std::optional<std::string> read_text(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    while (pending_.size() < 2) {
      if (!fill(wait)) return std::nullopt;
    }
    const auto opcode = static_cast<unsigned char>(pending_[0]);
    std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      while (pending_.size() < 4) {
        if (!fill(wait)) return std::nullopt;
      }
      length = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
      header = 4;
    }
    while (pending_.size() < header + length) {
      if (!fill(wait)) return std::nullopt;
    }
    std::string text = pending_.substr(header, length);
    pending_.erase(0, header + length);
    if (opcode != 0x81) return std::nullopt;
    return text;
  }

 private:
  // Reads what arrives within the wait; false when the connection has ended
  // or nothing came.
  bool fill(std::chrono::milliseconds wait) {
    int ready = 0;
    {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    }
    if (ready <= 0) return false;
    char buffer[4096];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
    if (ec || n == 0) return false;
    pending_.append(buffer, n);
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace mivo_test
