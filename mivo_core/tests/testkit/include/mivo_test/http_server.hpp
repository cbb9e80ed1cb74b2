// A scriptable HTTP/1.1 server for tests. It listens on 127.0.0.1 (or
// another loopback address) at a port the system chooses, serves each
// connection on a thread of its own with keep-alive, and takes the answer of
// every route from data: status, headers, a body or a file (with single
// byte-range support), a delay before answering, a stall after the headers,
// or a connection cut in the middle of the body. Every request is logged
// with its method, target and headers, so a test can check what was asked.
//
//   mivo_test::HttpServer server;
//   server.serve_dir("/hls/", stream_dir);                // files below a prefix
//   server.on("/key", {.body = key_bytes});               // a fixed answer
//   server.on("/flaky.ts", mivo_test::in_turn({{.status = 500}, {.body = "ok"}}));
//   server.on("/slow", {.body = "x", .delay = std::chrono::milliseconds(300)});
//   ... server.url("/hls/index.m3u8") ...
//   EXPECT_EQ(server.count("/key"), 1u);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // without "?"
  Headers headers;
  std::string body;

  // The first header of that name (any letter case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  Headers headers;  // Content-Length is added unless given
  std::string body;
  // Serve this file instead of `body` (Content-Type from its extension).
  std::optional<std::filesystem::path> file;
  // Answer "Range: bytes=a-b" requests of 200 replies with 206 or 416.
  bool ranges = true;
  // Wait this long before sending anything.
  std::chrono::milliseconds delay{0};
  // Send the status line and headers, then nothing until the server stops
  // or the client goes away.
  bool stall = false;
  // Send only this many body bytes, then close the connection.
  std::optional<std::size_t> cut_after;
  // Send the body at about this many bytes per second; 0 for as fast as
  // the connection takes it.
  std::size_t bytes_per_second = 0;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A handler that gives the replies in turn, repeating the last one.
HttpHandler in_turn(std::vector<HttpReply> replies);

class HttpServer {
 public:
  // Binds `address` (a loopback address such as "127.0.0.1" or
  // "127.0.0.2") at port 0 and starts serving. Throws when it cannot bind.
  explicit HttpServer(std::string address = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://{address}:{port}" followed by `path`.
  std::string url(std::string_view path) const;

  // The reply of an exact path (the query is ignored when matching).
  void on(std::string path, HttpReply reply);
  void on(std::string path, HttpHandler handler);
  // Files below `dir` for paths that start with `prefix` ("/hls/"); `base`
  // is applied to every file reply (its delay, headers, ranges).
  void serve_dir(std::string prefix, std::filesystem::path dir, HttpReply base = {});
  // Waits this long before every reply, on top of the reply's own delay.
  void set_delay(std::chrono::milliseconds delay);

  // Every request so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // The requests of one path, in arrival order.
  std::vector<HttpRequest> requests(std::string_view path) const;
  // How many requests asked for `path`.
  std::size_t count(std::string_view path) const;
  // How many connections were accepted so far (a client that keeps its
  // connection open makes one for many requests).
  std::size_t connections_accepted() const;
  void clear_log();

  // Stops accepting, ends open connections and joins every thread.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace mivo_test
