// The WebSocket server: port binding, the accept loop, the admission check,
// one reader and one writer per connection, and the shutdown sequence, all
// on the server's own I/O thread. Only a frame queued on another thread
// while its connection is idle leaves from that thread (see Session).
#include <pthread.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "client_queue.hpp"
#include "dispatch.hpp"
#include "gathering_socket.hpp"
#include "mivo/fault.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/log_throttle.hpp"
#include "mivo/text.hpp"
#include "mivo/ws.hpp"
#include "mivo/ws_request.hpp"
#include "ws_extension_id.hpp"

namespace mivo::ws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
std::mutex port_range_mutex;
PortRange port_range;
}  // namespace

PortRange default_port_range() {
  std::lock_guard lock(port_range_mutex);
  return port_range;
}

void set_default_port_range(PortRange range) {
  std::lock_guard lock(port_range_mutex);
  port_range = range;
}

namespace {
// The header Beast writes before an unfragmented text message from a server
// (servers never mask; the bridge offers no compression).
struct TextFrameHeader {
  explicit TextFrameHeader(std::size_t size) {
    bytes[length++] = 0x81;  // FIN, text
    if (size < 126) {
      bytes[length++] = static_cast<unsigned char>(size);
    } else if (size <= 0xFFFF) {
      bytes[length++] = 126;
      for (int shift = 8; shift >= 0; shift -= 8) bytes[length++] = static_cast<unsigned char>(size >> shift);
    } else {
      bytes[length++] = 127;
      for (int shift = 56; shift >= 0; shift -= 8)
        bytes[length++] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> shift);
    }
  }
  asio::const_buffer buffer() const { return {bytes, length}; }

  unsigned char bytes[10];
  std::size_t length = 0;
};

// The I/O thread takes every request of a burst, and on a machine where a
// page fault or a growth of the heap is the hypervisor's work, the first
// growth of its heap was a good part of a burst's cost: glibc grows a
// thread's arena one page at a time, each growth a system call that waits
// for the process's memory map (which a process starting many downloads
// keeps busy), and each new page faults on first use. So the thread grows
// and touches its arena once, before its first connection, and keeps it: a
// block left allocated above the freed megabyte stops glibc from handing it
// back, since glibc trims only the free space at the top of an arena. Later
// allocations reuse those pages. It costs 1 MiB for the server's life.
void reserve_this_threads_heap() {
  constexpr std::size_t kBlock = 32 * 1024 - 64;  // under the size malloc maps by itself
  constexpr int kBlocks = 32;
  constexpr std::size_t kPage = 4096;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    for (std::size_t at = 0; at < kBlock; at += kPage) static_cast<volatile char*>(blocks.back().get())[at] = 0;
  }
  static thread_local auto fence = std::make_unique_for_overwrite<char[]>(16 * 1024);
  static_cast<volatile char*>(fence.get())[0] = 0;
}
}  // namespace

std::string packaged_extension_origin() { return std::string("chrome-extension://") + std::string(kPackagedExtensionId); }

// ---- registry ---------------------------------------------------------------

std::uint64_t WsState::add_client(std::shared_ptr<ClientQueue> queue) {
  std::unique_lock lock(mutex_);
  std::uint64_t id = next_client_id_++;
  clients_[id] = std::move(queue);
  return id;
}

void WsState::remove_client(std::uint64_t id) {
  std::shared_ptr<ClientQueue> gone;
  {
    std::unique_lock lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    gone = std::move(it->second);
    clients_.erase(it);
  }
  gone->close();
}

void WsState::drop_all_clients() {
  std::map<std::uint64_t, std::shared_ptr<ClientQueue>> gone;
  {
    std::unique_lock lock(mutex_);
    gone.swap(clients_);
  }
  for (auto& [id, queue] : gone) queue->close();
}

void WsState::broadcast(const std::string& text) const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, queue] : clients_) queue->push(text);
}

void WsState::send_to_client(std::uint64_t id, std::string text) const {
  std::shared_ptr<ClientQueue> queue;
  {
    std::shared_lock lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    queue = it->second;
  }
  queue->push(std::move(text));
}

std::size_t WsState::client_count() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

std::optional<std::optional<std::string>> WsState::album_folder(const std::string& session_id) const {
  std::shared_lock lock(mutex_);
  auto it = album_folders_.find(session_id);
  if (it == album_folders_.end()) return std::nullopt;
  return it->second;
}

