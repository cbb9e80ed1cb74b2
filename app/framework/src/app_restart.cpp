// Ending the process and starting the program over in it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "app_impl.hpp"
#include "mivo/process.hpp"
#include "worker_groups.hpp"

namespace mivo_shell {
namespace fs = std::filesystem;

// The arguments this process was started with, read back from the kernel.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    argv.emplace_back(all.substr(start, i - start));
    start = i + 1;
  }
  return argv;
}

void AppImpl::finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be inside command bodies; ending the process
  // without running static destructors leaves them nothing to trip over.
  _exit(code);
}

void AppImpl::exit(int code) {
  run_on_main([this, code] {
    if (on_run_event_) on_run_event_(*this, RunEvent::exit_requested);
    // Downloads end with the process; a helper left running would go on
    // writing the file that the next start resumes.
    end_worker_groups();
    finish(code);
  });
}

void AppImpl::restart() {
  run_on_main([this] {
    if (on_run_event_) on_run_event_(*this, RunEvent::exit_requested);
    end_worker_groups();
    // The program starts over in this process: every descriptor opened with
    // close-on-exec (sockets, the display, the single instance) is gone
    // before the new image runs, so it finds the instance free.
    if (instance_) instance_->release();
    // The path this process started from: after an installed update the
    // running file has moved aside and the new program sits at that path.
    std::string program = executable_.string();
    if (program.empty()) {
      std::error_code ec;
      program = fs::read_symlink("/proc/self/exe", ec).string();
      const std::string replaced = " (deleted)";
      if (program.size() > replaced.size() && program.ends_with(replaced))
        program.resize(program.size() - replaced.size());
    }
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::size_t i = 1; i < argv_.size(); ++i) argv.push_back(argv_[i].data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Descriptors opened without close-on-exec (a library's listening
    // socket) would live on, unused, in the new image and keep their ports.
    // They close with the exec, not before: the web engine's threads still
    // run until then and would find theirs gone.
    mivo::close_on_exec_from(3);
    execv(program.c_str(), argv.data());
    // Its workers ended and its instance let go, this process cannot go on.
    std::fprintf(stderr, "[shell] restart failed: %s\n", std::strerror(errno));
    finish(1);
  });
}

}  // namespace mivo_shell
