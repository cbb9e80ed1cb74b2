// The gathering TCP layer under the bridge's WebSocket streams, on a real
// loopback connection: what it holds, when it sends, how it holds a writer
// back, how it fails, and when other threads may send through it.
#include "gathering_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

namespace {
namespace asio = boost::asio;
using mivo::ws::GatheringSocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

class GatheringSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    peer_.connect(acceptor.local_endpoint());
    server_.emplace(acceptor.accept());
    peer_.non_blocking(true);
  }

  // What the peer can read now, without waiting.
  std::string peer_reads() {
    std::string got;
    char chunk[65536];
    for (;;) {
      error_code ec;
      std::size_t n = peer_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      got.append(chunk, n);
    }
    return got;
  }

  // One read of the peer's: the bytes a single send delivered.
  std::string peer_reads_once() {
    peer_.non_blocking(false);
    char chunk[65536];
    std::size_t n = peer_.read_some(asio::buffer(chunk));
    peer_.non_blocking(true);
    return std::string(chunk, n);
  }

  void write(const std::string& text, int& completed, error_code* failure = nullptr) {
    asio::async_write(*server_, asio::buffer(text), [&completed, failure](error_code ec, std::size_t) {
      if (ec && failure) *failure = ec;
      ++completed;
    });
  }

  asio::io_context io_;
  tcp::socket peer_{io_};
  std::optional<GatheringSocket> server_;
};

TEST_F(GatheringSocketTest, corked_writes_complete_at_once_and_leave_together_at_the_uncork) {
  const std::string a = "first ", b = "second ", c = "third";
  int completed = 0;
  server_->cork();
  write(a, completed);
  write(b, completed);
  write(c, completed);
  io_.run_for(50ms);
  EXPECT_EQ(completed, 3);
  EXPECT_EQ(peer_reads(), "") << "nothing leaves while corked";

  server_->uncork();
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(peer_reads_once(), "first second third");

  // Uncorked, writes of one round still leave in order.
  const std::string d = "fourth ", e = "fifth";
  write(d, completed);
  write(e, completed);
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(completed, 5);
  EXPECT_EQ(peer_reads(), "fourth fifth");
}

TEST_F(GatheringSocketTest, a_peer_that_does_not_read_holds_the_writer_back_until_it_reads) {
  // A writer that always writes its next chunk as soon as the last one
  // completes: it must stall once the kernel's buffers and the gather
  // limit are full, and go on, in order, once the peer reads.
  std::string chunk(16 * 1024, '\0');
  std::size_t written = 0;
  std::function<void()> next = [&] {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (written + i) % 26);
    auto text = std::make_shared<std::string>(chunk);
    asio::async_write(*server_, asio::buffer(*text), [&, text](error_code ec, std::size_t n) {
      ASSERT_FALSE(ec);
      written += n;
      if (written < 64 * 1024 * 1024) next();
    });
  };
  next();
  // Runs until the writer makes no progress for 100 ms (or reaches its end).
  std::size_t before = 0;
  do {
    before = written;
    io_.restart();
    io_.run_for(100ms);
  } while (written != before);
  const std::size_t stalled_at = written;
  EXPECT_LT(stalled_at, 64u * 1024 * 1024) << "the writer never waited for the peer";

  // The peer reads everything; every byte comes in the order it was written.
  std::size_t read = 0;
  bool in_order = true;
  for (int round = 0; round < 2000 && read < stalled_at + 1024 * 1024; ++round) {
    io_.restart();
    io_.run_for(2ms);
    for (char ch : peer_reads()) {
      in_order = in_order && ch == static_cast<char>('a' + read % 26);
      ++read;
    }
  }
  EXPECT_GT(written, stalled_at) << "the writer went on once the peer read";
  EXPECT_TRUE(in_order);
}

