// A plain HTTP/1.1 client for the preview server tests: one request per
// connection, any method, target and headers (the Host header included, so
// tests can send a wrong one or none).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace preview_test {

struct Reply {
  int status = 0;                              // 0 when the connection failed or closed without an answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct Ask {
  std::string method = "GET";
  std::string target;
  // Sent as given; "Host" is added as "127.0.0.1:{port}" unless `host` says otherwise.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> host;  // "" sends no Host header at all
  unsigned version = 11;
};

inline Reply send(std::uint16_t port, const Ask& ask) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  Reply reply;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return reply;
  http::request<http::empty_body> request(http::string_to_verb(ask.method), ask.target, ask.version);
  const std::string host = ask.host.value_or("127.0.0.1:" + std::to_string(port));
  if (!host.empty()) request.set(http::field::host, host);
  for (const auto& [name, value] : ask.headers) request.set(name, value);
  request.set(http::field::connection, "close");
  http::write(socket, request, ec);
  if (ec) return reply;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (ask.method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser, ec);
  if (ec && ec != http::error::end_of_stream) return reply;
  auto response = parser.release();
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = response.body();
  return reply;
}

// A request of `method` for `target`, Host and headers as described above.
inline Ask ask(std::string method, std::string target, std::optional<std::string> host = std::nullopt) {
  Ask a;
  a.method = std::move(method);
  a.target = std::move(target);
  a.host = std::move(host);
  return a;
}

inline Reply get(std::uint16_t port, const std::string& target) { return send(port, ask("GET", target)); }

}  // namespace preview_test
