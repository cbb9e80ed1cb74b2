/*
 * Lets one process per folder and identifier act as primary and turns later launches into a short
 * message to it. claim() decides by a file lock: the holder binds a socket and watches it from the
 * GLib main context, while a process that finds the lock taken sends the message and returns as
 * handed_over. An accepted connection becomes a Client, which ends in finish() once its message is
 * complete, its stream ends or its time runs out. release() also runs from the destructor, so a
 * claim that fails halfway gives back what it had opened.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace mivo_shell {
namespace {

constexpr char kReopen[] = "reopen\n";
// Seven bytes: the closing NUL is left out and is not sent.
constexpr std::size_t kReopenSize = sizeof kReopen - 1;
// How long a connection may take to send its message.
constexpr unsigned kClientDeadlineMs = 2000;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

mivo::Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the closing NUL too: with its 108 bytes on Linux, a path of 107 characters
  // fits and one of 108 is refused.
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
  // Fifty tries with 100 ms after each give the primary about five seconds to start listening.
  // Only connecting is retried; a failed write ends the attempt at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return mivo::fail("socket: " + os_error(errno));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      ssize_t n = write(fd, kReopen, sizeof kReopen - 1);
      // Saved first, because close() may overwrite errno.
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
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link under this name fails the directory test.
  // The mode test refuses any right for group or others: 0750 & 0077 leaves 0050.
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

  // The kernel drops the lock when the process ends, however it ends, so the lock file itself can
  // stay on disk. O_CLOEXEC keeps programs started from here from holding the lock on.
  self->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) return mivo::fail(fmt::format("open {}: {}", lock_path, os_error(errno)));
  if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return mivo::fail(fmt::format("lock {}: {}", lock_path, os_error(errno)));
    close(self->lock_fd_);
    // With both descriptors at -1, release() in this process leaves the primary's socket file
    // alone.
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
  // GLib keeps this raw pointer. It stays valid when the unique_ptr moves to the caller, and
  // release() removes the watch before the object goes.
  self->watch_ = g_unix_fd_add(self->listen_fd_, G_IO_IN,
                               reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_connection), self.get());
  return self;
}

// One accepted connection, owned by clients_ while its two GLib sources hold raw pointers to it. A
// source id of 0 means there is nothing to remove.
struct SingleInstance::Client {
  SingleInstance* owner = nullptr;
  int fd = -1;
  unsigned watch = 0;
  unsigned deadline = 0;
  std::string received;
};

int SingleInstance::on_connection(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return G_SOURCE_CONTINUE;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
    close(client);
    return G_SOURCE_CONTINUE;
  }
  // The message is read as it arrives, so a client that connects and stays
  // silent never holds up the window.
  auto entry = std::make_unique<Client>();
  entry->owner = self;
  entry->fd = client;
  entry->watch = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_client_readable), entry.get());
  entry->deadline = g_timeout_add(kClientDeadlineMs, &SingleInstance::on_client_deadline, entry.get());
  self->clients_.push_back(std::move(entry));
  return G_SOURCE_CONTINUE;
}

int SingleInstance::on_client_readable(int fd, unsigned, void* data) {
  auto* client = static_cast<Client*>(data);
  char buf[kReopenSize];
  for (;;) {
    // Asks only for what is missing: after "reo" that is 4 bytes. It cannot reach 0, since a full
    // message leaves the loop.
    const std::size_t wanted = kReopenSize - client->received.size();
    ssize_t n = recv(fd, buf, wanted, 0);
    if (n > 0) {
      client->received.append(buf, static_cast<std::size_t>(n));
      if (client->received.size() < kReopenSize) continue;
      // The running source ends through its return value, so its id is cleared to keep finish()
      // from removing it as well. finish() frees the client, which must not be touched afterwards.
      client->watch = 0;
      client->owner->finish(client, client->received == std::string_view(kReopen, kReopenSize));
      return G_SOURCE_REMOVE;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // End of stream or an error before the whole message.
    client->watch = 0;
    client->owner->finish(client, false);
    return G_SOURCE_REMOVE;
  }
}

int SingleInstance::on_client_deadline(void* data) {
  auto* client = static_cast<Client*>(data);
  client->deadline = 0;
  client->owner->finish(client, false);
  return G_SOURCE_REMOVE;
}

void SingleInstance::finish(Client* client, bool reopen) {
  if (client->watch != 0) g_source_remove(client->watch);
  if (client->deadline != 0) g_source_remove(client->deadline);
  close(client->fd);
  std::erase_if(clients_, [client](const std::unique_ptr<Client>& c) { return c.get() == client; });
  // Comes last, when the connection is closed and its entry erased, so the callback finds no
  // half-finished client.
  if (reopen && on_reopen_) on_reopen_();
}

void SingleInstance::release() {
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
  for (const auto& client : clients_) {
    if (client->watch != 0) g_source_remove(client->watch);
    if (client->deadline != 0) g_source_remove(client->deadline);
    close(client->fd);
  }
  clients_.clear();
  // The socket file goes while the lock is still held. Once the lock is free, a new primary may
  // bind the same path, and a later unlink would take away its socket.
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
