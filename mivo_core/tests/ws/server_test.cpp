// The bridge's transport and message protocol with real WebSocket clients.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <functional>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/bridge_secret.hpp"
#include "mivo/core.hpp"
#include "mivo/ws.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/descriptor_exhaustion.hpp"
#include "mivo_test/sandbox.hpp"
#include "raw_peer.hpp"
#include "ws_client.hpp"
#include "ws_extension_id.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using mivo_test::WsClient;
using namespace std::chrono_literals;

// Listening sockets the test holds itself, on consecutive free ports.
struct HeldPorts {
  asio::io_context io;
  std::vector<tcp::acceptor> held;
  std::uint16_t first = 0;

  explicit HeldPorts(int count) {
    for (int attempt = 0; attempt < 50 && held.empty(); ++attempt) {
      tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
      first = probe.local_endpoint().port();
      if (first > 65000) continue;
      held.push_back(std::move(probe));
      for (int i = 1; i < count; ++i) {
        boost::system::error_code ec;
        tcp::acceptor next(io);
        next.open(tcp::v4(), ec);
        next.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(first + i)}, ec);
        if (!ec) next.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
          held.clear();
          break;
        }
        held.push_back(std::move(next));
      }
    }
  }
  std::uint16_t last() const { return static_cast<std::uint16_t>(first + held.size() - 1); }
  void release(std::size_t index) { held[index].close(); }
};

bool port_is_free(std::uint16_t port) {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v4(), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class WsServerTest : public ::testing::Test {
 protected:
  // A server on a small range of free ports.
  std::unique_ptr<mivo::WsHandle> start(mivo::ws::WsConfig config = {"1.2.3", "dev-1", std::nullopt},
                                        mivo::ws::ServerOptions options = {}) {
    HeldPorts range(3);
    EXPECT_FALSE(range.held.empty());
    options.ports = {range.first, range.last()};
    range.held.clear();
    auto handle = mivo::ws::start_ws_server(session.core(), std::move(config), std::move(options));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().text);
    return handle ? std::move(*handle) : nullptr;
  }
  std::unique_ptr<WsClient> connect(const mivo::WsHandle& handle) {
    auto client = WsClient::connect(handle.port(), origin);
    EXPECT_TRUE(client);
    return client;
  }

  // Options whose secret file holds `secret`.
  mivo::ws::ServerOptions with_secret(const mivo::bridge::Secret& secret) {
    mivo::ws::ServerOptions options;
    options.secret_file = sandbox.path() / "bridge-secret.txt";
    EXPECT_TRUE(mivo::bridge::write_secret(options.secret_file, secret));
    return options;
  }

  mivo_test::Sandbox sandbox;
  mivo_test::CoreSession session{sandbox};
  const std::string origin = mivo::ws::packaged_extension_origin();
};

TEST(PackagedExtensionId, is_the_chromium_id_of_the_manifest_key) {
  std::ifstream in(MIVO_EXTENSION_MANIFEST);
  std::stringstream text;
  text << in.rdbuf();
  auto manifest = nlohmann::json::parse(text.str());
  std::string key_b64 = manifest.at("key").get<std::string>();
  std::string der(key_b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(key_b64.data()), static_cast<int>(key_b64.size()));
  ASSERT_GT(n, 0);
  std::size_t pad = key_b64.ends_with("==") ? 2 : key_b64.ends_with("=") ? 1 : 0;
  der.resize(static_cast<std::size_t>(n) - pad);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 15));
  }
  EXPECT_EQ(id, mivo::ws::kPackagedExtensionId);
  EXPECT_EQ(mivo::ws::packaged_extension_origin(), "chrome-extension://" + id);
}

TEST_F(WsServerTest, binds_the_first_free_port_of_its_range) {
  HeldPorts ports(2);
  ASSERT_FALSE(ports.held.empty());
  ports.release(1);
  mivo::ws::ServerOptions options;
  options.ports = {ports.first, ports.last()};
  auto handle = mivo::ws::start_ws_server(session.core(), {"v", "d", std::nullopt}, options);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ((*handle)->port(), ports.last());
}

TEST_F(WsServerTest, every_port_taken_names_the_range_and_the_last_ports_error) {
  HeldPorts ports(3);
  ASSERT_FALSE(ports.held.empty());
  mivo::ws::ServerOptions options;
  options.ports = {ports.first, ports.last()};
  auto handle = mivo::ws::start_ws_server(session.core(), {"v", "d", std::nullopt}, options);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().text,
            fmt::format("failed to bind WS server on ports {}-{}: Address already in use (os error 98)", ports.first,
                        ports.last()));
}

