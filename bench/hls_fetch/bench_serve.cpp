// mivo-bench-serve DIR [--delay-ms N]
//
// Serves DIR on 127.0.0.1 at a free port, waiting N milliseconds before
// every answer, until it gets SIGTERM or SIGINT.
// Prints "port {n}" on its first line.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>

#include "mivo_test/http_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fputs("usage: mivo-bench-serve DIR [--delay-ms N]\n", stderr);
    return 2;
  }
  // Blocked before the server starts its threads, so the signal reaches sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  mivo_test::HttpServer server;
  server.serve_dir("/", argv[1]);
  if (argc == 4) server.set_delay(std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10)));
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
