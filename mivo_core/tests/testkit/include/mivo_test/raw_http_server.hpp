// A loopback server that answers every request with bytes the test writes
// itself, then closes the connection: for answers a regular server never
// gives, such as a body without Content-Length that ends with the
// connection. Each request's head (request line and header lines) is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mivo_test {

class RawHttpServer {
 public:
  // `respond` gets the request head and returns the exact bytes to send.
  explicit RawHttpServer(std::function<std::string(const std::string& head)> respond);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path) const;
  // The heads of all requests so far.
  std::vector<std::string> heads() const;
  // Forgets the heads kept so far.
  void clear_heads();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace mivo_test