TEST_F(WsServerTest, listens_on_ipv4_loopback_only) {
  auto handle = start();
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address_v6("::1"), handle->port()}, ec);
  EXPECT_TRUE(ec);
}

TEST_F(WsServerTest, admits_only_the_packaged_extensions_origin) {
  auto handle = start();
  struct Case {
    std::string label;
    std::optional<std::string> origin;
    int status;
    bool rejected_line;
  };
  const std::vector<Case> cases = {
      {"packaged extension", origin, 101, false},
      {"another extension", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", 403, true},
      {"bare scheme", "chrome-extension://", 403, true},
      {"scheme in capitals", "Chrome-Extension://" + std::string(mivo::ws::kPackagedExtensionId), 403, true},
      {"another browser", "moz-extension://" + std::string(mivo::ws::kPackagedExtensionId), 403, true},
      {"web page", "http://127.0.0.1:8080", 403, true},
      {"empty", "", 403, true},
      {"absent", std::nullopt, 403, false},
      {"byte above 126", origin + "\xc3\xa9", 403, false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    int status = 0;
    auto client = WsClient::connect(handle->port(), c.origin, &status);
    if (c.status == 101) {
      // The admitted client is answered; wait for that before reading the log.
      ASSERT_TRUE(client) << c.label;
      client->send(R"({"id":"h","extensionVersion":"1"})");
      ASSERT_TRUE(client->wait_message("ack")) << c.label;
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(static_cast<bool>(client), c.status == 101) << c.label;
    EXPECT_EQ(log.find("[ws] rejected connection from origin: ") != std::string::npos, c.rejected_line)
        << c.label << ": " << log;
    EXPECT_EQ(log.find("[ws] handshake failed for 127.0.0.1:") != std::string::npos, c.status != 101)
        << c.label << ": " << log;
  }
}

TEST_F(WsServerTest, client_ids_count_from_zero_per_server_and_a_refused_handshake_takes_none) {
  auto id_of = [](WsClient& client) {
    testing::internal::CaptureStderr();
    client.send("not json");
    client.send(R"({"id":"h","extensionVersion":"1"})");
    EXPECT_TRUE(client.wait_message("ack"));
    std::string log = testing::internal::GetCapturedStderr();
    auto at = log.find("[ws] invalid JSON from client ");
    EXPECT_NE(at, std::string::npos) << log;
    return std::stoi(log.substr(at + 30));
  };
  {
    auto handle = start();
    auto first = connect(*handle);
    int refused = 0;
    EXPECT_FALSE(WsClient::connect(handle->port(), "chrome-extension://x", &refused));
    auto second = connect(*handle);
    EXPECT_EQ(id_of(*first), 0);
    EXPECT_EQ(id_of(*second), 1);
  }
  auto handle = start();
  auto again = connect(*handle);
  EXPECT_EQ(id_of(*again), 0);
}

TEST_F(WsServerTest, answers_each_message_kind_as_its_type_says) {
  struct Case {
    std::string label;
    std::optional<std::string> bundled;
    std::string frame;
    std::string reply;  // empty: nothing is sent
    std::string log;    // a line that must appear; empty: no line at all
  };
  const std::vector<Case> cases = {
      {"handshake with bundled version", "2.0.0", R"({"id":"j1","extensionVersion":"1.0.0"})",
       R"({"type":"ack","jobId":"j1","version":"1.2.3","device":"dev-1","status":0,"bundledExtensionVersion":"2.0.0"})",
       ""},
      {"handshake without bundled version", std::nullopt, R"({"id":"j1","extensionVersion":"1.0.0"})",
       R"({"type":"ack","jobId":"j1","version":"1.2.3","device":"dev-1","status":0})", ""},
      {"handshake with empty type", "2.0.0", R"({"type":"","id":"j2","extensionVersion":"x"})",
       R"({"type":"ack","jobId":"j2","version":"1.2.3","device":"dev-1","status":0,"bundledExtensionVersion":"2.0.0"})",
       ""},
      {"id without version", std::nullopt, R"({"id":"j3"})", "", "[ws] unknown message type '' from client 0"},
      {"type in capitals", std::nullopt, R"({"type":"Request","id":"j4"})", "",
       "[ws] unknown message type 'Request' from client 0"},
      {"ack", std::nullopt, R"({"type":"ack","id":"j5"})", "", ""},
      {"repeated key", std::nullopt, R"({"type":"ack","type":"ack"})", "", "[ws] invalid JSON from client 0: "},
      {"not an object", std::nullopt, R"([1,2)", "", "[ws] invalid JSON from client 0: "},
      {"wrong member type", std::nullopt, R"({"id":5})", "", "[ws] invalid JSON from client 0: "},
  };
  for (const auto& c : cases) {
    auto handle = start({"1.2.3", "dev-1", c.bundled});
    auto client = connect(*handle);
    testing::internal::CaptureStderr();
    client->send(c.frame);
    // A marker behind the frame: once it is answered the frame was handled.
    client->send(R"({"id":"marker","extensionVersion":"m"})");
    auto texts = client->wait_texts(c.reply.empty() ? 1 : 2);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(texts.size(), c.reply.empty() ? 1u : 2u) << c.label;
    if (!c.reply.empty()) {
      EXPECT_EQ(texts[0], c.reply) << c.label;
    }
    EXPECT_NE(texts.back().find("\"jobId\":\"marker\""), std::string::npos) << c.label;
    if (c.log.empty()) {
      EXPECT_EQ(log.find("[ws]"), std::string::npos) << c.label << ": " << log;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.label << ": " << log;
    }
  }
}

TEST_F(WsServerTest, get_rules_answers_the_merged_rules_to_the_asking_client_only) {
  auto handle = start();
  auto asking = connect(*handle);
  auto other = connect(*handle);
  asking->send(R"({"type":"get_rules"})");
  auto texts = asking->wait_texts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with(R"({"rules":[)")) << texts[0];
  EXPECT_TRUE(texts[0].ends_with(R"(],"type":"rules"})")) << texts[0];
  auto reply = nlohmann::json::parse(texts[0]);
  EXPECT_EQ(reply["rules"].size(), session.core().get_merged_rules().size());
  other->send(R"({"id":"m","extensionVersion":"1"})");
  ASSERT_EQ(other->wait_texts(1).size(), 1u);
  EXPECT_EQ(other->texts().size(), 1u);  // only its own ack
}

TEST_F(WsServerTest, binary_and_ping_frames_are_ignored_and_the_connection_stays) {
  auto handle = start();
  auto client = connect(*handle);
  client->send_binary(std::string("\x00\x01{\"type\":\"get_rules\"}", 21));
  client->ping();
  client->send(R"({"id":"after","extensionVersion":"1"})");
  auto texts = client->wait_texts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("\"jobId\":\"after\""), std::string::npos);
  EXPECT_FALSE(client->closed());
}

TEST_F(WsServerTest, broadcasts_reach_every_client_in_their_exact_form) {
  auto handle = start();
  auto a = connect(*handle);
  auto b = connect(*handle);
  ASSERT_TRUE(eventually([&] { return handle->state()->client_count() == 2; }));
  handle->broadcast_rules({});
  handle->broadcast_json(mivo::ws::BrowserResponse::open("https://example.test/page"));
  handle->broadcast_json(mivo::ws::BrowserResponse::fail_retry("t1", "https://example.test/v", true));
  handle->broadcast_json(mivo::ws::BrowserResponse::fail_retry("t2", "https://example.test/w", false));
  const std::vector<std::string> expected = {
      R"({"rules":[],"type":"rules_update"})",
      R"({"type":"open","url":"https://example.test/page"})",
      R"({"type":"failRetry","url":"https://example.test/v","taskId":"t1","incognito":true})",
      R"({"type":"failRetry","url":"https://example.test/w","taskId":"t2"})",
  };
  EXPECT_EQ(a->wait_texts(4), expected);
  EXPECT_EQ(b->wait_texts(4), expected);
}

// Frames from other threads may go straight to the socket when the
// connection is idle, beside the I/O thread's own replies: every frame must
// still arrive whole, of every length form, and each sender's in its order.
TEST_F(WsServerTest, frames_from_many_threads_and_the_io_thread_arrive_whole_and_in_order) {
  auto handle = start();
  auto client = connect(*handle);
  ASSERT_TRUE(eventually([&] { return handle->state()->client_count() == 1; }));
  constexpr int kThreads = 4;
  constexpr int kFrames = 150;
  // Lengths under 126, under 65536 and over it take the header's three forms.
  auto url_of = [](int thread, int n) {
    const std::size_t pad = n % 50 == 7 ? 70000 : n % 5 == 1 ? 300 : 0;
    return fmt::format("https://example.test/{}/{}/{}", thread, n, std::string(pad, 'x'));
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int n = 0; n < kFrames; ++n) handle->broadcast_json(mivo::ws::BrowserResponse::open(url_of(t, n)));
    });
  constexpr int kAcks = 100;
  for (int n = 0; n < kAcks; ++n) client->send(fmt::format(R"({{"id":"hs-{}","extensionVersion":"1"}})", n));
  for (auto& sender : senders) sender.join();

  const auto texts = client->wait_texts(kThreads * kFrames + kAcks);
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kFrames + kAcks));
  std::vector<int> next_of(kThreads, 0);
  int next_ack = 0;
  for (const auto& text : texts) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(message.is_object()) << text.substr(0, 80);
    if (message.value("type", "") == "ack") {
      EXPECT_EQ(message.value("jobId", ""), fmt::format("hs-{}", next_ack++));
      continue;
    }
    const std::string url = message.value("url", "");
    int thread = -1;
    ASSERT_EQ(std::sscanf(url.c_str(), "https://example.test/%d/", &thread), 1) << url.substr(0, 80);
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    EXPECT_EQ(url, url_of(thread, next_of[thread]++));
  }
  EXPECT_EQ(next_ack, kAcks);
}

