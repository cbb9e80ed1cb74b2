#include "mivo/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mivo/failure.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"

extern char** environ;

namespace mivo {
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// After a stopped child is reaped, how long its streams may still be read
// before they are given up (a program it started may hold them open).
constexpr std::chrono::milliseconds kDrainAfterStop{1000};
// How often a wait looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelPoll{50};

// One of the spawn's settings objects, released with its holder.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnObject {
  T value;
  SpawnObject() { Init(&value); }
  ~SpawnObject() { Destroy(&value); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Child and parent ends of one stream; both close on scope exit unless
// taken.
struct StreamEnds {
  UniqueFd parent;
  UniqueFd child;
};

// This process's environment with the additions set.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(additions.begin(), additions.end(), [&](const auto& a) { return a.first == name; });
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
  return entries;
}

// What one standard stream of a child becomes: a descriptor of ours to
// take, /dev/null, or (neither) this process's own.
struct ChildStream {
  int fd = -1;
  bool null = false;
};

// SIGPIPE held back from this thread for one write that cannot refuse it
// (sendfile has no MSG_NOSIGNAL): one raised meanwhile is taken off again,
// unless one was already pending before.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHeld() {
    if (raised && !was_pending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

  bool raised = false;  // a write failed with EPIPE

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// fork and exec, for a child that needs what posix_spawn cannot set: the
// address-space limit. Between fork and exec the child makes only
// async-signal-safe calls; an exec that fails sends its errno back through
// a close-on-exec pipe. Error: the system's text.
Result<pid_t> fork_exec(const char* program, char* const* argv, char* const* envp, const ChildStream (&streams)[3],
                        bool own_group, std::uint64_t limit) {
  rlimit bound{};
  if (::getrlimit(RLIMIT_AS, &bound) != 0) return fail(os_error_text(errno));
  // Never above a limit this process already has.
  const rlim_t wanted = static_cast<rlim_t>(limit);
  if (bound.rlim_max == RLIM_INFINITY || wanted < bound.rlim_max) bound.rlim_max = wanted;
  bound.rlim_cur = bound.rlim_max;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  // No handler of this process may run in the child before exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto give_up = [&](int error) {
      [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    ::close(report[0]);
    if (own_group && ::setpgid(0, 0) != 0) give_up(errno);
    for (int target = 0; target < 3; ++target) {
      int fd = streams[target].fd;
      if (streams[target].null) {
        fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (fd < 0) give_up(errno);
      }
      if (fd < 0) continue;
      if (fd == target) {
        if (::fcntl(fd, F_SETFD, 0) != 0) give_up(errno);  // kept across exec
      } else if (::dup2(fd, target) < 0) {
        give_up(errno);
      }
      if (streams[target].null && fd != target) ::close(fd);
    }
    // Descriptors some library opened without close-on-exec stay ours.
    close_on_exec_from(3);
    if (::setrlimit(RLIMIT_AS, &bound) != 0) give_up(errno);
    // Signals this process blocks or ignores are the child's again.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    give_up(errno);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(os_error_text(fork_error));
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A program that is not there (or may not run) says so by its kind.
    return fail(disk_failure(os_error_text(error), error, program));
  }
  return pid;
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the child has ended; none when the system has none
  UniqueFd out;
  UniqueFd err;
  UniqueFd input;
  std::mutex input_mutex;  // interrupt_input against close_input
  std::atomic<bool> input_interrupted{false};

  ProcessSpec spec;  // what it was started with: the stream callbacks, the ways to stop it
  std::optional<SteadyClock::time_point> deadline;

  bool reaped = false;
  bool stop_requested = false;
  ProcessResult result;

  // A reaped child's pid may be reused, but its group id is not while
  // members of the group are left.
  void signal(int sig) const {
    const bool group = spec.own_process_group;
    if (pid <= 0 || (reaped && !group)) return;
    ::kill(group ? -pid : pid, sig);
  }

  // Reaps the child when it has ended; with `block`, waits for it.
  bool try_reap(bool block) {
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r != pid) return true;  // not our child any more (reaped elsewhere): nothing more to learn
    if (WIFEXITED(status)) {
      result.exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit.signaled = true;
      result.exit.code = WTERMSIG(status);
    }
    pidfd = UniqueFd();
    return true;
  }

  void take(UniqueFd& fd, std::string& sink, const std::function<void(std::string_view)>& callback) {
    char buffer[65536];
    ssize_t n;
    do {
      n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      fd = UniqueFd();  // end of the stream, or an error that ends it
      return;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (callback) {
      callback(chunk);
    } else {
      sink.append(chunk);
    }
  }

  void close_input() {
    std::lock_guard lock(input_mutex);
    input = UniqueFd();
  }

  ProcessResult wait_for_end() {
    if (reaped && !out && !err) return result;  // ended and read before
    close_input();                              // a child reading its input to the end must see the end
    bool stopping = false;
    std::optional<SteadyClock::time_point> kill_at;  // when SIGKILL follows
    std::optional<SteadyClock::time_point> give_up_streams;
    for (;;) {
      const auto now = SteadyClock::now();
      if (!stopping) {
        const bool expired = deadline && now >= *deadline;
        const bool cancelled = spec.cancel != nullptr && spec.cancel->load();
        if (expired || cancelled || stop_requested) {
          stopping = true;
          result.exit.timed_out = expired;
          result.exit.cancelled = cancelled && !expired;
          if (spec.kill_grace.count() > 0) {
            signal(SIGTERM);
            kill_at = now + spec.kill_grace;
          } else {
            signal(SIGKILL);
          }
        }
      }
      if (kill_at && now >= *kill_at) {
        signal(SIGKILL);
        kill_at.reset();
      }
      if (!reaped && !pidfd) {
        // Without a descriptor for the child's end, ask for it directly.
        if (out || err) {
          if (stopping) try_reap(false);
        } else if (!stopping && !deadline && spec.cancel == nullptr) {
          try_reap(true);
        } else if (!try_reap(false)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
      }
      if (reaped && stopping && !give_up_streams) give_up_streams = now + kDrainAfterStop;
      if (reaped && (out || err) && give_up_streams && now >= *give_up_streams) {
        out = UniqueFd();
        err = UniqueFd();
      }
      if (reaped && !out && !err) {
        if (stopping) signal(SIGKILL);  // the programs it left behind
        break;
      }

      // The next moment something must be looked at again.
      std::optional<SteadyClock::time_point> next;
      auto sooner = [&](SteadyClock::time_point t) { next = next ? std::min(*next, t) : t; };
      if (!stopping && deadline) sooner(*deadline);
      if (!stopping && spec.cancel != nullptr) sooner(now + kCancelPoll);
      if (kill_at) sooner(*kill_at);
      if (give_up_streams) sooner(*give_up_streams);
      if (!reaped && !pidfd && stopping) sooner(now + std::chrono::milliseconds(5));
      int timeout_ms = -1;
      if (next) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
      }

      // poll passes over the negative descriptors of what is not watched.
      pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {reaped ? -1 : pidfd.get(), POLLIN, 0}};
      if (!out && !err && fds[2].fd < 0) {
        // Only the child's end is left to learn, without a descriptor for it.
        if (!try_reap(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const int ready = ::poll(fds, 3, timeout_ms);
      if (ready < 0 && errno != EINTR) {
        // Polling itself failed: fall back to a blocking end.
        signal(SIGKILL);
        out = UniqueFd();
        err = UniqueFd();
        try_reap(true);
        break;
      }
      if (ready <= 0) continue;
      if (fds[0].revents != 0) take(out, result.out, spec.on_out);
      if (fds[1].revents != 0) take(err, result.err, spec.on_err);
      if (fds[2].revents != 0) try_reap(true);
    }
    return result;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (state_ && !state_->reaped) stop();
}

Result<ChildProcess> ChildProcess::start(ProcessSpec spec) {
  auto state = std::make_unique<State>();
  StreamEnds out, err, input;
  // The input is a socket rather than a pipe: writes to it can refuse
  // SIGPIPE and a blocked writer can be woken by shutting it down.
  const auto open_ends = [](StreamEnds& ends, bool socket) {
    int fds[2];
    if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC)) != 0)
      return false;
    ends.parent = UniqueFd(fds[0]);
    ends.child = UniqueFd(fds[1]);
    return true;
  };
  if ((spec.out == ChildOutput::Capture && !open_ends(out, false)) ||
      (spec.err == ChildOutput::Capture && !open_ends(err, false)) || (spec.input && !open_ends(input, true))) {
    return fail(os_error_text(errno));
  }

  // Standard input, output and error; the child end of a stream not opened above is -1.
  const ChildStream streams[3] = {{.fd = input.child.get(), .null = !spec.input && !spec.inherit_input},
                                  {.fd = out.child.get(), .null = spec.out == ChildOutput::Discard},
                                  {.fd = err.child.get(), .null = spec.err == ChildOutput::Discard}};

  const std::string program = spec.program.string();
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** env = environ;
  if (!spec.env.empty()) {
    env_entries = environment_with(spec.env);
    for (std::string& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (spec.address_space_limit) {
    auto forked =
        fork_exec(program.c_str(), argv.data(), env, streams, spec.own_process_group, *spec.address_space_limit);
    if (!forked) return fail(std::move(forked).error());
    pid = *forked;
  } else {
    FileActions files;
    posix_spawn_file_actions_t* fa = &files.value;
    for (int target = 0; target < 3; ++target) {
      if (streams[target].fd >= 0) {
        posix_spawn_file_actions_adddup2(fa, streams[target].fd, target);
      } else if (streams[target].null) {
        posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      }
    }
    // Descriptors some library opened without close-on-exec stay ours.
    posix_spawn_file_actions_addclosefrom_np(fa, 3);

    SpawnAttributes attributes;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    // Signals this process blocks or ignores (SIGPIPE, a server's SIGTERM)
    // are the child's again.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes.value, &all);
    if (spec.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attributes.value, 0);
    }
    posix_spawnattr_setflags(&attributes.value, flags);
    const int rc = ::posix_spawn(&pid, program.c_str(), fa, &attributes.value, argv.data(), env);
    if (rc != 0) return fail(disk_failure(os_error_text(rc), rc, program));
  }

  state->pid = pid;
  state->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  state->out = std::move(out.parent);
  state->err = std::move(err.parent);
  state->input = std::move(input.parent);
  if (spec.timeout) state->deadline = SteadyClock::now() + *spec.timeout;
  state->spec = std::move(spec);
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::write_input(std::string_view data) {
  const int fd = state_->input.get();
  if (fd < 0 || state_->input_interrupted.load()) return false;
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return !state_->input_interrupted.load();
}

bool ChildProcess::send_file_input(int fd, std::uint64_t offset, std::uint64_t length) {
  const int input = state_->input.get();
  if (input < 0 || state_->input_interrupted.load()) return false;
  PipeSignalHeld held;
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::sendfile(input, fd, &at, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      held.raised = n < 0 && errno == EPIPE;
      return false;  // an error, or the file ended before `length`
    }
    length -= static_cast<std::uint64_t>(n);
  }
  return !state_->input_interrupted.load();
}

void ChildProcess::close_input() { state_->close_input(); }

void ChildProcess::interrupt_input() {
  std::lock_guard lock(state_->input_mutex);
  state_->input_interrupted.store(true);
  if (state_->input) ::shutdown(state_->input.get(), SHUT_RDWR);
}

ProcessResult ChildProcess::wait() { return state_->wait_for_end(); }

ProcessResult ChildProcess::stop() {
  state_->stop_requested = true;
  return state_->wait_for_end();
}

Result<ProcessResult> run_process(ProcessSpec spec) {
  auto child = ChildProcess::start(std::move(spec));
  if (!child) return fail(std::move(child).error());
  return child->wait();
}

void close_on_exec_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  rlimit limit{};
  const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<int>(limit.rlim_cur)
                       : 65536;
  for (int fd = first; fd < last; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::optional<fs::path> find_on_path(std::string_view program) {
  auto runnable = [](const fs::path& candidate) {
    std::error_code ec;
    return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    fs::path given(program);
    if (runnable(given)) return given;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (std::string_view dir : split(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace mivo
