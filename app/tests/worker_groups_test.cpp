#include "worker_groups.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A sleeping child; with `own_group` it leads a group of its own and has a
// sleeping child of its own in it. The grandchild's pid comes through a pipe.
pid_t start_sleeper(bool own_group, pid_t* grandchild = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (own_group) {
      setpgid(0, 0);
      pid_t inner = fork();
      if (inner == 0) {
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
      }
      (void)!write(fds[1], &inner, sizeof inner);
    }
    close(fds[1]);
    execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (own_group) {
    // The parent sets the group too, so it is in place before anyone looks.
    setpgid(pid, pid);
    if (grandchild != nullptr && read(fds[0], grandchild, sizeof *grandchild) != sizeof *grandchild) *grandchild = -1;
  }
  close(fds[0]);
  return pid;
}

// Whether the process still runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(WorkerGroups, only_children_leading_their_own_group_are_ended_with_their_group) {
  pid_t grandchild = -1;
  const pid_t worker = start_sleeper(true, &grandchild);
  const pid_t opened = start_sleeper(false);  // a program opened for the user
  ASSERT_GT(worker, 0);
  ASSERT_GT(opened, 0);
  ASSERT_GT(grandchild, 0);

  const auto groups = mivo_shell::worker_groups_of(getpid());
  EXPECT_EQ(std::count(groups.begin(), groups.end(), worker), 1);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), opened), 0);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), grandchild), 0);  // not our child

  mivo_shell::end_worker_groups();
  int status = 0;
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The worker's own child is in its group and ends with it.
  for (int i = 0; i < 500 && running(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(grandchild));
  EXPECT_TRUE(running(opened));

  kill(opened, SIGKILL);
  waitpid(opened, &status, 0);
}

}  // namespace
