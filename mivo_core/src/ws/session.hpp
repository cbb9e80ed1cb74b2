// One connection of the bridge: the opening request read with its limits,
// the admission check, the WebSocket handshake, then one reader and one
// writer, all on the server's I/O thread. Only a frame queued on another
// thread while the connection is idle leaves from that thread. The server's
// first frame is its challenge (mivo/bridge_secret.hpp); a client that has
// not answered it within the handshake time-out is cut off. What a text
// frame means is the FrameHandler's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "client_queue.hpp"
#include "dispatch.hpp"
#include "gathering_socket.hpp"
#include "mivo/bridge_secret.hpp"
#include "mivo/fault.hpp"
#include "mivo/ws.hpp"
#include "mivo/ws_protocol.hpp"

namespace mivo::ws {

// Called on the I/O thread with each text frame, the client's id and the
// nonce of the server's challenge to it; says what the connection does next.
using FrameHandler =
    std::function<detail::FrameOutcome(std::string text, std::uint64_t client_id, std::string_view server_nonce)>;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The header Beast writes before an unfragmented text message from a server
// (servers never mask; the bridge offers no compression).
struct TextFrameHeader {
  explicit TextFrameHeader(std::size_t size) {
    bytes[length++] = 0x81;  // FIN, text
    // The length itself, or 126 and 2 bytes of it, or 127 and 8 bytes.
    const int extra_bytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
    bytes[length++] = static_cast<unsigned char>(extra_bytes == 0 ? size : extra_bytes == 2 ? 126 : 127);
    for (int shift = 8 * (extra_bytes - 1); shift >= 0; shift -= 8)
      bytes[length++] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> shift);
  }
  asio::const_buffer buffer() const { return {bytes, length}; }