TEST_F(WsServerTest, a_client_that_closes_is_forgotten) {
  auto handle = start();
  auto client = connect(*handle);
  ASSERT_TRUE(eventually([&] { return handle->state()->client_count() == 1; }));
  client->close();
  EXPECT_TRUE(eventually([&] { return handle->state()->client_count() == 0; }));
  handle->state()->send_to_client(0, "{}");  // nobody there: nothing happens
}

// Peers that stop half-way through a handshake: each is cut off once the
// handshake time-out has passed, and the server goes on serving others.
TEST_F(WsServerTest, a_peer_that_stalls_a_handshake_is_cut_off) {
  mivo::ws::ServerOptions options;
  options.handshake_timeout = 300ms;
  auto handle = start({"v", "d", std::nullopt}, options);
  struct Case {
    const char* name;
    bool upgrade;      // completes the opening handshake
    bool close_frame;  // then sends a close frame and never closes its socket
  };
  for (const Case& c :
       {Case{"never sends its request", false, false}, Case{"closes without ending the connection", true, true}}) {
    asio::io_context io;
    boost::beast::websocket::stream<tcp::socket> peer(io);
    peer.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), handle->port()});
    if (c.upgrade) {
      peer.set_option(boost::beast::websocket::stream_base::decorator(
          [&](auto& req) { req.set(boost::beast::http::field::origin, origin); }));
      peer.handshake("127.0.0.1", "/");
      ASSERT_TRUE(eventually([&] { return handle->state()->client_count() == 1; })) << c.name;
    }
    if (c.close_frame) {
      // A masked close frame, code 1000, written by hand so that nothing on
      // this side answers the server's close or ends the socket.
      const unsigned char mask[4] = {1, 2, 3, 4};
      std::string frame = {'\x88', '\x82', 1, 2, 3, 4};
      frame.push_back(static_cast<char>(0x03 ^ mask[0]));
      frame.push_back(static_cast<char>(0xE8 ^ mask[1]));
      asio::write(peer.next_layer(), asio::buffer(frame));
    }
    // The server ends the connection: the raw socket reads to its end.
    const auto began = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    std::array<char, 256> sink;
    while (!ec) peer.next_layer().read_some(asio::buffer(sink), ec);
    EXPECT_EQ(ec, asio::error::eof) << c.name << ": " << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << c.name;
    EXPECT_TRUE(eventually([&] { return handle->state()->client_count() == 0; })) << c.name;
  }
  auto fresh = connect(*handle);
  fresh->send(R"({"id":"ok","extensionVersion":"1"})");
  EXPECT_TRUE(fresh->wait_message("ack"));
}

