// A WebSocket client for the bridge's tests, on Beast: it sets its own
// Origin and keeps every text it receives. Like the installed extension it
// answers the server's challenge with the application's bridge secret
// (mivo/bridge_secret.hpp) before anything else, unless told not to.
//
// Every operation on the stream runs on the client's own I/O thread: one
// read is always pending, and sends, pings and the close go out one after
// another from a queue. Beast allows exactly that (one read plus one write
// or close at a time); calling the stream from two threads is not allowed
// and can leave a close handshake hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "mivo/bridge_secret.hpp"

namespace mivo_test {

class WsClient {
 public:
  // How the client meets the server's challenge.
  enum class Proof {
    kApplicationSecret,  // answered with the application's secret (made when missing)
    kNone,               // left unanswered: the challenge is the client's first text
  };

  // Connects to ws://127.0.0.1:port/ with the Origin (none when empty
  // optional) and, by default, proves itself: it returns once the server
  // has admitted it. On a refused handshake `status` holds the HTTP status.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, const std::optional<std::string>& origin,
                                           int* status = nullptr, Proof proof = Proof::kApplicationSecret) {
    std::optional<mivo::bridge::Secret> secret;
    if (proof == Proof::kApplicationSecret) {
      auto file = mivo::bridge::application_secret_file();
      if (!file) return nullptr;
      auto made = mivo::bridge::ensure_secret(*file);
      if (!made) return nullptr;
      secret = *made;
    }
    return connect_with(port, origin, status, secret);
  }

  // As connect, answering the challenge with `secret` (none: unanswered).
  static std::unique_ptr<WsClient> connect_with(std::uint16_t port, const std::optional<std::string>& origin,
                                                int* status, const std::optional<mivo::bridge::Secret>& secret) {
    auto client = std::unique_ptr<WsClient>(new WsClient());
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    // The handshake is done before the I/O thread exists, so it is the only
    // user of the stream.
    client->ws_.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return nullptr;
    client->ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    client->ws_.set_option(boost::beast::websocket::stream_base::decorator([origin](auto& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    boost::beast::websocket::response_type response;
    client->ws_.handshake(response, "127.0.0.1", "/", ec);
    if (status) *status = static_cast<int>(response.result_int());
    if (ec) return nullptr;
    if (secret && !client->prove(port, *secret)) return nullptr;
    client->start();
    return client;
  }

  ~WsClient() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
    });
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Each returns once its frame is written (or failed: the connection is
  // then over, as `closed()` tells).
  void send(const std::string& text) { run(Op::kText, text); }
  void send_binary(const std::string& bytes) { run(Op::kBinary, bytes); }
  void ping() { run(Op::kPing, {}); }
  // Starts the close handshake and returns once the close frame is out; the
  // reader sees the server's answer (`wait_closed`).
  void close() { run(Op::kClose, {}); }

  // Waits until `count` texts have arrived; all of them so far.
  std::vector<std::string> wait_texts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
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

  // Waits until the connection has ended.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  struct Op {
    enum Kind { kText, kBinary, kPing, kClose } kind;
    std::string payload;
    std::promise<void> done;
  };

  WsClient() : ws_(io_), work_(boost::asio::make_work_guard(io_)) {}

  // Before the I/O thread: reads the server's challenge, answers it, and
  // waits for the ack of a version handshake, which only an admitted client
  // gets. Frames other than these two are kept as received.
  bool prove(std::uint16_t port, const mivo::bridge::Secret& secret) {
    boost::system::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) return false;
    auto challenge = nlohmann::json::parse(boost::beast::buffers_to_string(buffer_.data()), nullptr, false);
    buffer_.consume(buffer_.size());
    if (!challenge.is_object() || challenge.value("type", "") != "challenge") return false;
    const std::string answer =
        mivo::bridge::challenge_answer(secret, mivo::bridge::Role::kExtension, port, challenge.value("nonce", ""));
    const std::string marker = "test-client-admitted";
    for (const nlohmann::json& frame : {nlohmann::json{{"type", "challengeResponse"}, {"hmac", answer}},
                                        nlohmann::json{{"id", marker}, {"extensionVersion", "test"}}}) {
      ws_.write(boost::asio::buffer(frame.dump()), ec);
      if (ec) return false;
    }
    for (;;) {
      ws_.read(buffer_, ec);
      if (ec) return false;
      std::string text = boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      auto message = nlohmann::json::parse(text, nullptr, false);
      if (message.is_object() && message.value("type", "") == "ack" && message.value("jobId", "") == marker)
        return true;
      texts_.push_back(std::move(text));
    }
  }

  void start() {
    read_next();
    io_thread_ = std::thread([this] { io_.run(); });
  }

  // Hands the operation to the I/O thread and waits for its end.
  void run(Op::Kind kind, std::string payload) {
    auto op = std::make_shared<Op>(Op{kind, std::move(payload), {}});
    auto done = op->done.get_future();
    boost::asio::post(io_, [this, op] {
      outbox_.push_back(op);
      if (outbox_.size() == 1) write_next();
    });
    done.wait();
  }

  // I/O thread: the first queued operation; the next one starts when it ends.
  void write_next() {
    if (outbox_.empty()) return;
    auto op = outbox_.front();
    auto finished = [this, op](boost::system::error_code, std::size_t = 0) {
      op->done.set_value();
      outbox_.pop_front();
      write_next();
    };
    switch (op->kind) {
      case Op::kText:
      case Op::kBinary:
        ws_.text(op->kind == Op::kText);
        ws_.async_write(boost::asio::buffer(op->payload), finished);
        break;
      case Op::kPing:
        ws_.async_ping({}, [finished](boost::system::error_code ec) { finished(ec); });
        break;
      case Op::kClose:
        ws_.async_close(boost::beast::websocket::close_code::normal,
                        [finished](boost::system::error_code ec) { finished(ec); });
        break;
    }
  }

  // I/O thread: one read is always pending until the connection ends.
  void read_next() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      {
        std::lock_guard lock(mutex_);
        if (ec) {
          ended_ = true;
        } else {
          texts_.push_back(boost::beast::buffers_to_string(buffer_.data()));
          buffer_.consume(buffer_.size());
        }
        changed_.notify_all();
      }
      if (!ec) read_next();
    });
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<Op>> outbox_;  // I/O thread only
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread io_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  bool ended_ = false;
};

}  // namespace mivo_test
