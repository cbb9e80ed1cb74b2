/*
 * Runs several launches inside one process and checks which becomes the primary and which hands
 * over to it through a socket in a shared folder. The primary reacts only while the default GLib
 * context is iterated, so the tests run that context until the expected effect appears or a limit
 * passes. Each launch test uses its own sandbox folder, which keeps the claims apart. The last
 * tests cover how the folder itself is chosen.
 */
#include "single_instance.hpp"

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {
using mivo_shell::SingleInstance;

// Iterates the default context without blocking until the condition holds; false means the limit
// passed first.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SingleInstance, a_second_launch_hands_a_reopen_to_the_first) {
  mivo_test::Sandbox box;
  int reopened = 0;
  auto first = SingleInstance::claim(box.path().string(), "app.test", [&] { ++reopened; });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::primary);

  // Two rounds show that the primary goes on listening after it has served one launch.
  for (int launch = 1; launch <= 2; ++launch) {
    // The claim must return before the primary has handled it, because both run on this thread and
    // the loop turns only afterwards. The callback of a launch that hands over must not run.
    auto second = SingleInstance::claim(box.path().string(), "app.test", [] { FAIL() << "not the primary"; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::handed_over);
    ASSERT_TRUE(iterate_until([&] { return reopened == launch; }));
  }
  struct stat st {};
  ASSERT_EQ(stat((box.path() / "app.test.sock").c_str(), &st), 0);
  // The mask keeps the group and other bits: mode 0600 gives 0 and passes, 0660 gives 0060 and
  // fails.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is the user's alone";
}

TEST(SingleInstance, a_socket_left_by_an_ended_process_is_taken_over) {
  mivo_test::Sandbox box;
  // A socket file without a listener and without a lock holder.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (box.path() / "app.test.sock").string();
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the file that bind created, so a dead socket stays
    // behind.
    close(fd);
  }
  int reopened = 0;
  auto first = SingleInstance::claim(box.path().string(), "app.test", [&] { ++reopened; });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::primary);
  // A second launch proves that the new primary really listens on the path it took over.
  auto second = SingleInstance::claim(box.path().string(), "app.test", [] {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::handed_over);
  EXPECT_TRUE(iterate_until([&] { return reopened == 1; }));
}

TEST(SingleInstance, after_release_a_new_process_becomes_the_primary) {
  mivo_test::Sandbox box;
  auto first = SingleInstance::claim(box.path().string(), "app.test", [] {});
  ASSERT_TRUE(first) << first.error();
  (*first)->release();
  // The first object still exists here, so it is release() and not its destruction that frees the
  // claim.
  auto next = SingleInstance::claim(box.path().string(), "app.test", [] {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)->role(), SingleInstance::Role::primary);
}

// A raw connection to the primary's socket, non-blocking on our side.
int connect_raw(const mivo_test::Sandbox& box) {
  // Non-blocking, so that a read on a quiet connection returns at once and the test can go on
  // turning the loop.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (box.path() / "app.test.sock").c_str());
  // Connecting succeeds as soon as the connection is in the listen backlog; the primary need not
  // have accepted it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the primary has closed its end of the connection.
bool closed_by_peer(int fd) {
  char c;
  // Zero is the end of the stream. An open connection without data gives -1 and counts as not
  // closed.
  return recv(fd, &c, 1, 0) == 0;
}

TEST(SingleInstance, other_messages_do_not_reopen) {
  mivo_test::Sandbox box;
  int reopened = 0;
  auto first = SingleInstance::claim(box.path().string(), "app.test", [&] { ++reopened; });
  ASSERT_TRUE(first) << first.error();
  // All three are 7 bytes long, so the length cannot tell them apart: they differ in the word, the
  // last character and the letter case.
  for (const char* message : {"quit!!\n", "reopen!", "REOPEN\n"}) {
    int fd = connect_raw(box);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, message, 7), 7);
    // The primary closes the connection once it has judged the message.
    EXPECT_TRUE(iterate_until([&] { return closed_by_peer(fd); })) << message;
    close(fd);
  }
  // Each message has been judged by now, as its connection was closed, so no reopen can still be
  // pending.
  EXPECT_EQ(reopened, 0);
}

TEST(SingleInstance, silent_connections_neither_block_the_main_loop_nor_stay_open) {
  mivo_test::Sandbox box;
  int reopened = 0;
  auto first = SingleInstance::claim(box.path().string(), "app.test", [&] { ++reopened; });
  ASSERT_TRUE(first) << first.error();

  // Five clients that connect and say nothing and one that sends half of
  // the message, all queued before the second launch's reopen (within the
  // listen backlog). A read that waited on each of them in turn would hold
  // the loop for longer than the wait for the reopen below allows.
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(connect_raw(box));
    ASSERT_GE(silent.back(), 0);
  }
  // The sixth connection sends only 3 bytes and then falls silent like the others.
  ASSERT_EQ(write(silent.back(), "reo", 3), 3);

  auto second = SingleInstance::claim(box.path().string(), "app.test", [] {});
  ASSERT_TRUE(second) << second.error();
  // The limit is shorter than the default of five seconds, so waiting out the silent clients one
  // after another would fail here.
  EXPECT_TRUE(iterate_until([&] { return reopened == 1; }, std::chrono::seconds(3)))
      << "the reopen waits behind the silent clients";

  // The silent ones are dropped after their deadline.
  EXPECT_TRUE(iterate_until(
      [&] { return std::all_of(silent.begin(), silent.end(), [](int fd) { return closed_by_peer(fd); }); },
      std::chrono::seconds(10)));
  for (int fd : silent) close(fd);
  // The unfinished message must not count as a reopen, even after its connection was dropped.
  EXPECT_EQ(reopened, 1);
}

TEST(SingleInstance, without_a_runtime_folder_a_private_one_is_used) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the environment changes, because the pointer from getenv may not survive that.
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  // The process id keeps the folder apart from that of another test run at the same time.
  std::string id = "app.test." + std::to_string(getpid());
  auto folder = SingleInstance::default_folder(id);
  // Restored before the first ASSERT, which could leave the test early and let the change reach
  // later tests. If the variable was unset before, nothing is to be done.
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  ASSERT_TRUE(folder) << folder.error();
  struct stat st {};
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits; the permissions must be exactly 0700, not merely closed to
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  rmdir(folder->c_str());

  // With the variable set, its value must come back as it is, although this test creates no such
  // folder.
  setenv("XDG_RUNTIME_DIR", "/run/user/test", 1);
  auto runtime = SingleInstance::default_folder(id);
  // This time an originally missing variable has to be unset again, since the test has set it.
  if (saved != nullptr)
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime, "/run/user/test");
}

TEST(SingleInstance, a_shared_folder_of_another_mode_is_refused) {
  std::string id = "app.test.open." + std::to_string(getpid());
  // Must spell the name default_folder chooses, temporary folder, id, "-" and user id, or the call
  // would not meet this folder.
  std::string folder = std::string(g_get_tmp_dir()) + "/" + id + "-" + std::to_string(getuid());
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // mkdir applies the umask, so 0777 could become 0755; chmod sets the open mode regardless.
  chmod(folder.c_str(), 0777);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  auto result = SingleInstance::default_folder(id);
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  // The environment and the folder are put back before the checks, so a failure leaves nothing
  // behind.
  rmdir(folder.c_str());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("is not a private folder"), std::string::npos) << result.error();
}

}  // namespace
