#include "single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace mivo_shell {
namespace {

constexpr char kReopen[] = "reopen\n";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

mivo::Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return mivo::fail(fmt::format("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Tells the primary to reopen. The primary may hold the lock a moment before
// it listens, so a refused connection is tried again for a short while.
mivo::Status send_reopen(const std::string& path) {
  auto addr = socket_address(path);
  if (!addr) return mivo::fail(addr.error());
  int last_error = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return mivo::fail("socket: " + os_error(errno));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      ssize_t n = write(fd, kReopen, sizeof kReopen - 1);
      int err = errno;
      close(fd);
      if (n == static_cast<ssize_t>(sizeof kReopen - 1)) return {};
      return mivo::fail("write: " + os_error(err));
    }
    last_error = errno;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return mivo::fail(fmt::format("connect {}: {}", path, os_error(last_error)));
}

}  // namespace

mivo::Result<std::string> SingleInstance::default_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime);
  // Without a runtime folder, a folder of our own that nobody else can
  // write to, so no other user can plant a socket for us to talk to.
  std::string folder = fmt::format("{}/{}-{}", g_get_tmp_dir(), identifier, getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return mivo::fail(fmt::format("create {}: {}", folder, os_error(errno)));
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0) return mivo::fail(fmt::format("stat {}: {}", folder, os_error(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return mivo::fail(fmt::format("{} is not a private folder of this user", folder));
  return folder;
}

mivo::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& folder,
                                                                    const std::string& identifier,
                                                                    std::function<void()> on_reopen) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->on_reopen_ = std::move(on_reopen);
  self->socket_path_ = folder + "/" + identifier + ".sock";
  std::string lock_path = folder + "/" + identifier + ".lock";

  self->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) return mivo::fail(fmt::format("open {}: {}", lock_path, os_error(errno)));
  if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return mivo::fail(fmt::format("lock {}: {}", lock_path, os_error(errno)));
    close(self->lock_fd_);
    self->lock_fd_ = -1;
    if (auto sent = send_reopen(self->socket_path_); !sent) return mivo::fail(sent.error());
    self->role_ = Role::handed_over;
    return self;
  }

  // We hold the lock, so a socket file left here belongs to a process that
  // has ended.
  unlink(self->socket_path_.c_str());
  auto addr = socket_address(self->socket_path_);
  if (!addr) return mivo::fail(addr.error());
  self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (self->listen_fd_ < 0) return mivo::fail("socket: " + os_error(errno));
  if (bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return mivo::fail(fmt::format("bind {}: {}", self->socket_path_, os_error(errno)));
  chmod(self->socket_path_.c_str(), 0600);
  if (listen(self->listen_fd_, 8) != 0) return mivo::fail("listen: " + os_error(errno));
  self->watch_ = g_unix_fd_add(self->listen_fd_, G_IO_IN,
                               reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_connection),
                               self.get());
  return self;
}

int SingleInstance::on_connection(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  ucred peer{};
  socklen_t len = sizeof peer;
  bool same_user = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
  char buf[sizeof kReopen] = {};
  // The sender writes its one short message right after connecting.
  timeval timeout{1, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ssize_t n = same_user ? recv(client, buf, sizeof kReopen - 1, MSG_WAITALL) : -1;
  close(client);
  if (n == static_cast<ssize_t>(sizeof kReopen - 1) && std::memcmp(buf, kReopen, n) == 0 && self->on_reopen_)
    self->on_reopen_();
  return G_SOURCE_CONTINUE;
}

void SingleInstance::release() {
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  listen_fd_ = -1;
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace mivo_shell
