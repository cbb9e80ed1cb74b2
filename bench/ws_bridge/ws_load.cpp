// mivo-ws-load: the benchmark's extensions. Connects CLIENTS WebSocket
// clients to 127.0.0.1:PORT, waits until all are connected, then each sends
// its REQUESTS messages at once and reads the answers; prints one JSON line
// with each message's latencies in milliseconds.
//
//   mivo-ws-load bridge PORT ORIGIN PLAYLIST CLIENTS REQUESTS
//     "request" messages for distinct URLs of PLAYLIST; for each, the time
//     to its "ack" and to its "taskReceived":
//     {"acks":[...],"received":[...],"answered":N}
//   mivo-ws-load echo PORT TEXT CLIENTS REQUESTS
//     TEXT sent REQUESTS times; the time to each echo: {"echo":[...]}
//
// Each client has its own thread and I/O loop, and its read is always
// pending, so an answer is timed when it arrives, not when the client is
// done sending. The clients cost far less than the server they time, which
// a scripted client does not: its own queueing would be most of the figure.
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One connected client: sends its texts one after another, its read always
// pending, until `on_text` says the last answer it waits for has come.
class Client {
 public:
  using OnText = std::function<bool(const std::string& text)>;

  Client(std::uint16_t port, const std::optional<std::string>& origin) : ws_(io_) {
    ws_.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }

  void run(std::vector<std::string> texts, OnText on_text) {
    texts_ = std::move(texts);
    sent_at_.resize(texts_.size());
    on_text_ = std::move(on_text);
    read_next();
    write_next();
    io_.run();
  }

  // When text `index` of the last run was handed to the socket.
  Clock::time_point sent_at(std::size_t index) const { return sent_at_[index]; }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) throw beast::system_error(ec);
      const std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (on_text_(text)) {
        ws_.next_layer().close();
        return;
      }
      read_next();
    });
  }

  void write_next() {
    if (next_ == texts_.size()) return;
    sent_at_[next_] = Clock::now();
    ws_.async_write(asio::buffer(texts_[next_]), [this](beast::error_code ec, std::size_t) {
      if (ec) throw beast::system_error(ec);
      ++next_;
      write_next();
    });
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::vector<std::string> texts_;
  std::vector<Clock::time_point> sent_at_;
  OnText on_text_;
  std::size_t next_ = 0;
};

std::string request_text(const std::string& job_id, const std::string& url, const std::string& title) {
  nlohmann::json message = {
      {"type", "request"},
      {"id", job_id},
      {"data",
       {{"request", {{"url", url}, {"requestHeaders", {{{"name", "Referer"}, {"value", "http://127.0.0.1/"}}}}}},
        {"tab", {{"url", ""}, {"title", title}}}}}};
  return message.dump();
}

// Runs `clients` threads; each connects, waits for the others, then runs `work`.
template <typename Work>
void run_clients(int clients, std::uint16_t port, const std::optional<std::string>& origin, Work work) {
  std::barrier start(clients);
  std::mutex mutex;
  std::string failure;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      bool arrived = false;
      try {
        Client client(port, origin);
        arrived = true;
        start.arrive_and_wait();
        work(client, i);
      } catch (const std::exception& e) {
        if (!arrived) start.arrive_and_drop();  // the others must not wait for this one
        std::lock_guard lock(mutex);
        failure = fmt::format("client {}: {}", i, e.what());
      }
    });
  for (auto& t : threads) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

int bridge(std::uint16_t port, const std::string& origin, const std::string& playlist, int clients, int requests) {
  std::vector<double> acks;
  std::vector<double> received;
  std::size_t answered = 0;
  std::mutex mutex;
  run_clients(clients, port, origin, [&](Client& client, int index) {
    std::vector<std::string> texts;
    std::map<std::string, std::size_t> job_of;
    for (int n = 0; n < requests; ++n) {
      const std::string job = fmt::format("job-{}-{}", index, n);
      texts.push_back(
          request_text(job, fmt::format("{}?c={}&r={}", playlist, index, n), fmt::format("bench {}-{}", index, n)));
      job_of[job] = static_cast<std::size_t>(n);
    }
    std::vector<double> my_acks;
    std::vector<double> my_received;
    // The answers each request still waits for; a request is answered once both came.
    std::vector<std::set<std::string>> waiting(texts.size(), {"ack", "taskReceived"});
    std::size_t unanswered = texts.size();
    client.run(std::move(texts), [&](const std::string& text) {
      const auto reply = nlohmann::json::parse(text, nullptr, false);
      if (!reply.is_object()) return false;
      auto job = job_of.find(reply.value("jobId", std::string()));
      const std::string type = reply.value("type", std::string());
      if (job == job_of.end() || waiting[job->second].erase(type) == 0) return false;
      (type == "ack" ? my_acks : my_received).push_back(ms_since(client.sent_at(job->second)));
      if (waiting[job->second].empty()) --unanswered;
      return unanswered == 0;
    });
    std::lock_guard lock(mutex);
    acks.insert(acks.end(), my_acks.begin(), my_acks.end());
    received.insert(received.end(), my_received.begin(), my_received.end());
    answered += static_cast<std::size_t>(requests) - unanswered;
  });
  fmt::print("{}\n", nlohmann::json{{"acks", acks}, {"received", received}, {"answered", answered}}.dump());
  return 0;
}

int echo(std::uint16_t port, const std::string& text, int clients, int requests) {
  std::vector<double> all;
  std::mutex mutex;
  run_clients(clients, port, std::nullopt, [&](Client& client, int) {
    std::vector<double> mine;
    const auto count = static_cast<std::size_t>(requests);
    // Echoes come back in the order sent.
    client.run(std::vector<std::string>(count, text), [&](const std::string&) {
      mine.push_back(ms_since(client.sent_at(mine.size())));
      return mine.size() == count;
    });
    std::lock_guard lock(mutex);
    all.insert(all.end(), mine.begin(), mine.end());
  });
  fmt::print("{}\n", nlohmann::json{{"echo", all}}.dump());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 6 && args[0] == "bridge")
      return bridge(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], args[3], std::stoi(args[4]),
                    std::stoi(args[5]));
    if (args.size() == 5 && args[0] == "echo")
      return echo(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], std::stoi(args[3]), std::stoi(args[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mivo-ws-load: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: mivo-ws-load bridge PORT ORIGIN PLAYLIST CLIENTS REQUESTS\n"
               "       mivo-ws-load echo PORT TEXT CLIENTS REQUESTS\n");
  return 2;
}
