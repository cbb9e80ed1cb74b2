// The preview server's HTTP side: a listener on 127.0.0.1, one thread per
// connection with blocking reads and writes, and the three routes.
#include "mivo/m3u8_preview_server.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "mivo/fault.hpp"
#include "mivo/log_throttle.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"
#include "mivo/url.hpp"
#include "mivo/uuid.hpp"
#include "preview_server_state.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kAppOrigin = "mivo://localhost";
// How long a connection may stay open with no request on its way.
constexpr std::chrono::seconds kIdleTimeout{60};
// How long the listener rests after an accept error.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Waits until `fd` is readable or the server's wake-up descriptor fires;
// false on the wake-up, on the time-out and on errors.
bool wait_readable(int fd, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents != 0) return false;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

bool tokens_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::uint64_t> parse_index(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.size() > 20 || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_whole_file(const fs::path& file, std::string& error) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = os_error_text(errno);
    return std::nullopt;
  }
  std::string bytes;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = os_error_text(errno);
      return std::nullopt;
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

struct HlsPreviewServer::Running {
  using Clock = std::chrono::steady_clock;

  // A request being read or answered, on a thread of its own: it holds one
  // of the `max_connections` slots until its answer is written.
  struct Connection {
    std::thread thread;
    int fd = -1;  // -1 once the connection has closed its socket or handed it back
    bool done = false;
  };

  // A connection with no request on its way, fresh or kept alive after an
  // answer. The accept thread watches it; it holds no slot, so clients that
  // connect and send nothing cannot keep real requests out.
  struct Idle {
    tcp::socket socket;
    Clock::time_point deadline;  // closed if no request has begun by then
    bool readable = false;       // its request has begun and waits for a slot
  };

  std::shared_ptr<PreviewState> state;
  PreviewOptions options;
  std::string token = uuid_v4();
  std::uint16_t port = 0;
  std::string host;  // "127.0.0.1:{port}"

  asio::io_context io;
  tcp::acceptor acceptor{io};
  UniqueFd wake_fd;    // an eventfd that stays readable once stopping
  UniqueFd return_fd;  // an eventfd the connection threads signal when a slot frees
  std::thread accept_thread;

  std::mutex connections_mutex;
  std::condition_variable connection_closed;
  std::list<Connection> connections;
  std::size_t busy = 0;           // slots taken
  std::vector<Idle> handed_back;  // kept-alive connections for the accept thread to watch
  std::atomic<std::size_t> waiting{0};

  // The accept thread's own.
  std::list<Idle> idle;
  LogThrottle accept_errors;

  ~Running() { stop(); }

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string segment_url(std::uint64_t index) const {
    return fmt::format("{}/seg/{}?token={}", base_url(), index, token);
  }

  void accept_loop();
  void accept_one(std::optional<Clock::time_point>& paused_until);
  void keep_idle(tcp::socket socket, Clock::time_point now);
  void serve_readable();
  void serve(Connection* connection, tcp::socket socket);
  void release(Connection* connection, tcp::socket socket, bool keep_alive);
  enum class Read { Request, TooLarge, Closed };
  Read read_request(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser);
  Response answer_route(const Request& request);
  void reap_finished();
  Response answer(const Request& request);
  void answer_segment(Response& response, std::uint64_t index);
  bool allowed_host(const Request& request) const;
  bool carries_token(std::string_view query) const;
  void stop();
};

