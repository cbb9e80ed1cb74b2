// The TCP layer under a connection's WebSocket stream. Its writes are
// gathered: while the connection's writer is corked, or while a send is on
// its way, written bytes collect and leave together in one send. A burst of
// small replies then costs one system call instead of one each, and on a busy
// machine the system call is most of a reply's price.
//
// Used on one thread (the server's I/O thread) only. A write completes once
// its bytes are held; past `kGatherLimit` held bytes it completes only when a
// send has taken them, so a peer that does not read still holds the writer
// back. A failed send fails every later write with its error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace mivo::ws {

class GatheringSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = tcp::socket::executor_type;
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  explicit GatheringSocket(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  tcp::socket& socket() noexcept { return state_->socket; }

  // Hold every write until uncork(), which sends them together.
  void cork() { state_->corked = true; }
  void uncork() {
    state_->corked = false;
    State::start_send(state_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [state = state_](auto handler, const ConstBuffers& data) { State::write(state, data, std::move(handler)); },
        token, buffers);
  }

  // Completes once everything written so far has been sent, or its send
  // has failed (with that error). Ends a cork.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) { State::flush(state, std::move(handler)); }, token);
  }

 private:
  // Shared with the operations in progress, so a send on its way keeps the
  // socket alive after the connection has let go of it.
  struct State {
    explicit State(tcp::socket s) : socket(std::move(s)) {}

    struct HeldWrite {
      boost::asio::any_completion_handler<void(error_code, std::size_t)> handler;
      std::size_t size;
    };

    tcp::socket socket;
    std::string pending;  // written, not yet handed to a send
    std::string sending;  // the send on its way
    bool send_in_progress = false;
    bool send_scheduled = false;
    bool corked = false;
    error_code failed;
    std::vector<HeldWrite> held;
    std::vector<boost::asio::any_completion_handler<void(error_code)>> flush_waiters;

    template <class Handler, class... Args>
    static void complete(const std::shared_ptr<State>& s, Handler&& handler, Args... args) {
      // Never from inside the initiating call: the caller's stack may not
      // expect its own completion yet.
      boost::asio::post(s->socket.get_executor(), boost::asio::append(std::forward<Handler>(handler), args...));
    }

    template <class ConstBuffers, class Handler>
    static void write(const std::shared_ptr<State>& s, const ConstBuffers& data, Handler&& handler) {
      if (s->failed) return complete(s, std::forward<Handler>(handler), s->failed, std::size_t{0});
      const std::size_t size = boost::asio::buffer_size(data);
      const std::size_t start = s->pending.size();
      s->pending.resize(start + size);
      boost::asio::buffer_copy(boost::asio::buffer(s->pending.data() + start, size), data);
      if (s->pending.size() > kGatherLimit) {
        s->held.push_back({std::forward<Handler>(handler), size});
        start_send(s, true);
        return;
      }
      complete(s, std::forward<Handler>(handler), error_code{}, size);
      // Uncorked, the send still waits for the handlers already queued, so
      // the pieces of one reply (or a reply and a pong) leave together.
      if (s->corked || s->send_in_progress || s->send_scheduled) return;
      s->send_scheduled = true;
      boost::asio::post(s->socket.get_executor(), [s] {
        s->send_scheduled = false;
        start_send(s);
      });
    }

    template <class Handler>
    static void flush(const std::shared_ptr<State>& s, Handler&& handler) {
      if (s->failed) return complete(s, std::forward<Handler>(handler), s->failed);
      s->corked = false;
      if (s->pending.empty() && !s->send_in_progress) return complete(s, std::forward<Handler>(handler), error_code{});
      s->flush_waiters.emplace_back(std::forward<Handler>(handler));
      start_send(s);
    }

    static void start_send(const std::shared_ptr<State>& s, bool over_limit = false) {
      if (s->send_in_progress || s->failed || s->pending.empty()) return;
      if (s->corked && !over_limit) return;
      s->send_in_progress = true;
      s->sending.swap(s->pending);  // `sending` was empty: `pending` starts afresh
      boost::asio::async_write(s->socket, boost::asio::buffer(s->sending),
                               [s](error_code ec, std::size_t) { on_sent(s, ec); });
    }

    static void on_sent(const std::shared_ptr<State>& s, error_code ec) {
      s->send_in_progress = false;
      s->sending.clear();
      if (ec) {
        s->failed = ec;
        s->pending.clear();
      }
      for (auto& write : std::exchange(s->held, {}))
        complete(s, std::move(write.handler), ec, ec ? std::size_t{0} : write.size);
      if (!ec && !s->pending.empty()) return start_send(s, s->pending.size() > kGatherLimit);
      for (auto& waiter : std::exchange(s->flush_waiters, {})) complete(s, std::move(waiter), ec);
    }
  };

  std::shared_ptr<State> state_;
};

// Beast's own time-outs close the connection through this.
inline void beast_close_socket(GatheringSocket& stream) {
  GatheringSocket::error_code ignored;
  stream.socket().close(ignored);
}

// The closing handshake's end: what is held goes out first, then the TCP
// teardown as for a plain socket.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatheringSocket& stream, TeardownHandler&& handler) {
  stream.async_flush([&socket = stream.socket(), role, handler = std::forward<TeardownHandler>(handler)](
                         GatheringSocket::error_code) mutable {
    boost::beast::websocket::async_teardown(role, socket, std::move(handler));
  });
}

}  // namespace mivo::ws
