// The user's key in a real Secret Service: gnome-keyring on a private
// session bus that this test starts (without service activation, so
// nothing else is ever launched on it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mivo/secret_store.hpp"
#include "mivo/task_records.hpp"
#include "mivo_test/sandbox.hpp"

// Child::start hands this to posix_spawnp, so variables set with setenv before a start reach the
// child process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Lets the shell do the lookup: `command -v` exits with 0 only when the name resolves. The name
// goes into the command line unquoted, so it must be a plain word.
bool on_path(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Owns at most one running process, with pid_ at -1 while there is none. It can't be copied,
// because two owners would signal and reap the same process id.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with the current environment; `stdin_text`, when given,
  // is written to its standard input, which is then closed.
  bool start(const std::vector<std::string>& argv, const std::string* stdin_text = nullptr) {
    // The array borrows the strings of `argv`, which outlive the spawn call, and ends with the
    // null pointer that posix_spawnp needs to find its end.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_text != nullptr) {
      // O_CLOEXEC keeps both pipe ends out of the child; only the copy made on descriptor 0
      // survives the exec. If the child inherited the write end, it would never see the end of its
      // own input.
      if (::pipe2(in, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (stdin_text != nullptr) {
      ::close(in[0]);
      // The text is written only after a successful spawn, and closing the write end afterwards
      // gives the child its end of input. `(void)!` discards the result without an unused-result
      // warning.
      if (rc == 0) (void)!::write(in[1], stdin_text->data(), stdin_text->size());
      ::close(in[1]);
    }
    // A failed posix_spawnp leaves the id unspecified, so it is reset and stop() has nothing to
    // signal.
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Asks the process to end and blocks until it is reaped, so no zombie remains. Calling it again
  // does nothing. The guard matters: kill() with 0 or -1 would signal the whole process group or
  // every process the user may signal.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Asks the bus itself whether the Secret Service name has an owner, which doesn't try to start the
// service. Any failure counts as "not up", so SetUp can simply call it again until it succeeds.
bool secret_service_is_up(const std::string& address) {
  GError* error = nullptr;
  // Opens a connection of its own for each call instead of GLib's shared session bus. The
  // message-bus flag makes GLib send the initial Hello, which a bus daemon requires before other
  // calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The call waits at most 2000 ms and takes over the floating argument variant, so only the reply
  // has to be released.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  // Stays FALSE when the call fails and there is no reply to read.
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned == TRUE;
}

// Whether a process listens on the Unix socket at `path`.
bool accepts_connections(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: with the 108 bytes Linux gives sun_path, a path of 107
  // bytes passes and one of 108 is refused. The zeroed structure supplies that terminator, since
  // only the path's own bytes are copied.
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting is the test because the socket file appears at bind, before the daemon listens, so
  // its existence would prove too little.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Gives each test its own bus, keyring and home folder, so a test starts with no stored key.
class SecretServiceTest : public ::testing::Test {
 protected:
  // The order matters: the environment comes first because both daemons inherit it, then the bus,
  // then the keyring that connects to it. A fatal failure at any step ends SetUp, and GoogleTest
  // then doesn't run the test body.
  void SetUp() override {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon")) {
      FAIL() << "needs dbus-daemon and gnome-keyring-daemon (scripts/setup.sh installs them)";
    }
    const fs::path home = box_.path() / "home";
    const fs::path runtime = box_.path() / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    // The XDG base directory rules require the runtime folder to be accessible to its owner only.
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("MIVO_APP_DATA_DIR", (box_.path() / "appdata").c_str(), 1);
    ::unsetenv("DISPLAY");

    // This path must also fit into sun_path, or accepts_connections returns false until the
    // deadline passes.
    const fs::path socket = box_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    box_.write("bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>" +
                   address_ +
                   "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // `--nofork` keeps the daemon as the direct child, so the id held by bus_ is the one stop()
    // has to signal.
    ASSERT_TRUE(bus_.start({"dbus-daemon", "--nofork", "--config-file=" + (box_.path() / "bus.conf").string()}));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The keyring daemon gives up on a bus that is not listening yet, which
    // a loaded machine shows: it starts once the bus takes connections.
    const auto bus_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!accepts_connections(socket)) {
      ASSERT_LT(std::chrono::steady_clock::now(), bus_deadline) << "the session bus did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // With `--unlock` the daemon reads the password from standard input up to its end, so no
    // prompt is needed.
    const std::string password = "test-password";
    ASSERT_TRUE(
        keyring_.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &password));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // A successful start only means that the process exists; the service is usable once it owns
    // its name on the bus.
    while (!secret_service_is_up(address_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the Secret Service did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Members are destroyed in reverse order: the keyring stops first, then the bus, and the sandbox
  // holding their files goes last.
  mivo_test::Sandbox box_;
  std::string address_;
  Child bus_;
  Child keyring_;
};

// The first lookup must come before any creating call, as it shows that asking without `create`
// neither finds nor makes a key.
TEST_F(SecretServiceTest, the_key_is_created_once_in_the_keyring_and_used_for_sealing) {
  EXPECT_EQ(mivo::keyring_secret_key(false), std::nullopt) << "no key before the first need";
  const auto created = mivo::keyring_secret_key(true);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(mivo::keyring_secret_key(false), created);
  EXPECT_EQ(mivo::keyring_secret_key(true), created) << "an existing key is never replaced";

  // The user's key is the keyring's, and no key file is written.
  auto key = mivo::secret_key();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*key, *created);
  EXPECT_FALSE(fs::exists(box_.path() / "appdata" / "app.corvalent.mivo" / "secret.key"));

  const mivo::TaskSpec spec(
      mivo::TaskSpec::Url{"https://a.test/v", R"([["Authorization","Bearer t0k"]])", std::nullopt});
  // No key is passed, so the default one seals the header. Reading back with `created` then proves
  // that the default was the keyring's key.
  const std::string stored = mivo::stored_spec_json(spec);
  EXPECT_THAT(stored, Not(HasSubstr("t0k")));
  EXPECT_EQ(mivo::spec_from_stored_json(stored, &*created), spec);
}

// The key file is made before the first secret_key() call. Although the keyring is running, the
// file's key wins and the keyring stays empty, so values sealed earlier under the file's key still
// open.
TEST_F(SecretServiceTest, an_existing_key_file_keeps_serving_its_values) {
  const fs::path folder = box_.path() / "appdata" / "app.corvalent.mivo";
  const auto from_file = mivo::key_file_secret_key(folder);
  ASSERT_TRUE(from_file.has_value());
  auto key = mivo::secret_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, *from_file);
  EXPECT_EQ(mivo::keyring_secret_key(false), std::nullopt) << "nothing was put in the keyring";
}

}  // namespace
