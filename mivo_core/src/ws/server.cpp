// The WebSocket server: port binding, the accept loop, the registry of
// connections (each a Session, session.hpp) and the shutdown sequence, all
// on the server's own I/O thread.
#include "mivo/ws.hpp"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "client_queue.hpp"
#include "dispatch.hpp"
#include "mivo/bridge_secret.hpp"
#include "mivo/fault.hpp"
#include "mivo/log_throttle.hpp"
#include "mivo/text.hpp"
#include "session.hpp"
#include "ws_extension_id.hpp"

namespace mivo::ws {
namespace {
std::mutex port_range_mutex;
PortRange port_range;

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

PortRange default_port_range() {
  std::lock_guard lock(port_range_mutex);
  return port_range;
}

void set_default_port_range(PortRange range) {
  std::lock_guard lock(port_range_mutex);
  port_range = range;
}

std::string packaged_extension_origin() {
  return std::string("chrome-extension://") + std::string(kPackagedExtensionId);
}

// ---- registry ---------------------------------------------------------------

std::uint64_t WsState::add_client(std::shared_ptr<ClientQueue> queue) {
  std::unique_lock lock(mutex_);
  std::uint64_t id = next_client_id_++;
  clients_[id] = Client{std::move(queue), false};
  return id;
}

void WsState::mark_proved(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (auto it = clients_.find(id); it != clients_.end()) it->second.proved = true;
}

bool WsState::is_proved(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  auto it = clients_.find(id);
  return it != clients_.end() && it->second.proved;
}

void WsState::remove_client(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  auto gone = clients_.extract(id);
  lock.unlock();
  if (gone) gone.mapped().queue->close();
}

void WsState::drop_all_clients() {
  std::unique_lock lock(mutex_);
  auto gone = std::exchange(clients_, {});
  lock.unlock();
  for (auto& [id, client] : gone) client.queue->close();
}

void WsState::broadcast(const std::string& text) const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, client] : clients_)
    if (client.proved) client.queue->push(text);
}

void WsState::send_to_client(std::uint64_t id, std::string text) const {
  std::shared_lock lock(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  const auto queue = it->second.queue;
  lock.unlock();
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
        port_ = acceptor.local_endpoint().port();
        acceptor_ = std::move(acceptor);
        return port_;
      }
      last_error = os_error_text(ec.value());
    }
    return fail(fmt::format("failed to bind WS server on ports {}-{}: {}", range.first, range.last, last_error));
  }

  // Starts the accept loop on the server's own thread.
  void run() {
    start_request_launcher();
    accept_next();
    try {
      thread_ = std::thread([self = shared_from_this()] {
        run_guarded(fault_site(), [&] {
          reserve_this_threads_heap();
          // Named once it serves, so a profile (or the benchmark) can tell
          // the bridge's own time.
          pthread_setname_np(pthread_self(), "mivo-ws");
          self->io_.run();
        });
        // The loop has ended: nothing of this server is used any more.
      });
    } catch (const std::system_error& e) {
      report_unexpected_fault(fmt::format("spawn thread: {}", e.what()), fault_site());
    }
  }

  // As WsHandle::shutdown. On the server's own thread it cannot wait: the
  // thread ends by itself.
  void shutdown() {
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->stop();
    });
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void accept_next() {
    if (stopped_) return;
    acceptor_.async_accept(
        [self = shared_from_this()](error_code ec, tcp::socket socket) { self->on_accept(ec, std::move(socket)); });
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
    auto session = std::make_shared<Session>(std::move(socket), state_, options_, frame_handler());
    session->start();
    sessions_.push_back(session);
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    accept_next();
  }

  // Each text frame goes to the message dispatcher; the secret is read as
  // it is on disk at each use, so an extension set up while the server
  // runs is answered and admitted without a restart.
  FrameHandler frame_handler() const {
    detail::BridgeKey key{[file = options_->secret_file] { return bridge::read_secret(file); }, port_};
    return [state = state_, core = core_, config = config_, env = env_, key = std::move(key)](
               std::string text, std::uint64_t client_id, std::string_view server_nonce) {
      return detail::dispatch_frame(std::move(text), client_id, server_nonce, state, core, *config, env, key);
    };
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    accept_pause_.cancel();
    state_->drop_all_clients();
    for (auto& weak : sessions_)
      if (auto session = weak.lock()) session->stop(kStopDrainTime);
    sessions_.clear();
    error_code ignored;
    acceptor_.close(ignored);
  }

  static constexpr std::chrono::milliseconds kAcceptPause{100};
  // How long a stopping server still writes what is queued to a peer that
  // takes it slowly, or not at all, before it closes the connection anyway.
  static constexpr std::chrono::milliseconds kStopDrainTime{2000};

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
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  std::mutex thread_mutex_;  // one caller of shutdown() joins
  std::thread thread_;
};

Result<std::unique_ptr<WsHandle>> start_ws_server(Core core, WsConfig config, ServerOptions options) {
  if (options.allowed_origin.empty()) options.allowed_origin = packaged_extension_origin();
  if (options.secret_file.empty()) {
    if (auto file = bridge::application_secret_file()) options.secret_file = *file;
  }
  auto state = std::make_shared<WsState>();
  auto server = std::make_shared<Server>(std::move(core), std::move(config), std::move(options), state);
  auto port = server->bind();
  if (!port) return fail(std::move(port).error());
  server->run();
  return std::make_unique<WsHandle>(std::move(server), std::move(state), *port);
}

}  // namespace mivo::ws

namespace mivo {

// ---- the handle -------------------------------------------------------------

WsHandle::WsHandle(std::shared_ptr<ws::Server> server, std::shared_ptr<ws::WsState> state, std::uint16_t port)
    : server_(std::move(server)), state_(std::move(state)), port_(port) {}

WsHandle::~WsHandle() { shutdown(); }

void WsHandle::broadcast_json(const ws::BrowserResponse& response) const {
  if (response.type == "failRetry" && response.task_id) state_->offer_retry(*response.task_id);
  state_->broadcast(ws::to_text(response));
}

void WsHandle::broadcast_rules(const std::vector<Rule>& rules) const {
  state_->broadcast(ws::rules_message(rules, "rules_update"));
}

void WsHandle::shutdown() {
  if (server_) server_->shutdown();
}

}  // namespace mivo
