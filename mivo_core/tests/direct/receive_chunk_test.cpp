// How much a transfer takes from its connection at a time, read off the
// client's own socket: the bytes its kernel received less those still
// queued are what curl has read, and what curl has read but not yet handed
// to the body callback waits in its buffer, outside any limit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "mivo/http_transfer.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo_test/http_server.hpp"

namespace {

using namespace std::chrono_literals;

// The descriptor of this process's TCP connection to `port`, or -1.
int client_socket_to(std::uint16_t port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Bytes curl has read from `fd` so far.
std::uint64_t read_from(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  int queued = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ::ioctl(fd, SIOCINQ, &queued) != 0) return 0;
  return info.tcpi_bytes_received - static_cast<std::uint64_t>(queued);
}

// The most body bytes curl held read but undelivered at any chunk. The
// first chunk waits 100 ms, so the kernel's queue fills and a read then
// gets as much as the transfer asks for.
std::uint64_t largest_backlog(mivo_test::HttpServer& server, mivo::SharedSpeedLimit speed_limit) {
  auto transfer = mivo::HttpTransfer::create();
  EXPECT_TRUE(transfer) << transfer.error();
  int fd = -1;
  std::uint64_t delivered = 0;
  std::uint64_t largest = 0;
  auto done = transfer->perform(
      mivo::TransferRequest{.url = server.url("/f"), .speed_limit = std::move(speed_limit)},
      [&](const mivo::ResponseHead&) { return true; },
      [&](std::string_view chunk) {
        if (fd < 0) fd = client_socket_to(server.port());
        delivered += chunk.size();
        const std::uint64_t taken = read_from(fd);
        if (taken > delivered) largest = std::max(largest, taken - delivered);
        if (delivered == chunk.size()) std::this_thread::sleep_for(100ms);
        return true;
      });
  EXPECT_TRUE(done);
  return largest;
}

}  // namespace

// Under a speed limit a transfer reads one limiter slice at a time, so what
// leaves the kernel keeps to the limit too, not only what is passed on
// after it; without one it reads in large blocks.
TEST(ReceiveChunk, a_limited_transfer_reads_its_connection_one_slice_at_a_time) {
  mivo_test::HttpServer server;
  server.on("/f", mivo_test::HttpReply{.body = std::string(4'000'000, 'b')});
  // Far above what this test moves: the bucket lets it all through.
  const mivo::SharedSpeedLimit limit = mivo::make_speed_limit(1'000'000'000);
  // The response head (a few hundred bytes) counts as read too.
  constexpr std::uint64_t kHead = 1024;
  EXPECT_LE(largest_backlog(server, limit), kHead);
  EXPECT_GT(largest_backlog(server, nullptr), 64u * 1024) << "an unlimited transfer reads large blocks";
  // A limit that is lifted reads large blocks again.
  limit->set(0);
  EXPECT_GT(largest_backlog(server, limit), 64u * 1024) << "a lifted limit still reads slices";
}
