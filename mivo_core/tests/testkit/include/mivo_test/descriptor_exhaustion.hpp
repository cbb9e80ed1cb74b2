// Runs a server out of file descriptors while a connection waits in its
// listen queue, the way a flood of local connections does, and tells how
// its accept loop behaved: the CPU time the process spent, how many log
// lines of one kind it wrote, and whether the waiting connection is served
// once descriptors are free again.
//
// It lowers the process's descriptor limit and fills it, so it belongs in a
// process of its own: call it inside a death test (EXPECT_EXIT) with the
// "threadsafe" style. It never returns: it prints its findings and ends the
// process with 0 when they are good, 1 otherwise.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace mivo_test {

struct ExhaustionLimits {
  std::chrono::milliseconds window{2000};  // how long descriptors stay used up
  double max_cpu_seconds = 0.25;           // a spinning loop uses about the whole window
  std::size_t max_lines = 3;               // at most one line a second, counting both ends
};

inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `scratch` is the test's own folder: it takes the process's standard error
// and goes before the process ends, which skips every destructor. `line` is
// the text of the accept-error line to count; `request` is sent on the
// waiting connection afterwards and its answer must begin with
// `answer_prefix`.
[[noreturn]] inline void exhaust_descriptors_and_report(std::uint16_t port, const std::filesystem::path& scratch,
                                                        const std::string& line, const std::string& request,
                                                        const std::string& answer_prefix,
                                                        ExhaustionLimits limits = {}) {
  const std::filesystem::path log_file = scratch / "stderr.log";
  const int saved_stderr = ::dup(2);
  const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(log, 2);
  ::close(log);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit just above the descriptors in use, then every free one taken.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(highest + 16);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;

  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(limits.window);
  const double cpu = process_cpu_seconds() - cpu_before;

  for (int fd : fillers) ::close(fd);
  // The waiting connection is taken once the loop tries again.
  std::string answer;
  if (connected &&
      ::send(client, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answer.size() < answer_prefix.size() && std::chrono::steady_clock::now() < until) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::size_t lines = 0;
  {
    std::ifstream in(log_file);
    for (std::string text; std::getline(in, text);) {
      if (text.find(line) != std::string::npos) ++lines;
    }
  }
  const bool served = answer.starts_with(answer_prefix);
  const bool good = connected && fillers.size() > 0 && cpu <= limits.max_cpu_seconds && lines >= 1 &&
                    lines <= limits.max_lines && served;
  ::dup2(saved_stderr, 2);
  std::fprintf(stderr, "fillers=%zu cpu=%.3fs lines=%zu served=%d answer=%s\n", fillers.size(), cpu, lines,
               served ? 1 : 0, answer.substr(0, answer.find('\r')).c_str());
  std::fflush(stderr);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::_Exit(good ? 0 : 1);
}

}  // namespace mivo_test