void HlsPreviewServer::Running::accept_loop() {
  const int listen_fd = acceptor.native_handle();
  std::optional<Clock::time_point> paused_until;  // after an accept error
  std::vector<pollfd> fds;
  for (;;) {
    reap_finished();
    {
      std::lock_guard lock(connections_mutex);
      for (Idle& back : handed_back) idle.push_back(std::move(back));
      handed_back.clear();
    }
    const auto now = Clock::now();
    idle.remove_if([&](const Idle& c) { return c.deadline <= now; });
    if (paused_until && *paused_until <= now) paused_until.reset();
    serve_readable();

    // A negative descriptor is one poll leaves out.
    fds.clear();
    fds.push_back({wake_fd.get(), POLLIN, 0});
    fds.push_back({return_fd.get(), POLLIN, 0});
    fds.push_back({paused_until ? -1 : listen_fd, POLLIN, 0});
    auto next = paused_until.value_or(Clock::time_point::max());
    for (Idle& c : idle) {
      fds.push_back({c.readable ? -1 : c.socket.native_handle(), POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;  // EINTR
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(return_fd.get(), &count, sizeof count);
    }
    std::size_t at = 3;
    for (Idle& c : idle) {
      if (fds[at++].revents != 0) c.readable = true;
    }
    if (fds[2].revents != 0) accept_one(paused_until);
  }
  idle.clear();
}

void HlsPreviewServer::Running::accept_one(std::optional<Clock::time_point>& paused_until) {
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return;
    if (auto held_back = accept_errors.pass()) {
      fmt::print(stderr, "[preview] accept error: {}{}\n", os_error_text(error),
                 *held_back ? fmt::format(" ({} more since the last line)", *held_back) : std::string());
    }
    // Out of descriptors, the waiting connection fails every accept at
    // once: the listener rests a little while the others are served.
    paused_until = Clock::now() + kAcceptPause;
    return;
  }
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  keep_idle(std::move(socket), Clock::now());
}

void HlsPreviewServer::Running::keep_idle(tcp::socket socket, Clock::time_point now) {
  if (idle.size() >= std::max<std::size_t>(options.max_idle_connections, 1)) {
    // The oldest connection that has sent nothing makes room; only when
    // every one has a request waiting, the oldest of those.
    auto oldest = std::find_if(idle.begin(), idle.end(), [](const Idle& c) { return !c.readable; });
    idle.erase(oldest != idle.end() ? oldest : idle.begin());
  }
  idle.push_back({std::move(socket), now + kIdleTimeout, false});
}

// Gives each connection whose request has begun a slot and a thread, oldest
// first, while slots are free.
void HlsPreviewServer::Running::serve_readable() {
  for (auto it = idle.begin(); it != idle.end();) {
    if (!it->readable) {
      ++it;
      continue;
    }
    std::unique_lock lock(connections_mutex);
    if (busy >= options.max_connections) return;
    Connection& connection = connections.emplace_back();
    connection.fd = it->socket.native_handle();
    ++busy;
    try {
      connection.thread = std::thread([this, c = &connection, s = std::move(it->socket)]() mutable {
        run_guarded("preview connection", [&] { serve(c, std::move(s)); });
      });
    } catch (const std::system_error&) {
      // No thread to be had: this connection is given up.
      connections.pop_back();
      --busy;
    }
    lock.unlock();
    it = idle.erase(it);
  }
}

void HlsPreviewServer::Running::reap_finished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(connections_mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections, it);
      it = next;
    }
  }
  for (Connection& c : finished) c.thread.join();
}

HlsPreviewServer::Running::Read HlsPreviewServer::Running::read_request(
    tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
  // The whole request must arrive within the read limit, so a client that
  // stops sending cannot hold its slot.
  const auto deadline = Clock::now() + options.request_read;
  // The parser limits its request line and its header fields each on their
  // own; the limit is on both together. So the head is taken on its own
  // first (the parser then stops at its end), its bytes counted.
  parser.eager(false);
  std::size_t header_bytes = 0;
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      const bool in_header = !parser.is_header_done();
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (in_header) {
        header_bytes += used;
        // Until the head ends, all that is buffered belongs to it.
        const std::size_t head = header_bytes + (parser.is_header_done() ? 0 : buffer.size());
        if (ec == http::error::header_limit || head > kHeaderLimit) return Read::TooLarge;
        if (parser.is_header_done()) parser.eager(true);
      }
      if (ec && ec != http::error::need_more) return Read::Closed;
      if (parser.is_done()) return Read::Request;
      if (!ec && used > 0) continue;  // more of the buffer to take in
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !wait_readable(socket.native_handle(), wake_fd.get(), static_cast<int>(left))) return Read::Closed;
    const std::size_t n = socket.read_some(buffer.prepare(16 * 1024), ec);
    if (ec) return Read::Closed;
    buffer.commit(n);
  }
}

void HlsPreviewServer::Running::serve(Connection* connection, tcp::socket socket) {
  beast::flat_buffer buffer;
  bool keep_alive = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    const Read read = read_request(socket, buffer, parser);
    boost::system::error_code ec;
    if (read == Read::TooLarge) {
      Response too_large{http::status::request_header_fields_too_large, 11};
      too_large.keep_alive(false);
      too_large.prepare_payload();
      http::write(socket, too_large, ec);
      break;
    }
    if (read == Read::Closed) break;
    Request request = parser.release();
    Response response = answer(request);
    response.keep_alive(request.keep_alive() && !state->impl().stopping.load());
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) break;
    // A request already on its way is served at once; otherwise the
    // connection waits for its next one without a slot.
    if (buffer.size() == 0) {
      keep_alive = true;
      break;
    }
  }
  release(connection, std::move(socket), keep_alive);
}