TEST_F(GatheringSocketTest, a_failed_send_fails_the_writes_and_the_flush_that_follow) {
  // The peer resets the connection.
  peer_.set_option(asio::socket_base::linger(true, 0));
  peer_.close();
  std::string text(4096, 'x');
  error_code failure;
  int completed = 0;
  for (int i = 0; i < 200 && !failure; ++i) {
    write(text, completed, &failure);
    io_.restart();
    io_.run_for(5ms);
  }
  ASSERT_TRUE(failure) << "no write noticed the reset";

  error_code later;
  write(text, completed, &later);
  std::optional<error_code> flushed;
  server_->async_flush([&](error_code ec) { flushed = ec; });
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(later, failure);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(*flushed, failure);
}

TEST_F(GatheringSocketTest, a_flush_completes_once_everything_written_has_been_sent) {
  int completed = 0;
  std::optional<error_code> flushed;
  server_->cork();
  const std::string text = "held until the flush";
  write(text, completed);
  server_->async_flush([&](error_code ec) { flushed = ec; });
  io_.run_for(50ms);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_FALSE(*flushed);
  EXPECT_EQ(peer_reads(), text);
}

TEST_F(GatheringSocketTest, a_sharer_sends_only_while_the_socket_is_shared_and_idle) {
  auto sharer = server_->sharer();
  auto share = [&](const std::string& text) { return sharer.send_if_idle({asio::buffer(text)}); };
  EXPECT_FALSE(share("never shared")) << "sharing waits for the owner's word";

  server_->share_when_idle();
  EXPECT_TRUE(share("one "));
  EXPECT_TRUE(share("two "));
  EXPECT_EQ(peer_reads_once(), "one two ");

  // The owner's write ends the sharing before its bytes are held, so nothing
  // overtakes them; asked again while they are on their way, sharing starts
  // once they are sent.
  int completed = 0;
  write("owner ", completed);
  EXPECT_FALSE(share("too early"));
  server_->share_when_idle();
  EXPECT_FALSE(share("still too early"));
  io_.run_for(50ms);
  EXPECT_EQ(completed, 1);
  EXPECT_TRUE(share("after"));
  EXPECT_EQ(peer_reads(), "owner after");

  server_->cork();
  EXPECT_FALSE(share("while corked"));
  server_->uncork();
  server_->share_when_idle();
  EXPECT_TRUE(share("again"));
  EXPECT_EQ(peer_reads_once(), "again");

  server_->stop_sharing();
  server_->share_when_idle();
  EXPECT_FALSE(share("after the end")) << "stopped sharing is for good";
  EXPECT_EQ(peer_reads(), "");
}

TEST_F(GatheringSocketTest, what_the_kernel_leaves_of_a_shared_send_goes_out_before_later_writes) {
  server_->socket().set_option(asio::socket_base::send_buffer_size(16 * 1024));
  peer_.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  std::string big(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server_->share_when_idle();
  ASSERT_TRUE(
      server_->sharer().send_if_idle({asio::buffer(big.data(), 10), asio::buffer(big.data() + 10, big.size() - 10)}));
  EXPECT_FALSE(server_->sharer().send_if_idle({asio::buffer("x", 1)})) << "the rest is still to go";
  int completed = 0;
  write("|after", completed);

  std::string got;
  for (int round = 0; round < 5000 && got.size() < big.size() + 6; ++round) {
    io_.restart();
    io_.run_for(1ms);
    got += peer_reads();
  }
  ASSERT_EQ(got.size(), big.size() + 6);
  EXPECT_TRUE(got.compare(0, big.size(), big) == 0) << "the shared bytes came out whole and first";
  EXPECT_EQ(got.substr(big.size()), "|after");
}

TEST_F(GatheringSocketTest, a_closed_socket_refuses_its_sharers) {
  auto sharer = server_->sharer();
  server_->share_when_idle();
  server_->close();
  EXPECT_FALSE(sharer.send_if_idle({asio::buffer("late", 4)}));
  server_.reset();  // the socket is gone; the sharer keeps nothing of it alive
  EXPECT_FALSE(sharer.send_if_idle({asio::buffer("later", 5)}));
}

}  // namespace
