// The TCP layer under a connection's WebSocket stream. Its writes are
// gathered: while the connection's writer is corked, or while a send is on
// its way, written bytes collect and leave together in one send. A burst of
// small replies then costs one system call instead of one each, and on a busy
// machine the system call is most of a reply's price.
//
// Used on one thread (the server's I/O thread), with one exception: through
// a `Sharer`, another thread may send straight to the socket while the
// connection's own side has nothing unsent, so a reply made on that thread
// need not wake the I/O thread; on a busy machine the wake costs more than
// the send.
//
// A write completes once its bytes are held; past `kGatherLimit` held bytes
// it completes only when a send has taken them, so a peer that does not read
// still holds the writer back. A failed send fails every later write with its
// error.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace mivo::ws {

class GatheringSocket {
  struct State;
  struct Lane;

 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = tcp::socket::executor_type;
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  explicit GatheringSocket(tcp::socket socket) : state_(State::make(std::move(socket))) {}

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  tcp::socket& socket() noexcept { return state_->socket; }

  // Hold every write until uncork(), which sends them together.
  void cork() {
    state_->end_sharing(false);
    state_->corked = true;
  }
  void uncork() {
    state_->corked = false;
    State::start_send(state_);
  }

  // Bytes already taken from the socket that belong to what the next reads
  // give: a client may send its first frames in the same segment as its
  // opening request, and whatever read the request has read them too.
  void unread(boost::asio::const_buffer bytes) {
    state_->unread.insert(0, static_cast<const char*>(bytes.data()), bytes.size());
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [state = state_](auto handler, const MutableBuffers& into) {
          if (state->unread.empty()) return state->socket.async_read_some(into, std::move(handler));
          const std::size_t n = boost::asio::buffer_copy(into, boost::asio::buffer(state->unread));
          state->unread.erase(0, n);
          State::complete(state, std::move(handler), error_code{}, n);
        },
        token, buffers);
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

  // Another thread's way to the socket. It keeps neither the socket nor its
  // I/O context alive, and a closed socket refuses it.
  class Sharer {
   public:
    // Sends `pieces` now, in one system call that never waits, if the socket
    // is shared at this moment (see share_when_idle); false, with nothing
    // sent, otherwise. What the kernel takes only in part, the I/O thread
    // sends on, ahead of anything written after.
    bool send_if_idle(std::initializer_list<boost::asio::const_buffer> pieces) const {
      return lane_ && Lane::send_if_idle(*lane_, pieces);
    }

   private:
    friend class GatheringSocket;
    explicit Sharer(std::shared_ptr<Lane> lane) : lane_(std::move(lane)) {}
    std::shared_ptr<Lane> lane_;
  };
  Sharer sharer() const { return Sharer(state_->lane); }

  // Lets Sharers send once everything written so far has been sent. Any
  // write or cork ends the sharing, so the connection's owner says when its
  // own bytes may be overtaken: when its writer has nothing more to write,
  // and never once its protocol has begun to close.
  void share_when_idle() { State::share_when_idle(state_); }

  // Ends sharing for good.
  void stop_sharing() { state_->end_sharing(true); }

  // Ends sharing for good, then closes the socket, so a Sharer never sends
  // to a descriptor number the system may have given to another file.
  void close() {
    stop_sharing();
    error_code ignored;
    state_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    state_->socket.close(ignored);
  }

 private:
  // What Sharers on other threads use, under its own lock.
  struct Lane {
    explicit Lane(executor_type e) : executor(std::move(e)) {}

    std::mutex mutex;
    bool shared = false;  // a Sharer may send now
    bool closed = false;  // and never again
    int descriptor = -1;
    std::string carry;  // what the kernel left of a Sharer's send: it goes out first
    std::weak_ptr<State> owner;
    executor_type executor;