TEST_F(WsServerTest, shutdown_writes_what_is_queued_then_closes_every_socket_and_frees_the_port) {
  for (bool drop_handle : {false, true}) {
    auto handle = start();
    const std::uint16_t port = handle->port();
    auto a = connect(*handle);
    auto b = connect(*handle);
    ASSERT_TRUE(eventually([&] { return handle->state()->client_count() == 2; }));
    handle->state()->remember_album_folder("s", "Album");
    auto state = handle->state();
    handle->broadcast_json(mivo::ws::BrowserResponse::open("https://example.test/last"));
    if (drop_handle) {
      handle.reset();
    } else {
      handle->shutdown();
    }
    EXPECT_TRUE(a->wait_closed()) << drop_handle;
    EXPECT_TRUE(b->wait_closed()) << drop_handle;
    EXPECT_EQ(a->texts(), std::vector<std::string>{R"({"type":"open","url":"https://example.test/last"})"});
    EXPECT_EQ(state->client_count(), 0u);
    EXPECT_TRUE(eventually([&] { return port_is_free(port); })) << drop_handle;
  }
}

TEST_F(WsServerTest, a_message_over_the_size_limit_ends_that_connection) {
  mivo::ws::ServerOptions options;
  options.max_message_bytes = 4096;
  auto handle = start({"v", "d", std::nullopt}, options);
  auto client = connect(*handle);
  client->send(std::string(R"({"type":"ack","id":")") + std::string(8000, 'x') + "\"}");
  EXPECT_TRUE(client->wait_closed());
  EXPECT_TRUE(eventually([&] { return handle->state()->client_count() == 0; }));
  auto fresh = connect(*handle);
  fresh->send(R"({"id":"ok","extensionVersion":"1"})");
  EXPECT_TRUE(fresh->wait_message("ack"));
}

TEST_F(WsServerTest, a_client_that_does_not_read_is_dropped_and_others_go_on) {
  mivo::ws::ServerOptions options;
  options.max_queued_bytes = 256 * 1024;
  auto handle = start({"v", "d", std::nullopt}, options);
  // A raw TCP client that completes the handshake and then never reads.
  asio::io_context io;
  boost::beast::websocket::stream<tcp::socket> stalled(io);
  stalled.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), handle->port()});
  stalled.set_option(boost::beast::websocket::stream_base::decorator(
      [&](auto& req) { req.set(boost::beast::http::field::origin, origin); }));
  stalled.handshake("127.0.0.1", "/");
  auto reader = connect(*handle);
  ASSERT_TRUE(eventually([&] { return handle->state()->client_count() == 2; }));
  const std::string big(64 * 1024, 'x');
  const std::string text = R"({"type":"open","url":")" + big + "\"}";
  testing::internal::CaptureStderr();
  // Only the stalled client (the first, id 0) is sent to, so a reader slowed
  // down by a loaded machine cannot be the one that falls behind.
  for (int i = 0; i < 400 && handle->state()->client_count() == 2; ++i) {
    handle->state()->send_to_client(0, text);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(eventually([&] { return handle->state()->client_count() == 1; }));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("does not read its messages"), std::string::npos) << log;
  reader->send(R"({"id":"still","extensionVersion":"1"})");
  EXPECT_TRUE(reader->wait_message("ack", std::string("still")));
}

