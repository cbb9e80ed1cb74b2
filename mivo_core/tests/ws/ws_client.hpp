// A WebSocket client for the bridge's tests, on Beast: it sets its own
// Origin, reads on a thread of its own and keeps every text it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace mivo_test {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port/ with the Origin (none when empty
  // optional). On a refused handshake `status` holds the HTTP status.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, const std::optional<std::string>& origin,
                                           int* status = nullptr) {
    auto client = std::unique_ptr<WsClient>(new WsClient());
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    client->ws_.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return nullptr;
    client->ws_.set_option(boost::beast::websocket::stream_base::decorator([origin](auto& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    boost::beast::websocket::response_type response;
    client->ws_.handshake(response, "127.0.0.1", "/", ec);
    if (status) *status = static_cast<int>(response.result_int());
    if (ec) return nullptr;
    client->reader_ = std::thread([c = client.get()] { c->read_loop(); });
    return client;
  }

  ~WsClient() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    if (reader_.joinable()) reader_.join();
  }

  void send(const std::string& text) {
    std::lock_guard lock(write_mutex_);
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    std::lock_guard lock(write_mutex_);
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }
  void ping() {
    std::lock_guard lock(write_mutex_);
    ws_.ping({});
  }
  void close() {
    std::lock_guard lock(write_mutex_);
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

  // Waits until `count` texts have arrived; all of them so far.
  std::vector<std::string> wait_texts(std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return texts_.size() >= count || ended_; });
    return texts_;
  }

  // Waits for the first message whose "type" is `type` (and "jobId" is `job`
  // when given).
  std::optional<nlohmann::json> wait_message(const std::string& type, const std::optional<std::string>& job = {},
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& t : texts_) {
        auto v = nlohmann::json::parse(t, nullptr, false);
        if (v.is_object() && v.value("type", "") == type && (!job || v.value("jobId", "") == *job)) {
          found = v;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  // Waits until the server ended the connection.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  WsClient() : ws_(io_) {}

  void read_loop() {
    while (true) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      std::lock_guard lock(mutex_);
      if (ec) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      texts_.push_back(boost::beast::buffers_to_string(buffer.data()));
      changed_.notify_all();
    }
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread reader_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  bool ended_ = false;
};

}  // namespace mivo_test