    static bool send_if_idle(Lane& lane, std::initializer_list<boost::asio::const_buffer> pieces) {
      std::lock_guard lock(lane.mutex);
      if (!lane.shared) return false;
      iovec parts[4];
      if (pieces.size() > std::size(parts)) return false;
      std::size_t count = 0;
      std::size_t total = 0;
      for (const auto& piece : pieces) {
        parts[count++] = {const_cast<void*>(piece.data()), piece.size()};
        total += piece.size();
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      ssize_t sent;
      do {
        sent = ::sendmsg(lane.descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0) {
        // Full: the connection's writer waits for room. Broken: the writer's
        // own send meets the same error and fails as any send does.
        if (errno != EAGAIN && errno != EWOULDBLOCK) lane.shared = false;
        return false;
      }
      if (static_cast<std::size_t>(sent) == total) return true;
      // Part of it is out; the rest must be the next bytes on the wire.
      lane.shared = false;
      std::size_t skip = static_cast<std::size_t>(sent);
      for (const auto& piece : pieces) {
        const std::size_t skipped = std::min(skip, piece.size());
        lane.carry.append(static_cast<const char*>(piece.data()) + skipped, piece.size() - skipped);
        skip -= skipped;
      }
      boost::asio::post(lane.executor, [owner = lane.owner] {
        if (auto s = owner.lock()) State::start_send(s, true);
      });
      return true;
    }
  };

  // Shared with the operations in progress, so a send on its way keeps the
  // socket alive after the connection has let go of it.
  struct State {
    explicit State(tcp::socket s) : socket(std::move(s)), lane(std::make_shared<Lane>(socket.get_executor())) {}
    ~State() { end_sharing(true); }

    static std::shared_ptr<State> make(tcp::socket socket) {
      auto s = std::make_shared<State>(std::move(socket));
      s->lane->owner = s;
      return s;
    }

    struct HeldWrite {
      boost::asio::any_completion_handler<void(error_code, std::size_t)> handler;
      std::size_t size;
    };

    tcp::socket socket;
    std::shared_ptr<Lane> lane;
    std::string unread;   // given to reads before the socket is read again
    std::string pending;  // written, not yet handed to a send
    std::string sending;  // the send on its way
    bool send_in_progress = false;
    bool send_scheduled = false;
    bool corked = false;
    bool share_after_send = false;  // share_when_idle() waits for the send on its way
    error_code failed;
    std::vector<HeldWrite> held;
    std::vector<boost::asio::any_completion_handler<void(error_code)>> flush_waiters;

    void end_sharing(bool for_good) {
      share_after_send = false;
      std::lock_guard lock(lane->mutex);
      lane->shared = false;
      if (for_good) lane->closed = true;
    }

    // A Sharer's unsent rest goes ahead of everything written since: while
    // sharing, nothing of the I/O thread's was held, and any write ends the
    // sharing before it holds its bytes. Merged wherever pending bytes are
    // sent or counted.
    void take_carry() {
      std::lock_guard lock(lane->mutex);
      if (lane->carry.empty()) return;
      pending.insert(0, lane->carry);
      lane->carry.clear();
    }

    static void share_when_idle(const std::shared_ptr<State>& s) {
      if (s->failed) return;
      if (s->corked || s->send_in_progress || s->send_scheduled || !s->pending.empty()) {
        s->share_after_send = true;
        return;
      }
      std::lock_guard lock(s->lane->mutex);
      if (s->lane->closed || !s->lane->carry.empty()) return;
      s->lane->descriptor = s->socket.native_handle();
      s->lane->shared = true;
    }

    template <class Handler, class... Args>
    static void complete(const std::shared_ptr<State>& s, Handler&& handler, Args... args) {
      // Never from inside the initiating call: the caller's stack may not
      // expect its own completion yet.
      boost::asio::post(s->socket.get_executor(), boost::asio::append(std::forward<Handler>(handler), args...));
    }

    template <class ConstBuffers, class Handler>
    static void write(const std::shared_ptr<State>& s, const ConstBuffers& data, Handler&& handler) {
      s->end_sharing(false);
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
      s->take_carry();
      s->corked = false;
      if (s->pending.empty() && !s->send_in_progress) return complete(s, std::forward<Handler>(handler), error_code{});
      s->flush_waiters.emplace_back(std::forward<Handler>(handler));
      start_send(s);
    }

    static void start_send(const std::shared_ptr<State>& s, bool over_limit = false) {
      s->take_carry();
      if (s->send_in_progress) return;
      if (s->failed || s->pending.empty()) {
        if (s->share_after_send) share_when_idle(s);
        return;
      }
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
      s->take_carry();
      if (!ec && !s->pending.empty()) return start_send(s, s->pending.size() > kGatherLimit);
      for (auto& waiter : std::exchange(s->flush_waiters, {})) complete(s, std::move(waiter), ec);
      if (s->share_after_send) share_when_idle(s);
    }
  };

  std::shared_ptr<State> state_;
};

// Beast's own time-outs close the connection through this.
inline void beast_close_socket(GatheringSocket& stream) { stream.close(); }

// The closing handshake's end: what is held goes out first, then the TCP
// teardown as for a plain socket.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatheringSocket& stream, TeardownHandler&& handler) {
  stream.stop_sharing();
  stream.async_flush([&socket = stream.socket(), role,
                      handler = std::forward<TeardownHandler>(handler)](GatheringSocket::error_code) mutable {
    boost::beast::websocket::async_teardown(role, socket, std::move(handler));
  });
}

}  // namespace mivo::ws
