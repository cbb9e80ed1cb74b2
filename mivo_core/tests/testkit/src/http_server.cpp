/*
 * Runs a small HTTP/1.1 server on threads of the test process. An acceptor thread gives each
 * connection a thread of its own, where serve() cuts requests out of the byte stream and answer()
 * logs one, finds its reply through reply_for() and sends it with the range, delay, pace, stall or
 * cut that the reply asks for. The mutex in State guards what these threads share with the test's
 * own calls, and it is not held while bytes are sent or received. stop() joins the acceptor before
 * the connection threads, because the acceptor is what adds new ones.
 */
#include "mivo_test/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/text.hpp"

namespace mivo_test {
namespace fs = std::filesystem;
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char may hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The engine's own table, so a test answers with the phrases a real server sends.
std::string_view reason_of(int status) {
  const std::string_view reason = mivo::canonical_reason(status);
  // A status without a known phrase still gets a word, so the status line keeps its three parts.
  return reason.empty() ? "Status" : reason;
}

std::string content_type_of(const fs::path& file) {
  std::string ext = file.extension().string();
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".mp4" || ext == ".m4s") return "video/mp4";
  if (ext == ".json") return "application/json";
  if (ext == ".html") return "text/html";
  return "application/octet-stream";
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// send() may take just a part of the data, so this goes on with the rest. MSG_NOSIGNAL turns a
// client that hung up into a false result; otherwise SIGPIPE would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against a resource of `size` bytes.
// nullopt: not a range we serve (answer the whole resource); {size, 0}: not
// satisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (header.substr(0, 6) != "bytes=" || header.find(',') != std::string_view::npos) return std::nullopt;
  std::string_view spec = header.substr(6);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be digits: an empty string or trailing characters make it no number.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  std::string_view first = spec.substr(0, dash);
  std::string_view last = spec.substr(dash + 1);
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  if (first.empty()) {
    auto n = number(last);
    if (!n) return std::nullopt;
    // A suffix longer than the resource means all of it: "-5000" of 1000 bytes starts at 0.
    start = size - std::min(size, *n);
    end = size;
  } else {
    auto a = number(first);
    if (!a) return std::nullopt;
    start = *a;
    if (last.empty()) {
      end = size;
    } else {
      auto b = number(last);
      if (!b || *b < *a) return std::nullopt;
      end = std::min(size, *b + 1);
    }
  }
  // An end of 0 can mark "not satisfiable" because a range that passes this test ends at 1 or
  // later. An empty resource satisfies none.
  if (start >= size || start >= end) return std::make_pair(size, std::uint64_t{0});
  return std::make_pair(start, end);
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Gives the replies one after the other and then repeats the last one. The list must not be empty.
// The counter is shared and atomic, so copies of the handler on different connection threads
// continue one sequence.
HttpHandler in_turn(std::vector<HttpReply> replies) {
  auto shared = std::make_shared<std::vector<HttpReply>>(std::move(replies));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [shared, next](const HttpRequest&) {
    std::size_t i = next->fetch_add(1);
    return (*shared)[std::min(i, shared->size() - 1)];
  };
}

// Shared by the acceptor, the connection threads and the public methods. `mutex` guards the
// containers, `delay` and `next_thread`; `stopping` is atomic because the loops test it without
// the lock.
struct HttpServer::State {
  struct DirRoute {
    std::string prefix;
    fs::path dir;
    HttpReply base;
  };

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  std::map<std::string, HttpHandler> routes;
  std::vector<DirRoute> dirs;
  std::vector<HttpRequest> log;
  std::chrono::milliseconds delay{0};
  // Sockets of open connections, kept so that stop() can shut them down and wake threads blocked
  // in recv.
  std::set<int> connections;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> finished;  // threads that ended and wait to be joined
  std::uint64_t next_thread = 0;
  std::atomic<bool> stopping{false};
  int listen_fd = -1;
  std::thread acceptor;