// A client that sends its first frames in the same write as its opening
// request: the bytes read past the request are the WebSocket stream's first
// bytes, so each frame arrives whole and in order.
TEST_F(WsServerTest, frames_in_the_same_write_as_the_handshake_are_read_whole) {
  auto handle = start();
  const auto secret = mivo::bridge::ensure_secret(*mivo::bridge::application_secret_file());
  ASSERT_TRUE(secret);
  mivo_test::RawPeer peer(handle->port());
  ASSERT_TRUE(peer.connected());
  peer.send(mivo_test::upgrade_request(origin) +
            mivo_test::masked_text_frame(R"({"type":"challenge","nonce":"first"})") +
            mivo_test::masked_text_frame(R"({"type":"challenge","nonce":"second"})"));
  EXPECT_TRUE(peer.read_head().starts_with("HTTP/1.1 101 "));
  auto challenge = peer.read_text();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(nlohmann::json::parse(*challenge, nullptr, false).value("type", ""), "challenge") << *challenge;
  for (const char* nonce : {"first", "second"}) {
    auto text = peer.read_text();
    ASSERT_TRUE(text) << nonce;
    EXPECT_EQ(nlohmann::json::parse(*text, nullptr, false).value("hmac", ""),
              mivo::bridge::challenge_answer(*secret, mivo::bridge::Role::kServer, handle->port(), nonce))
        << *text;
  }
}

