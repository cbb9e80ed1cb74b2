/*
 * Starts a program with posix_spawn, gathers the output the caller asked for and returns it with
 * the exit code. run_tool opens a pipe per captured stream, wires the child's descriptors through
 * file actions, closes its own write ends, drains the read ends and only then reaps the child.
 * Waiting before draining could hang on a child blocked by a full pipe, and a write end left open
 * here would keep the reads from ending.
 */
#include "merge_child_process.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mivo/text.hpp"

extern char** environ;

namespace mivo::m3u8 {
namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor held so far before taking the new one; called without an argument it
  // leaves -1, so the destructor has nothing more to close.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

bool make_pipe(Pipe& pipe, int& err) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 puts on 1
  // and 2 lack the flag and survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return true;
}

// Reads both pipes to their end at once, so a tool that fills one of them
// never waits for us while we wait on the other.
void drain(int out_fd, std::string* out, int err_fd, std::string* err) {
  pollfd fds[2];
  std::string* sinks[2];
  int n = 0;
  if (out_fd >= 0) {
    fds[n] = {out_fd, POLLIN, 0};
    sinks[n++] = out;
  }
  if (err_fd >= 0) {
    fds[n] = {err_fd, POLLIN, 0};
    sinks[n++] = err;
  }
  char buffer[16384];
  // Counts the streams not yet ended. A finished slot gets fd -1, which poll skips, so the indexes
  // into sinks stay valid.
  int open = n;
  while (open > 0) {
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      // A hangup sets revents too: the read then returns what is left, and 0 once the pipe is
      // empty.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::optional<ToolOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   ToolStreams streams, std::string* spawn_error) {
  auto failed = [&](int err) -> std::optional<ToolOutput> {
    if (spawn_error != nullptr) *spawn_error = os_error_text(err);
    return std::nullopt;
  };

  Pipe out_pipe;
  Pipe err_pipe;
  int err = 0;
  if (streams.capture_out && !make_pipe(out_pipe, err)) return failed(err);
  if (streams.capture_err && !make_pipe(err_pipe, err)) return failed(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams.capture_out) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (streams.capture_err) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  const std::string path = program.string();
  // Holds pointers into path and args, so both must outlive the spawn; the closing null ends the
  // list.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) return failed(spawned);

  // The child has its copies; ours must close so the reads see the end.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  ToolOutput result;
  drain(out_pipe.read_end.get(), &result.out, err_pipe.read_end.get(), &result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed(errno);
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace mivo::m3u8
