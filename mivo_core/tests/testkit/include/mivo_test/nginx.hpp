// nginx serving a folder on 127.0.0.1 for the length of a test: plain file
// serving with Range, If-Range and HEAD as a real web server does them. It
// runs as a child process with its own configuration and temporary folder
// on a free port. For faults, delays or a request log use HttpServer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mivo_test/process.hpp"

namespace mivo_test {

// True when an nginx binary is on PATH (or in /usr/sbin).
bool nginx_available();

class Nginx {
 public:
  // Serves `root` at "/". Throws std::runtime_error when nginx cannot start.
  explicit Nginx(std::filesystem::path root);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path) const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  ChildProcess process_;
};

}  // namespace mivo_test