  // Waits `d`, returning false when the server stops first.
  bool wait(std::chrono::milliseconds d) {
    if (d.count() <= 0) return !stopping;
    std::unique_lock lock(mutex);
    // wait_for gives the mutex back while it sleeps, so a delayed reply does not hold up other
    // connections.
    return !stopping_cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  // An exact path wins over a folder. Among folders the longest matching prefix wins, and of equal
  // ones the first registered. nullopt means nothing matches, which answer() turns into a 404.
  std::optional<HttpReply> reply_for(const HttpRequest& request) {
    HttpHandler handler;
    std::optional<HttpReply> from_dir;
    {
      std::lock_guard lock(mutex);
      if (auto it = routes.find(request.path); it != routes.end()) {
        handler = it->second;
      } else {
        const DirRoute* best = nullptr;
        for (const auto& route : dirs) {
          if (request.path.compare(0, route.prefix.size(), route.prefix) == 0 &&
              (best == nullptr || route.prefix.size() > best->prefix.size())) {
            best = &route;
          }
        }
        if (best != nullptr) {
          std::string relative = request.path.substr(best->prefix.size());
          HttpReply reply = best->base;
          // Looks for the two dots anywhere in the rest of the path, so a file named "a..b" gets a
          // 403 as well.
          if (relative.find("..") != std::string::npos) {
            reply.status = 403;
          } else {
            fs::path file = best->dir / relative;
            std::error_code ec;
            if (fs::is_regular_file(file, ec)) {
              reply.file = file;
            } else {
              reply.status = 404;
            }
          }
          from_dir = reply;
        }
      }
    }
    // Called after the lock is released, so a handler may use the server's own methods, such as
    // count(), and a slow one does not block the others.
    if (handler) return handler(request);
    return from_dir;
  }

  // Answers one request; false when the connection must close.
  bool answer(int fd, const HttpRequest& request) {
    std::chrono::milliseconds extra;
    {
      std::lock_guard lock(mutex);
      // Logged before the reply is looked up or delayed, so a test sees a request while its answer
      // is still pending.
      log.push_back(request);
      extra = delay;
    }
    std::optional<HttpReply> found = reply_for(request);
    HttpReply reply;
    if (found) {
      reply = *found;
    } else {
      reply.status = 404;
    }
    // The server's delay and the reply's own add up: 100 ms and 50 ms wait 150 ms. When the server
    // stops meanwhile, the connection closes without an answer.
    if (!wait(extra + reply.delay)) return false;

    std::string body;
    int fd_file = -1;
    std::uint64_t file_size = 0;
    if (reply.file) {
      fd_file = ::open(reply.file->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      // A file that cannot be opened is answered with 404 and an empty body; reply.body is not
      // used for it.
      if (fd_file < 0 || ::fstat(fd_file, &st) != 0) {
        if (fd_file >= 0) ::close(fd_file);
        fd_file = -1;
        reply.status = 404;
      } else {
        file_size = static_cast<std::uint64_t>(st.st_size);
        if (!has_header(reply.headers, "Content-Type"))
          reply.headers.emplace_back("Content-Type", content_type_of(*reply.file));
      }
    } else {
      body = reply.body;
    }
    std::uint64_t size = fd_file >= 0 ? file_size : body.size();
    std::uint64_t start = 0;
    std::uint64_t end = size;
    // Ranges apply to a plain 200 alone, so a scripted error status goes out as it was set. A
    // range that parse_range() does not serve leaves the status at 200 with the whole resource.
    if (reply.status == 200 && reply.ranges) {
      reply.headers.emplace_back("Accept-Ranges", "bytes");
      if (auto range_header = request.header("Range")) {
        if (auto range = parse_range(*range_header, size)) {
          if (range->second == 0) {
            reply.status = 416;
            reply.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            start = end = 0;
          } else {
            reply.status = 206;
            start = range->first;
            end = range->second;
            // Content-Range names the last byte itself, hence end - 1: the first 100 of 1000 bytes
            // read "bytes 0-99/1000".
            reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, size));
          }
        }
      }
    }
    const bool head = request.method == "HEAD";
    const bool close_after = iequals(request.header("Connection").value_or(""), "close");
    std::string head_text = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
    for (const auto& [n, v] : reply.headers) head_text += fmt::format("{}: {}\r\n", n, v);
    // A Content-Length set by the reply is left as it is. Otherwise it tells the full length of
    // the range, also for HEAD and for a body that is cut short below.
    if (!has_header(reply.headers, "Content-Length")) head_text += fmt::format("Content-Length: {}\r\n", end - start);
    if (close_after) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    bool ok = send_all(fd, head_text);
    // The head is out and the body is held back until the client hangs up or the server stops.
    if (ok && reply.stall) {
      while (wait(std::chrono::milliseconds(50))) {
        char probe;
        // Peeks without waiting: 0 bytes means the client closed its side, while an error such as
        // "nothing to read yet" keeps the stall going.
        ssize_t n = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n == 0) break;  // the client went away
      }
      ok = false;
    }
    if (ok && !head) {
      std::uint64_t limit = end - start;
      if (reply.cut_after) limit = std::min<std::uint64_t>(limit, *reply.cut_after);
      // A paced body goes out in twentieths of its rate, one every 50 ms.
      constexpr auto kPaceStep = std::chrono::milliseconds(50);
      // At 100000 bytes a second a step is 5000 bytes. The lower bound of 1 keeps a very slow pace
      // from making steps of nothing; without a pace the body goes out in blocks of 64 KiB.
      const std::size_t step =
          reply.bytes_per_second > 0 ? std::max<std::size_t>(reply.bytes_per_second / 20, 1) : std::size_t{1} << 16;
      auto paced_send = [&](std::string_view piece) {
        if (!send_all(fd, piece)) return false;
        return reply.bytes_per_second == 0 || wait(kPaceStep);
      };
      if (fd_file >= 0) {
        std::vector<char> buffer(step);
        std::uint64_t pos = start;
        std::uint64_t stop_at = start + limit;
        while (ok && pos < stop_at) {
          ssize_t n = ::pread(fd_file, buffer.data(), std::min<std::uint64_t>(buffer.size(), stop_at - pos),
                              static_cast<off_t>(pos));
          // The file became shorter than its size at the start, or reading failed. Fewer bytes
          // than announced went out, so the connection has to close.
          if (n <= 0) {
            ok = false;
            break;
          }
          ok = paced_send(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          pos += static_cast<std::uint64_t>(n);
        }
      } else {
        const std::string_view whole = std::string_view(body).substr(start, limit);
        for (std::size_t pos = 0; ok && pos < whole.size(); pos += step) ok = paced_send(whole.substr(pos, step));
      }
      // With 1000 bytes announced and cut_after 300, the client gets 300 and then the end of the
      // connection. Keeping it open would make the next response look like the missing rest.
      if (reply.cut_after && *reply.cut_after < end - start) ok = false;
    }
    if (fd_file >= 0) ::close(fd_file);
    return ok && !close_after;
  }