void WsState::remember_album_folder(const std::string& session_id, std::optional<std::string> folder) {
  std::unique_lock lock(mutex_);
  album_folders_[session_id] = std::move(folder);
}

void WsState::offer_retry(const std::string& task_id) {
  std::unique_lock lock(mutex_);
  retry_offers_.insert(task_id);
}

bool WsState::take_retry_offer(const std::string& task_id) {
  std::unique_lock lock(mutex_);
  return retry_offers_.erase(task_id) > 0;
}

// ---- connections ------------------------------------------------------------

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<WsState> state, Core core, std::shared_ptr<const WsConfig> config,
          std::shared_ptr<const ServerOptions> options, std::shared_ptr<const RequestEnvironment> env)
      : ws_(std::move(socket)),
        state_(std::move(state)),
        core_(std::move(core)),
        config_(std::move(config)),
        options_(std::move(options)),
        env_(std::move(env)),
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
  // is queued and then closes the socket.
  void abort_reader() {
    reader_aborted_ = true;
    if (!queue_) close_socket();  // still in its handshake: never registered
  }

 private:
  void handshake_failed(const std::string& why) {
    fmt::print(stderr, "[ws] handshake failed for {}: {}\n", peer_, why);
    close_socket();
  }

  void on_request(error_code ec) {
    if (reader_aborted_) return close_socket();
    if (ec) return handshake_failed(ec.message());
    const auto& req = parser_->get();
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string_view(it->value());
    const std::string& allowed = options_->allowed_origin;
    if (!detail::admit_origin(origin, allowed)) {
      // The bare refusal: status line only, no headers, no body.
      fmt::print(stderr, "[ws] handshake failed for {}: {}\n", peer_, "HTTP error: 403 Forbidden");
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
    handshake_timer_.cancel();  // an idle extension is never timed out
    parser_.reset();
    if (reader_aborted_) return close_socket();
    if (ec) {
      // The WebSocket layer has written its HTTP error (400, or 426 for
      // another protocol version); it leaves before the socket closes.
      fmt::print(stderr, "[ws] handshake failed for {}: {}\n", peer_, ec.message());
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
    queue_ = std::make_shared<ClientQueue>(
        options_->max_queued_bytes,
        [weak, executor] {
          asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->write_next();
          });
        },
        [weak, executor] {
          asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->drop_slow_client();
          });
        },
        std::move(send_now));
    ws_.next_layer().share_when_idle();
    id_ = state_->add_client(queue_);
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
      run_guarded(fault_site(), [&] { detail::dispatch_frame(std::move(text), id_, state_, core_, *config_, env_); });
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
    state_->remove_client(id_);
    queue_->writer_ended();
    close_socket();
  }

  // Takes the queued frames one after another with the socket corked, so
  // everything queued by now leaves in one send.
  void write_next() {
    if (writing_ || socket_closed_) return;
    bool finished = false;
    auto text = queue_->next(finished);
    if (!text) {
      if (!finished) {
        ws_.next_layer().uncork();
        // Once this is sent, other threads may send too; never after a close began.
        if (ws_.is_open()) ws_.next_layer().share_when_idle();
        return;
      }
      // Every sender gone: what is written goes out, then the socket closes.
      ws_.next_layer().async_flush([self = shared_from_this()](error_code) { self->close_socket(); });
      return;
    }
    ws_.next_layer().cork();
    writing_ = true;
    current_ = std::move(*text);
    ws_.async_write(asio::buffer(current_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) {
        self->queue_->writer_ended();
        return;
      }
      self->write_next();
    });
  }

  void arm_handshake_timer() {
    if (socket_closed_) return;
    handshake_timer_.expires_after(options_->handshake_timeout);
    handshake_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;  // cancelled: the handshake ended in time
      if (auto self = weak.lock()) self->close_socket();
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
  Core core_;
  std::shared_ptr<const WsConfig> config_;
  std::shared_ptr<const ServerOptions> options_;
  std::shared_ptr<const RequestEnvironment> env_;
  asio::steady_timer handshake_timer_;
  std::shared_ptr<ClientQueue> queue_;
  std::string peer_;
  std::string current_;
  std::uint64_t id_ = 0;
  bool writing_ = false;
  bool socket_closed_ = false;
  bool reader_aborted_ = false;
};

