// One running process per application and user. The first process holds a
// lock file and listens on a Unix socket beside it; a later one finds the
// lock taken, tells the first to reopen through the socket, and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mivo/result.hpp"

namespace mivo_shell {

class SingleInstance {
 public:
  enum class Role { primary, handed_over };

  // Claims the instance named `identifier` in `folder`. The primary calls
  // `on_reopen` in the default GLib main context whenever another launch
  // asks it to reopen; connections from other users are refused. Messages
  // are read without blocking the main context, and a connection that has
  // not sent its message within two seconds is closed.
  static mivo::Result<std::unique_ptr<SingleInstance>> claim(const std::string& folder, const std::string& identifier,
                                                             std::function<void()> on_reopen);

  // The folder the instance lives in: $XDG_RUNTIME_DIR when it is set, else
  // a private folder under the temporary directory. Error when that folder
  // cannot be made private to the user.
  static mivo::Result<std::string> default_folder(const std::string& identifier);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // Stops listening and gives up the lock, so a new process can take over.
  void release();

 private:
  struct Client;

  SingleInstance() = default;
  static int on_connection(int fd, unsigned condition, void* self);
  static int on_client_readable(int fd, unsigned condition, void* client);
  static int on_client_deadline(void* client);
  // Closes the client's connection; reopens when its message was the right one.
  void finish(Client* client, bool reopen);

  Role role_ = Role::primary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::string socket_path_;
  std::function<void()> on_reopen_;
  std::vector<std::unique_ptr<Client>> clients_;  // connections whose message is still coming
};

}  // namespace mivo_shell