void HlsPreviewServer::Running::release(Connection* connection, tcp::socket socket, bool keep_alive) {
  std::lock_guard lock(connections_mutex);
  if (keep_alive && !state->impl().stopping.load()) {
    handed_back.push_back({std::move(socket), Clock::now() + kIdleTimeout, false});
  } else {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  connection->fd = -1;
  connection->done = true;
  --busy;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(return_fd.get(), &one, sizeof one);
  connection_closed.notify_all();
}

bool HlsPreviewServer::Running::allowed_host(const Request& request) const {
  auto found = request.find(http::field::host);
  if (found == request.end()) return false;
  const std::string_view value(found->value().data(), found->value().size());
  return value == host || equals_ignore_ascii_case(value, fmt::format("localhost:{}", port));
}

bool HlsPreviewServer::Running::carries_token(std::string_view query) const {
  return std::ranges::any_of(parse_form_urlencoded(query), [&](const QueryPair& pair) {
    return pair.name == "token" && tokens_equal(pair.value, token);
  });
}

Response HlsPreviewServer::Running::answer(const Request& request) {
  // Every answer, errors included, carries its length: a keep-alive client
  // must know where it ends.
  Response response = answer_route(request);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

Response HlsPreviewServer::Running::answer_route(const Request& request) {
  Response response;
  response.version(request.version());
  auto reply = [&](http::status status) -> Response& {
    response.result(status);
    return response;
  };

  // A page that reached us through another name (DNS rebinding) or does
  // not know the token gets nothing.
  if (!allowed_host(request)) return reply(http::status::forbidden);
  const std::string_view target(request.target().data(), request.target().size());
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  if (!carries_token(query)) return reply(http::status::forbidden);

  auto found = request.find(http::field::origin);
  response.set(http::field::vary, "Origin");
  if (found != request.end() && found->value() == kAppOrigin) {
    response.set(http::field::access_control_allow_origin, kAppOrigin);
  }

  const bool segment = path.starts_with("/seg/") && path.size() > 5 && path.find('/', 5) == std::string_view::npos;
  if (path != "/playlist.m3u8" && path != "/progress" && !segment) return reply(http::status::not_found);
  if (request.method() != http::verb::head && request.method() != http::verb::get) {
    return reply(http::status::method_not_allowed);
  }

  // The playlist and the progress change as the download goes: never cached.
  const auto with_body = [&](http::status status, std::string_view type, std::string body) {
    response.result(status);
    response.set(http::field::content_type, type);
    if (status == http::status::ok) response.set(http::field::cache_control, "no-cache, no-store");
    response.body() = std::move(body);
  };
  PreviewState::Impl& s = state->impl();
  if (segment) {
    if (const auto index = parse_index(path.substr(5))) {
      answer_segment(response, *index);
    } else {
      with_body(http::status::bad_request, "text/plain; charset=utf-8", "invalid segment index");
    }
  } else if (path == "/progress") {
    with_body(http::status::ok, "application/json", s.progress_json());
  } else if (s.finalized.load(std::memory_order_acquire) && !fs::is_directory(s.segments_dir)) {
    // A finished download whose segments were merged away has nothing
    // left to play from here.
    response.result(http::status::not_found);
  } else {
    with_body(http::status::ok, "application/vnd.apple.mpegurl",
              s.playlist_text([this](std::uint64_t i) { return segment_url(i); }));
  }
  return response;
}

void HlsPreviewServer::Running::answer_segment(Response& response, std::uint64_t index) {
  PreviewState::Impl& s = state->impl();
  auto not_found = [&] { response.result(http::status::not_found); };
  // No such segment will ever be ready.
  if (index >= s.durations.size() || s.gaps.count(index) != 0) return not_found();

  if (!s.is_ready(index)) {
    // Each waiting request holds a connection thread: past the cap the
    // player is told to come back.
    if (waiting.fetch_add(1) >= options.max_waiting) {
      waiting.fetch_sub(1);
      response.result(http::status::service_unavailable);
      response.set(http::field::retry_after, "1");
      return;
    }
    using Wait = PreviewState::Impl::Wait;
    const Wait outcome = s.wait_ready(index, std::chrono::steady_clock::now() + options.segment_wait);
    waiting.fetch_sub(1);
    if (outcome == Wait::Finalized) fmt::print(stderr, "[preview] seg/{} never arrived after finalize\n", index);
    if (outcome == Wait::TimedOut) fmt::print(stderr, "[preview] seg/{} wait timed out\n", index);
    if (outcome != Wait::Ready) return not_found();
  }

  std::string error;
  auto bytes = read_whole_file(s.segments_dir / fmt::format("{:06}.ts", index), error);
  if (!bytes) {
    fmt::print(stderr, "[preview] seg/{} read error: {}\n", index, error);
    return not_found();
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, "video/mp2t");
  response.set(http::field::cache_control, "no-cache");
  response.body() = std::move(*bytes);
}

void HlsPreviewServer::Running::stop() {
  if (!wake_fd) return;
  state->impl().stopping.store(true);
  state->impl().notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd.get(), &one, sizeof one);
  if (accept_thread.joinable()) accept_thread.join();
  boost::system::error_code ignored;
  acceptor.close(ignored);

  std::unique_lock lock(connections_mutex);
  // No further request is read; answers being written may finish.
  for (Connection& c : connections) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RD);
  }
  if (!connection_closed.wait_for(lock, options.stop_grace, [&] { return busy == 0; })) {
    for (Connection& c : connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  std::list<Connection> all = std::exchange(connections, {});
  std::vector<Idle> kept = std::exchange(handed_back, {});
  lock.unlock();
  for (Connection& c : all) c.thread.join();
  kept.clear();
  wake_fd = UniqueFd();
  return_fd = UniqueFd();
}

Result<HlsPreviewServer> HlsPreviewServer::start(const std::vector<PreviewSegment>& segments,
                                                 const fs::path& segments_dir, const PreviewOptions& options) try {
  // First, so that a throw leaves no descriptor of this server open.
  auto running = std::make_unique<Running>();
  // Not blocking, so an accept after a connection that went away meanwhile
  // does not hold the accept thread.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(fmt::format("preview server bind: {}", os_error_text(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(fmt::format("preview server bind: {}", os_error_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(fmt::format("preview server local_addr: {}", os_error_text(errno)));
  }
  if (segments.empty()) return fail("preview server: no segments provided");

  running->state = std::make_shared<PreviewState>(segments, segments_dir);
  running->options = options;
  running->port = ntohs(address.sin_port);
  running->host = fmt::format("127.0.0.1:{}", running->port);
  boost::system::error_code ec;
  running->acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return fail(fmt::format("preview server bind: {}", ec.message()));
  fd.release();  // the acceptor's now
  running->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!running->wake_fd) return fail(fmt::format("preview server bind: {}", os_error_text(errno)));
  running->return_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!running->return_fd) return fail(fmt::format("preview server bind: {}", os_error_text(errno)));
  Running* r = running.get();
  running->accept_thread = std::thread([r] { run_guarded("preview accept loop", [&] { r->accept_loop(); }); });
  fmt::print(stderr, "[preview] server started on port {}\n", running->port);
  return HlsPreviewServer(std::move(running));
} catch (const std::exception& e) {
  // The event loop and the accept thread throw when the process is out of
  // descriptors or threads: that is a server that did not start, not a
  // fault of the download that asked for it.
  return fail(fmt::format("preview server bind: {}", e.what()));
}

HlsPreviewServer::HlsPreviewServer(std::unique_ptr<Running> running) : running_(std::move(running)) {}
HlsPreviewServer::HlsPreviewServer(HlsPreviewServer&&) noexcept = default;
HlsPreviewServer& HlsPreviewServer::operator=(HlsPreviewServer&&) noexcept = default;
HlsPreviewServer::~HlsPreviewServer() = default;

std::string HlsPreviewServer::playlist_url() const {
  return fmt::format("{}/playlist.m3u8?token={}", running_->base_url(), running_->token);
}

std::uint16_t HlsPreviewServer::port() const { return running_->port; }

void HlsPreviewServer::finalize() {
  running_->state->impl().finalized.store(true, std::memory_order_release);
  running_->state->impl().notify_all();
}

const std::shared_ptr<PreviewState>& HlsPreviewServer::state() const { return running_->state; }

}  // namespace mivo::m3u8