// An upgrade request the WebSocket layer refuses is answered with that
// layer's HTTP error, not with a bare close.
TEST_F(WsServerTest, a_malformed_upgrade_gets_the_websocket_layers_http_error) {
  auto handle = start();
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
  };
  const std::string o = "Origin: " + origin + "\r\n";
  const std::vector<Case> cases = {
      {"no upgrade at all", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + o + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"no key",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\n" +
           o + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"another protocol version",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n" +
           o + "\r\n",
       "HTTP/1.1 426 Upgrade Required"},
      {"a method other than GET",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n" +
           o + "\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    mivo_test::RawPeer peer(handle->port());
    ASSERT_TRUE(peer.connected()) << c.what;
    peer.send(c.request);
    const std::string answer = peer.read_to_end();
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.what << ": " << answer;
    if (std::string_view(c.what) == "another protocol version") {
      EXPECT_NE(answer.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(handle->state()->client_count(), 0u);
}

// Text from the extension never reaches the log as it is: line breaks and
// terminal escapes in it are written escaped.
TEST_F(WsServerTest, outside_text_in_a_log_line_is_escaped) {
  auto handle = start();
  auto client = connect(*handle);
  testing::internal::CaptureStderr();
  client->send("{\"type\":\"x\\n[ws] forged line\\u001b[2J\\u009b\"}");
  client->send(R"({"id":"marker","extensionVersion":"m"})");
  ASSERT_TRUE(client->wait_message("ack"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ws] unknown message type 'x\\n[ws] forged line\\x1b[2J\\xc2\\x9b' from client 0\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\n[ws] forged line"), std::string::npos);
}

// Out of file descriptors, the accept loop waits a little between tries and
// logs the error at most once a second, then serves again once descriptors
// are free.
TEST_F(WsServerTest, running_out_of_descriptors_neither_spins_nor_floods_the_log) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto handle = start();
        mivo_test::exhaust_descriptors_and_report(
            handle->port(), sandbox.path(), "[ws] accept error: ", mivo_test::upgrade_request("http://elsewhere.test"),
            "HTTP/1.1 403 Forbidden");
      },
      testing::ExitedWithCode(0), "served=1");
}

// HMAC-SHA-256 of "{role}:{port}:{nonce}" under the secret, worked out here
// on its own.
std::string hmac_of(const mivo::bridge::Secret& secret, const std::string& message) {
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

mivo::bridge::Secret test_secret(unsigned char seed) {
  mivo::bridge::Secret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 7 + seed);
  return secret;
}

// A client's challenge is answered with the HMAC-SHA-256, under the
// application's secret as it is on disk when the challenge comes, of the
// server's role, its port and the nonce, also before the client has proved
// itself. Without a secret, or without a usable nonce, nothing is answered.
TEST_F(WsServerTest, a_challenge_is_answered_with_the_hmac_of_role_port_and_nonce_under_the_secret) {
  mivo::ws::ServerOptions options;
  options.secret_file = sandbox.path() / "bridge-secret.txt";
  auto handle = start({"v", "d", std::nullopt}, options);
  const std::uint16_t port = handle->port();
  auto unproved = [&] {
    auto client = WsClient::connect(port, origin, nullptr, WsClient::Proof::kNone);
    EXPECT_TRUE(client);
    EXPECT_EQ(client->wait_texts(1).size(), 1u);  // the server's own challenge
    return client;
  };

  {
    // Without a secret: unanswered. The frame after it, not an answer to
    // the server's challenge, closes the connection: by then the challenge
    // was handled.
    auto client = unproved();
    testing::internal::CaptureStderr();
    client->send(R"({"type":"challenge","nonce":"n1"})");
    client->send(R"({"type":"get_rules"})");
    EXPECT_TRUE(client->wait_closed());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client->texts().size(), 1u);
    EXPECT_NE(log.find("[ws] challenge from client 0 left unanswered"), std::string::npos) << log;
  }

  const mivo::bridge::Secret secret = test_secret(1);
  ASSERT_TRUE(mivo::bridge::write_secret(options.secret_file, secret));
  auto client = unproved();
  const std::string nonce = "5f0c" + std::string(60, 'e');
  const std::string expected = hmac_of(secret, "server:" + std::to_string(port) + ":" + nonce);
  EXPECT_EQ(mivo::bridge::challenge_answer(secret, mivo::bridge::Role::kServer, port, nonce), expected);
  std::size_t seen = 1;
  // The texts sent back for `frame`, up to the answer of a good challenge behind it.
  auto answers = [&](const std::string& frame) {
    client->send(frame);
    client->send(R"({"type":"challenge","nonce":"marker"})");
    const std::string marker = R"({"type":"challengeResponse","hmac":")" +
                               hmac_of(secret, "server:" + std::to_string(port) + ":marker") + "\"}";
    auto texts = client->wait_texts(seen + 1);
    for (int i = 0; i < 100 && texts.back() != marker; ++i) texts = client->wait_texts(texts.size() + 1);
    EXPECT_EQ(texts.back(), marker);
    std::vector<std::string> got(texts.begin() + static_cast<std::ptrdiff_t>(seen), texts.end() - 1);
    seen = texts.size();
    return got;
  };
  EXPECT_EQ(answers(R"({"type":"challenge","nonce":")" + nonce + "\"}"),
            std::vector<std::string>{R"({"type":"challengeResponse","hmac":")" + expected + "\"}"});
  for (const std::string& frame :
       {std::string(R"({"type":"challenge"})"), std::string(R"({"type":"challenge","nonce":""})"),
        R"({"type":"challenge","nonce":")" + std::string(257, 'n') + "\"}"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(answers(frame), std::vector<std::string>{}) << frame;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ws] challenge without a usable nonce from client 1"),
              std::string::npos);
  }
  EXPECT_FALSE(client->closed());
}