  // Serves one connection until the client closes it, a request line cannot be split, or answer()
  // asks for the end. `buffer` lives across requests, as one recv may bring the end of one request
  // and the start of the next.
  void serve(int fd) {
    std::string buffer;
    char chunk[16384];
    while (!stopping) {
      std::size_t header_end;
      while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // This blocks while the connection is idle; a shutdown of the socket by stop() makes it
        // return 0.
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      HttpRequest request;
      std::string_view head(buffer.data(), header_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      std::size_t sp1 = request_line.find(' ');
      std::size_t sp2 = request_line.find(' ', sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
      request.method = request_line.substr(0, sp1);
      // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1", the path "/a" and the query "x=1". Routes
      // are matched by the path, so the query does not matter to them.
      request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
      while (!rest.empty()) {
        std::size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
        }
        // `head` ends before the blank line, so its last header has no line end of its own.
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
      std::size_t length = 0;
      // Without a Content-Length the body is taken as empty, and what follows the head is read as
      // the next request.
      if (auto cl = request.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
      buffer.erase(0, header_end + 4);
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      if (!answer(fd, request)) return;
    }
  }

  void accept_loop() {
    while (!stopping) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal or a client that gave up before being accepted is no reason to end. Other
        // errors are, including the one accept gives once stop() has shut the listening socket
        // down.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<std::thread> done;
      bool stop_now = false;
      {
        std::lock_guard lock(mutex);
        // Ended threads are collected at the next connection, so a long test does not pile them
        // up. The joins come later, outside the lock.
        for (std::uint64_t id : finished) {
          done.push_back(std::move(threads[id]));
          threads.erase(id);
        }
        finished.clear();
        // stop() may have begun after accept returned; such a connection is closed instead of
        // getting a thread.
        if (stopping) {
          ::close(fd);
          stop_now = true;
        } else {
          connections.insert(fd);
          std::uint64_t id = next_thread++;
          // Started under the lock, so the new thread cannot report its id as finished before
          // threads[id] holds it.
          threads[id] = std::thread([this, fd, id] {
            serve(fd);
            std::lock_guard inner(mutex);
            // Taken out and closed under one lock, so stop() cannot shut down a descriptor number
            // that has already been reused for something else.
            connections.erase(fd);
            ::close(fd);
            finished.push_back(id);
          });
        }
      }
      for (auto& t : done) t.join();
      if (stop_now) return;
    }
  }
};

HttpServer::HttpServer(std::string address) : state_(std::make_shared<State>()), address_(std::move(address)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("http server: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free one, which getsockname reads back below.
  addr.sin_port = 0;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("http server: cannot listen on " + address_);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  state_->listen_fd = fd;
  // The thread gets a plain pointer; it stays valid because the destructor joins the thread before
  // state_ is released.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  State& s = *state_;
  // The first call does the work and later ones return at once, so the destructor may follow an
  // explicit stop().
  if (s.stopping.exchange(true)) return;
  // Wakes replies that are in a delay, a pace or a stall.
  s.stopping_cv.notify_all();
  ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  std::vector<std::thread> threads;
  {
    // The threads are moved out here and joined without the lock, since each needs it for its last
    // step.
    std::lock_guard lock(s.mutex);
    for (int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
    for (auto& [id, t] : s.threads) threads.push_back(std::move(t));
    s.threads.clear();
  }
  for (auto& t : threads) t.join();
}

std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  // Ids are given one per connection served, so the next id is also their number. Requests on a
  // kept-open connection do not raise it.
  return static_cast<std::size_t>(state_->next_thread);
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("http://{}:{}{}", address_, port_, path);
}

void HttpServer::on(std::string path, HttpReply reply) {
  // Naming the HttpHandler type selects the other overload, which stores the route.
  on(std::move(path), HttpHandler([reply](const HttpRequest&) { return reply; }));
}

void HttpServer::on(std::string path, HttpHandler handler) {
  std::lock_guard lock(state_->mutex);
  // A second registration of the same path replaces the first; a request already under way keeps
  // the handler it copied.
  state_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::serve_dir(std::string prefix, fs::path dir, HttpReply base) {
  std::lock_guard lock(state_->mutex);
  // The prefix is compared as plain text and the rest is looked up in `dir`: with "/www/", a
  // request for "/www/a.ts" reads a.ts there. `base` is the reply each file is put into, so its
  // headers, delay or pace apply to the whole folder.
  state_->dirs.push_back({std::move(prefix), std::move(dir), std::move(base)});
}

void HttpServer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the test can go through it while new requests come in.
  return state_->log;
}

std::vector<HttpRequest> HttpServer::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<HttpRequest> out;
  for (const auto& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t HttpServer::count(std::string_view path) const { return requests(path).size(); }

void HttpServer::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

}  // namespace mivo_test