// ---- the server -------------------------------------------------------------

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Core core, WsConfig config, ServerOptions options, std::shared_ptr<WsState> state)
      : acceptor_(io_),
        core_(std::move(core)),
        config_(std::make_shared<const WsConfig>(std::move(config))),
        env_(std::make_shared<const RequestEnvironment>(options.requests)),
        options_(std::make_shared<const ServerOptions>(std::move(options))),
        state_(std::move(state)) {}

  // Binds the first free port of the range; the last port's error otherwise.
  Result<std::uint16_t> bind() {
    const PortRange range = options_->ports;
    std::string last_error = "empty port range";
    for (std::uint32_t port = range.first; port <= range.last; ++port) {
      error_code ec;
      tcp::acceptor acceptor(io_);
      tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
      acceptor.open(endpoint.protocol(), ec);
      if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor.bind(endpoint, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        const std::uint16_t bound = acceptor.local_endpoint().port();
        acceptor_ = std::move(acceptor);
        return bound;
      }
      last_error = os_error_text(ec.value());
    }
    return fail(fmt::format("failed to bind WS server on ports {}-{}: {}", range.first, range.last, last_error));
  }

  // Starts the accept loop on the server's own thread.
  void run() {
    start_request_launcher();
    accept_next();
    spawn_detached(fault_site(), [self = shared_from_this()] {
      reserve_this_threads_heap();
      // Named once it serves, so a profile (or the benchmark) can tell the
      // bridge's own time.
      pthread_setname_np(pthread_self(), "mivo-ws");
      self->io_.run();
      // The loop has ended: nothing of this server is used any more.
    });
  }

  void shutdown() {
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->stop();
    });
  }

 private:
  void accept_next() {
    if (stopped_) return;
    acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  void on_accept(error_code ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec) {
      if (auto held_back = accept_errors_.pass()) {
        fmt::print(stderr, "[ws] accept error: {}{}\n", ec.message(),
                   *held_back ? fmt::format(" ({} more since the last line)", *held_back) : std::string());
      }
      // Out of descriptors, the next accept fails at once as long as the
      // connection waits: try again only after a pause.
      accept_pause_.expires_after(kAcceptPause);
      accept_pause_.async_wait([self = shared_from_this()](error_code cancelled) {
        if (!cancelled) self->accept_next();
      });
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), state_, core_, config_, options_, env_);
    session->start();
    sessions_.push_back(session);
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    accept_next();
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    accept_pause_.cancel();
    state_->drop_all_clients();
    for (auto& weak : sessions_)
      if (auto session = weak.lock()) session->abort_reader();
    sessions_.clear();
    error_code ignored;
    acceptor_.close(ignored);
  }

  static constexpr std::chrono::milliseconds kAcceptPause{100};

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_{io_};
  LogThrottle accept_errors_;
  Core core_;
  std::shared_ptr<const WsConfig> config_;
  std::shared_ptr<const RequestEnvironment> env_;
  std::shared_ptr<const ServerOptions> options_;
  std::shared_ptr<WsState> state_;
  std::vector<std::weak_ptr<Session>> sessions_;
  bool stopped_ = false;
};

}  // namespace mivo::ws

namespace mivo {
using ws::BrowserResponse;
using ws::Server;
using ws::WsState;
using ws::rules_message;
using ws::to_text;

// ---- the handle -------------------------------------------------------------

WsHandle::WsHandle(std::shared_ptr<Server> server, std::shared_ptr<WsState> state, std::uint16_t port)
    : server_(std::move(server)), state_(std::move(state)), port_(port) {}

WsHandle::~WsHandle() { shutdown(); }

void WsHandle::broadcast_json(const BrowserResponse& response) const {
  if (response.type == "failRetry" && response.task_id) state_->offer_retry(*response.task_id);
  state_->broadcast(to_text(response));
}

void WsHandle::broadcast_rules(const std::vector<Rule>& rules) const {
  state_->broadcast(rules_message(rules, "rules_update"));
}

void WsHandle::shutdown() {
  if (server_) server_->shutdown();
}

}  // namespace mivo

namespace mivo::ws {

Result<std::unique_ptr<WsHandle>> start_ws_server(Core core, WsConfig config, ServerOptions options) {
  if (options.allowed_origin.empty()) options.allowed_origin = packaged_extension_origin();
  auto state = std::make_shared<WsState>();
  auto server = std::make_shared<Server>(std::move(core), std::move(config), std::move(options), state);
  auto port = server->bind();
  if (!port) return fail(std::move(port).error());
  server->run();
  return std::make_unique<WsHandle>(std::move(server), std::move(state), *port);
}

}  // namespace mivo::ws