// The server's first frame is a challenge with a fresh nonce. A client with
// the extension's Origin that does not answer it with the extension's HMAC
// of the server's port and that nonce gets nothing else (no ack, no rules,
// no request handled) and is closed; with the right answer it is the
// extension.
TEST_F(WsServerTest, only_a_client_that_answers_the_challenge_with_the_secret_is_served) {
  const mivo::bridge::Secret secret = test_secret(3);
  mivo::ws::ServerOptions options = with_secret(secret);
  auto handle = start({"v", "d", std::nullopt}, options);
  const std::string port = std::to_string(handle->port());
  struct Case {
    std::string label;
    // The answer's HMAC from the server's nonce; none: the client speaks
    // without answering.
    std::function<std::optional<std::string>(const std::string& nonce)> answer;
    bool served;
    std::string log;
  };
  const mivo::bridge::Secret other = test_secret(9);
  const std::vector<Case> cases = {
      {"right answer", [&](const std::string& n) { return hmac_of(secret, "extension:" + port + ":" + n); }, true, ""},
      {"right answer in capitals",
       [&](const std::string& n) {
         std::string h = hmac_of(secret, "extension:" + port + ":" + n);
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       },
       false, "answered the challenge wrongly"},
      {"no answer", [](const std::string&) { return std::nullopt; }, false, "spoke before answering the challenge"},
      {"another secret", [&](const std::string& n) { return hmac_of(other, "extension:" + port + ":" + n); }, false,
       "answered the challenge wrongly"},
      {"the server's role", [&](const std::string& n) { return hmac_of(secret, "server:" + port + ":" + n); }, false,
       "answered the challenge wrongly"},
      {"another port", [&](const std::string& n) { return hmac_of(secret, "extension:1:" + n); }, false,
       "answered the challenge wrongly"},
      {"another nonce", [&](const std::string&) { return hmac_of(secret, "extension:" + port + ":x"); }, false,
       "answered the challenge wrongly"},
      {"empty", [](const std::string&) { return std::string(); }, false, "answered the challenge wrongly"},
  };
  for (const Case& c : cases) {
    auto client = WsClient::connect(handle->port(), origin, nullptr, WsClient::Proof::kNone);
    ASSERT_TRUE(client) << c.label;
    auto first = client->wait_texts(1);
    ASSERT_EQ(first.size(), 1u) << c.label;
    auto challenge = nlohmann::json::parse(first[0]);
    ASSERT_EQ(challenge.value("type", ""), "challenge") << first[0];
    const std::string nonce = challenge.value("nonce", "");
    EXPECT_EQ(nonce.size(), 64u) << first[0];
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;

    testing::internal::CaptureStderr();
    if (auto hmac = c.answer(nonce))
      client->send(nlohmann::json{{"type", "challengeResponse"}, {"hmac", *hmac}}.dump());
    client->send(R"({"id":"h","extensionVersion":"1"})");
    client->send(R"({"type":"get_rules"})");
    // A request would start a download: only those that must be refused send one.
    if (!c.served)
      client->send(R"({"type":"request","id":"r","data":{"request":{"url":"http://127.0.0.1:9/v.m3u8"}}})");
    if (c.served) {
      EXPECT_TRUE(client->wait_message("rules")) << c.label;
      auto texts = client->texts();
      ASSERT_EQ(texts.size(), 3u) << c.label;
      EXPECT_EQ(nlohmann::json::parse(texts[1]).value("jobId", ""), "h") << c.label;
      EXPECT_TRUE(texts[2].starts_with(R"({"rules":[)")) << c.label;
      EXPECT_FALSE(client->closed()) << c.label;
      client->close();
      EXPECT_TRUE(client->wait_closed()) << c.label;
    } else {
      EXPECT_TRUE(client->wait_closed()) << c.label;
      EXPECT_EQ(client->texts(), first) << c.label;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.label << ": " << log;
    }
    EXPECT_TRUE(eventually([&] { return handle->state()->client_count() == 0; })) << c.label;
  }
  // Each connection was challenged with a nonce of its own.
  auto a = WsClient::connect(handle->port(), origin, nullptr, WsClient::Proof::kNone);
  auto b = WsClient::connect(handle->port(), origin, nullptr, WsClient::Proof::kNone);
  EXPECT_NE(a->wait_texts(1), b->wait_texts(1));
}

// Broadcasts go to proved extensions only: a client that has not answered
// yet is skipped (its queue never holds them), and one that never answers
// is cut off after the handshake time-out.
TEST_F(WsServerTest, broadcasts_skip_a_client_that_has_not_answered) {
  const mivo::bridge::Secret secret = test_secret(5);
  mivo::ws::ServerOptions options = with_secret(secret);
  auto handle = start({"v", "d", std::nullopt}, options);
  auto proved = WsClient::connect_with(handle->port(), origin, nullptr, secret);
  ASSERT_TRUE(proved);
  mivo_test::RawPeer waiting(handle->port());
  waiting.send(mivo_test::upgrade_request(origin));
  ASSERT_TRUE(waiting.read_head().starts_with("HTTP/1.1 101 "));
  auto challenge = waiting.read_text();
  ASSERT_TRUE(challenge);
  const std::string nonce = nlohmann::json::parse(*challenge).value("nonce", "");
  ASSERT_TRUE(eventually([&] { return handle->state()->client_count() == 2; }));

  handle->broadcast_rules({});
  handle->broadcast_json(mivo::ws::BrowserResponse::open("https://example.test/page?sig=1"));
  handle->broadcast_json(mivo::ws::BrowserResponse::fail_retry("t1", "https://example.test/v", false));
  EXPECT_EQ(proved->wait_texts(3).size(), 3u);

  // Late, the waiting client answers: the next text it gets is the ack of
  // its handshake, so none of the broadcasts was queued for it.
  waiting.send(mivo_test::masked_text_frame(nlohmann::json{
      {"type", "challengeResponse"},
      {"hmac", hmac_of(secret, "extension:" + std::to_string(handle->port()) + ":" +
                                   nonce)}}.dump()));
  waiting.send(mivo_test::masked_text_frame(R"({"id":"late","extensionVersion":"1"})"));
  auto next = waiting.read_text();
  ASSERT_TRUE(next);
  EXPECT_EQ(nlohmann::json::parse(*next).value("jobId", ""), "late") << *next;
  handle->broadcast_rules({});
  EXPECT_EQ(waiting.read_text(), std::optional<std::string>(R"({"rules":[],"type":"rules_update"})"));

  // One that never answers is cut off.
  handle.reset();
  options.handshake_timeout = 300ms;
  handle = start({"v", "d", std::nullopt}, options);
  auto silent = WsClient::connect(handle->port(), origin, nullptr, WsClient::Proof::kNone);
  ASSERT_TRUE(silent);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(silent->wait_closed());
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("[ws] client 0 closed: it did not answer the challenge in time"),
      std::string::npos);
  EXPECT_EQ(silent->texts().size(), 1u);
}

