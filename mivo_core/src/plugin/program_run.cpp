#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mivo/plugin_process.hpp"
#include "mivo/text.hpp"

extern char** environ;

namespace mivo {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The chunk sinks of one run, called on the running thread.
using ChunkSink = std::function<void(std::string_view)>;

// Starts the program, reads both pipes until they end and waits for it,
// watching the cancel flag all the while.
Result<ProcessEnd> run_program(const std::string& program, const std::vector<std::string>& args,
                               const ChunkSink& on_out, const ChunkSink& on_err, const ProcessOptions& options) {
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) return fail(os_error_text(errno));

  SpawnAttributes spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err->write.get(), STDERR_FILENO);
  // Its own process group, so a cancel reaches the programs it starts too;
  // default signal handling, whatever this process ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setsigmask(&spawn.attr, &no_mask);
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  out->write.reset();
  err->write.reset();

  bool cancelled = false;
  bool kill_pending = false;
  Clock::time_point kill_at{};
  auto watch_cancel = [&] {
    if (!cancelled && options.cancel != nullptr && options.cancel->load(std::memory_order_acquire)) {
      cancelled = true;
      ::kill(-pid, SIGTERM);
      kill_pending = true;
      kill_at = Clock::now() + options.kill_grace;
    }
    if (kill_pending && Clock::now() >= kill_at) {
      ::kill(-pid, SIGKILL);
      kill_pending = false;
    }
  };

  // Both pipes to their end: a program never blocks on a full pipe.
  char buffer[8192];
  struct pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  const ChunkSink* sinks[2] = {&on_out, &on_err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const int ready = ::poll(fds, 2, 50);
    watch_cancel();
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (*sinks[i])(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }

  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::kill(-pid, SIGKILL);
      return fail(os_error_text(e));
    }
    watch_cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Programs it left behind in its group end with it when cancelled.
  if (cancelled) ::kill(-pid, SIGKILL);

  ProcessEnd end;
  end.cancelled = cancelled;
  if (WIFSIGNALED(status)) {
    end.signaled = true;
    end.code = WTERMSIG(status);
  } else {
    end.code = WEXITSTATUS(status);
  }
  return end;
}

// Splits a byte stream into lines for a LineSink.
class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink) : sink_(sink) {}

  void feed(std::string_view chunk) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = chunk.find('\n', start);
      if (lf == std::string_view::npos) break;
      pending_.append(chunk.substr(start, lf - start));
      emit();
      start = lf + 1;
    }
    pending_.append(chunk.substr(start));
  }

  void finish() {
    if (!pending_.empty()) emit();
  }

 private:
  void emit() {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (sink_) sink_(utf8_lossy(pending_));
    pending_.clear();
  }

  const LineSink& sink_;
  std::string pending_;
};

}  // namespace

Result<ProcessEnd> run_program_streamed(const std::string& program, const std::vector<std::string>& args,
                                        const LineSink& on_stdout, const LineSink& on_stderr,
                                        const ProcessOptions& options) {
  LineSplitter out(on_stdout);
  LineSplitter err(on_stderr);
  auto end = run_program(
      program, args, [&](std::string_view c) { out.feed(c); }, [&](std::string_view c) { err.feed(c); }, options);
  out.finish();
  err.finish();
  return end;
}

Result<CollectedOutput> run_program_collected(const std::string& program, const std::vector<std::string>& args,
                                              const ProcessOptions& options) {
  CollectedOutput collected;
  auto end = run_program(
      program, args, [&](std::string_view c) { collected.out.append(c); },
      [&](std::string_view c) { collected.err.append(c); }, options);
  if (!end) return fail(end.error());
  collected.end = *end;
  return collected;
}

}  // namespace mivo