  unsigned char bytes[10];
  std::size_t length = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<WsState> state, std::shared_ptr<const ServerOptions> options,
          FrameHandler on_text)
      : ws_(std::move(socket)),
        state_(std::move(state)),
        options_(std::move(options)),
        on_text_(std::move(on_text)),
        handshake_timer_(ws_.get_executor()) {
    error_code ec;
    // Replies are small frames that must leave at once, not wait for Nagle.
    ws_.next_layer().socket().set_option(tcp::no_delay(true), ec);
    auto peer = ws_.next_layer().socket().remote_endpoint(ec);
    peer_ = ec ? std::string("unknown") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
  }

  void start() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(16 * 1024);
    // A peer that connects and never finishes its handshake is cut off.
    arm_handshake_timer();
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
  }

  // Shutdown: the reader stops without its clean-up; the writer sends what
  // is queued and then closes the socket. A connection still in its
  // handshake (never registered) closes at once. A peer that does not take
  // what is queued would hold its connection, and the server's thread,
  // forever: whatever is still open after `drain_time` is closed.
  void stop(std::chrono::milliseconds drain_time) {
    reader_aborted_ = true;
    if (!queue_) return close_socket();
    cut_off_after(drain_time);
  }

 private:
  void log_handshake_failure(const std::string& why) const {
    fmt::print(stderr, "[ws] handshake failed for {}: {}\n", peer_, why);
  }

  void on_request(error_code ec) {
    if (reader_aborted_) return close_socket();
    if (ec) {
      log_handshake_failure(ec.message());
      return close_socket();
    }
    const auto& req = parser_->get();
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string_view(it->value());
    if (!detail::admit_origin(origin, options_->allowed_origin)) {
      // The bare refusal: status line only, no headers, no body.
      log_handshake_failure("HTTP error: 403 Forbidden");
      auto text = std::make_shared<std::string>("HTTP/1.1 403 Forbidden\r\n\r\n");
      asio::async_write(ws_.next_layer().socket(), asio::buffer(*text),
                        [self = shared_from_this(), text](error_code, std::size_t) { self->close_socket(); });
      return;
    }
    ws_.read_message_max(options_->max_message_bytes);
    // What the request's read took in past the request is the stream's start.
    ws_.next_layer().unread(buffer_.data());
    buffer_.consume(buffer_.size());
    ws_.async_accept(req, [self = shared_from_this()](error_code ec) { self->on_accept(ec); });
  }

  void on_accept(error_code ec) {
    handshake_timer_.cancel();
    parser_.reset();
    if (reader_aborted_) return close_socket();
    if (ec) {
      // The WebSocket layer has written its HTTP error (400, or 426 for
      // another protocol version); it leaves before the socket closes.
      log_handshake_failure(ec.message());
      arm_handshake_timer();
      ws_.next_layer().async_flush([self = shared_from_this()](error_code) { self->close_socket(); });
      return;
    }
    ws_.text(true);
    std::weak_ptr<Session> weak = weak_from_this();
    // After the peer's close frame the read answers it and then waits for
    // the peer to end the connection; one that never does is cut off.
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      if (auto self = weak.lock()) {
        self->ws_.next_layer().stop_sharing();  // nothing may follow the answering close frame
        self->arm_handshake_timer();
      }
    });
    auto executor = ws_.get_executor();
    // A frame queued on another thread (a request's "taskReceived", a
    // broadcast) that finds the connection idle is sent by that thread
    // itself instead of waking this one. The I/O thread's own replies stay
    // in the queue, where they are gathered.
    const auto* io = executor.target<asio::io_context::executor_type>();
    std::function<bool(const std::string&)> send_now;
    if (io)
      send_now = [io = *io, sharer = ws_.next_layer().sharer()](const std::string& text) {
        if (io.running_in_this_thread()) return false;
        const TextFrameHeader header(text.size());
        return sharer.send_if_idle({header.buffer(), asio::buffer(text)});
      };
    // What the queue asks for on any thread runs on the I/O thread.
    auto on_io_thread = [weak, executor](void (Session::*step)()) {
      return [weak, executor, step] {
        asio::post(executor, [weak, step] {
          if (auto self = weak.lock()) std::invoke(step, *self);
        });
      };
    };
    queue_ = std::make_shared<ClientQueue>(options_->max_queued_bytes, on_io_thread(&Session::write_next),
                                           on_io_thread(&Session::drop_slow_client), std::move(send_now));
    ws_.next_layer().share_when_idle();
    auto nonce = bridge::fresh_nonce();
    if (!nonce) {
      fmt::print(stderr, "[ws] connection from {} closed: no random bytes for its challenge\n", peer_);
      queue_->writer_ended();
      return close_socket();
    }
    nonce_ = std::move(*nonce);
    // Queued before the client is registered, so nothing precedes it.
    queue_->push(challenge_message(nonce_));
    id_ = state_->add_client(queue_);
    cut_off_after(options_->handshake_timeout, /*unanswered=*/true);
    read_next();
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (reader_aborted_) return;
    if (ec) return clean_up();
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      auto outcome = detail::FrameOutcome::kGoOn;
      run_guarded(fault_site(), [&] { outcome = on_text_(std::move(text), id_, nonce_); });
      if (outcome == detail::FrameOutcome::kClose) return clean_up();
      if (outcome == detail::FrameOutcome::kProved) handshake_timer_.cancel();  // a proved extension idles freely
    } else {
      buffer_.consume(buffer_.size());  // binary frames mean nothing here
    }
    read_next();
  }

  // The reader left: forget the client, end its writer, close the socket.
  void clean_up() {
    state_->remove_client(id_);
    queue_->writer_ended();
    close_socket();
  }

  void drop_slow_client() {
    fmt::print(stderr, "[ws] client {} dropped: it does not read its messages\n", id_);
    clean_up();
  }

  // Takes the queued frames one after another with the socket corked, so
  // everything queued by now leaves in one send.
  void write_next() {
    if (writing_ || socket_closed_) return;
    bool finished = false;
    auto text = queue_->next(finished);
    if (!text && !finished) {
      ws_.next_layer().uncork();
      // Once this is sent, other threads may send too; never after a close began.
      if (ws_.is_open()) ws_.next_layer().share_when_idle();
      return;
    }
    // Every sender gone: what is written goes out, then the socket closes.
    if (!text) return ws_.next_layer().async_flush([self = shared_from_this()](error_code) { self->close_socket(); });
    ws_.next_layer().cork();
    writing_ = true;
    current_ = std::move(*text);
    ws_.async_write(asio::buffer(current_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->queue_->writer_ended();
      self->write_next();
    });
  }

  // Once stopping, the stop's own bound holds.
  void arm_handshake_timer() {
    if (!reader_aborted_) cut_off_after(options_->handshake_timeout);
  }

  // `unanswered`: the client has not answered the server's challenge yet;
  // it gets nothing and only holds a connection, and its cut-off is logged.
  void cut_off_after(std::chrono::milliseconds wait, bool unanswered = false) {
    if (socket_closed_) return;
    handshake_timer_.expires_after(wait);
    handshake_timer_.async_wait([weak = weak_from_this(), unanswered](error_code ec) {
      if (ec) return;  // cancelled: it ended in time
      auto self = weak.lock();
      if (!self || self->socket_closed_) return;
      if (unanswered) fmt::print(stderr, "[ws] client {} closed: it did not answer the challenge in time\n", self->id_);
      self->close_socket();
    });
  }

  void close_socket() {
    if (socket_closed_) return;
    socket_closed_ = true;
    handshake_timer_.cancel();
    ws_.next_layer().close();
  }

  websocket::stream<GatheringSocket> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<WsState> state_;
  std::shared_ptr<const ServerOptions> options_;
  FrameHandler on_text_;
  asio::steady_timer handshake_timer_;
  std::shared_ptr<ClientQueue> queue_;
  std::string peer_;
  std::string current_;
  std::string nonce_;  // of the server's challenge to this client
  std::uint64_t id_ = 0;
  bool writing_ = false;
  bool socket_closed_ = false;
  bool reader_aborted_ = false;
};

}  // namespace mivo::ws