// Stopping ends every connection, whatever it is doing, before shutdown()
// returns: a peer half-way through its opening request, one that has not
// answered the challenge, and an extension that has stopped reading with
// more queued for it than its socket takes. Once the handle is dropped,
// nothing of the server is left: no connection, no handler, no thread
// holds its registry.
TEST_F(WsServerTest, shutdown_ends_every_connection_whatever_its_stage_and_leaves_nothing_of_the_server) {
  const mivo::bridge::Secret secret = test_secret(7);
  auto handle = start({"v", "d", std::nullopt}, with_secret(secret));
  const std::uint16_t port = handle->port();

  mivo_test::RawPeer half_request(port);
  half_request.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");

  mivo_test::RawPeer in_challenge(port);
  in_challenge.send(mivo_test::upgrade_request(origin));
  ASSERT_TRUE(in_challenge.read_head().starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(in_challenge.read_text());

  mivo_test::RawPeer not_reading(port);
  not_reading.send(mivo_test::upgrade_request(origin));
  ASSERT_TRUE(not_reading.read_head().starts_with("HTTP/1.1 101 "));
  auto challenge = not_reading.read_text();
  ASSERT_TRUE(challenge);
  const std::string nonce = nlohmann::json::parse(*challenge).value("nonce", "");
  const std::string hmac = hmac_of(secret, "extension:" + std::to_string(port) + ":" + nonce);
  not_reading.send(mivo_test::masked_text_frame(nlohmann::json{{"type", "challengeResponse"}, {"hmac", hmac}}.dump()));
  ASSERT_TRUE(eventually([&] { return handle->state()->is_proved(1); }));
  // 16 MiB: more than loopback's socket buffers on both sides hold, well
  // under the queue's limit, so the writer is left waiting for room.
  const std::string text = R"({"type":"open","url":")" + std::string(256 * 1024, 'x') + "\"}";
  for (int i = 0; i < 64; ++i) handle->state()->send_to_client(1, text);
  ASSERT_EQ(handle->state()->client_count(), 2u);
  const std::weak_ptr<mivo::ws::WsState> state = handle->state();

  handle->shutdown();
  EXPECT_EQ(handle->state()->client_count(), 0u);
  EXPECT_TRUE(port_is_free(port));
  handle.reset();
  EXPECT_TRUE(state.expired());
  EXPECT_TRUE(half_request.ends());
  EXPECT_TRUE(in_challenge.ends());
  EXPECT_TRUE(not_reading.ends());
}

}  // namespace
