// The browser-bridge and extension-folder commands over a real core, real
// WebSocket clients on 127.0.0.1 and the packaged extension.zip.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core_fixture.hpp"
#include "mivo/bridge_secret.hpp"
#include "mivo/error.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/ws.hpp"
#include "../../mivo_core/tests/ws/ws_client.hpp"

namespace mivo_plugin_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using mivo_test::WsClient;

// Ports this test holds, so the commands work on a range of their own.
struct OwnRange {
  // Declared before the acceptors, which refer to it: members are destroyed in reverse order, so
  // the context outlives them.
  asio::io_context io;
  std::vector<tcp::acceptor> held;
  std::uint16_t first = 0;
  // Searches for `count` neighbouring free ports. The system picks the first through port 0, the
  // loop then binds the ones after it, and a failure on any of them drops the whole block and
  // starts over. With count 3 and a first port of 40000, the block is 40000, 40001 and 40002.
  explicit OwnRange(int count) {
    while (held.empty()) {
      tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
      first = a.local_endpoint().port();
      // Keeps first + i within 16 bits. Nothing is held yet at this point, so continue asks the
      // system for another port.
      if (first > 65000) continue;
      held.push_back(std::move(a));
      for (int i = 1; i < count && !held.empty(); ++i) {
        boost::system::error_code ec;
        tcp::acceptor next(io);
        next.open(tcp::v4(), ec);
        next.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(first + i)}, ec);
        if (!ec) next.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
          held.clear();
        else
          held.push_back(std::move(next));
      }
    }
  }
  // Both ends are inclusive: three ports from 40000 give {40000, 40002}. The end is computed from
  // the held acceptors, so this must be called before free_all.
  mivo::ws::PortRange range() const { return {first, static_cast<std::uint16_t>(first + held.size() - 1)}; }
  void free_all() { held.clear(); }
};

class WsCommands : public CoreCommands {
 protected:
  void SetUp() override {
    CoreCommands::SetUp();
    const mivo::ws::PortRange range = ports.range();
    // Read the range first, then release it: the server can only bind these ports once the
    // acceptors are closed.
    ports.free_all();
    mivo::ws::set_default_port_range(range);
  }
  void TearDown() override {
    // Dispatched directly because the answer does not matter here; stopping is also accepted when
    // no server runs.
    plugin_.dispatch("stop_ws_server", json::object());
    mivo::ws::set_default_port_range({39527, 39557});
    CoreCommands::TearDown();
  }
  // The default null means that no packaged extension version is known to the interface.
  static json start_args(json bundled = nullptr) {
    return {{"args", {{"app_version", "0.1.0"}, {"device_id", "dev-device"}, {"bundled_extension_version", bundled}}}};
  }
  OwnRange ports{3};
};

TEST(WsCommandsWithoutCore, start_needs_the_core_and_the_others_answer_null) {
  auto host = std::make_shared<FakeHost>();
  Plugin plugin = mivo::plugin::init();
  plugin.setup(host);
  testing::internal::CaptureStderr();
  Outcome started = plugin.dispatch(
      "start_ws_server",
      {{"args", {{"app_version", "0.1.0"}, {"device_id", "d"}, {"bundled_extension_version", nullptr}}}});
  std::string log = testing::internal::GetCapturedStderr();
  // The outcome has two layers: the first check is that the command answered at all, the second
  // that its answer is an error.
  ASSERT_TRUE(started && !*started);
  EXPECT_EQ(started->error(), "core not initialized — call init_core first");
  // The missing line shows that the core is checked before the start is announced.
  EXPECT_EQ(log.find("starting WS server"), std::string::npos);
  // The stop command is listed twice to show that repeating it is no error.
  for (const char* command : {"ws_server_port", "stop_ws_server", "stop_ws_server"}) {
    Outcome out = plugin.dispatch(command, json::object());
    ASSERT_TRUE(out && *out) << command;
    EXPECT_EQ(**out, json(nullptr)) << command;
  }
}

TEST_F(WsCommands, start_port_stop_and_start_again) {
  EXPECT_EQ(call("ws_server_port"), json(nullptr));
  testing::internal::CaptureStderr();
  json port = call("start_ws_server", start_args("1.0.0"));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(port.is_number_unsigned());
  // The whole range was released in SetUp, so the server is expected on its lowest port.
  EXPECT_EQ(port.get<int>(), ports.first);
  EXPECT_NE(log.find("[mivo-plugin] starting WS server...\n"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("[mivo-plugin] WS server listening on port {}\n", ports.first)), std::string::npos)
      << log;
  EXPECT_EQ(call("ws_server_port"), port);
  EXPECT_EQ(rejection("start_ws_server", start_args()), "ws server already running");

  // The version handshake carries the packaged version the interface passed.
  auto client = WsClient::connect(port.get<std::uint16_t>(), mivo::ws::packaged_extension_origin());
  ASSERT_TRUE(client);
  client->send(R"({"id":"h","extensionVersion":"1.0.0"})");
  auto ack = client->wait_message("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["bundledExtensionVersion"], "1.0.0");

  EXPECT_EQ(call("stop_ws_server"), json(nullptr));
  EXPECT_EQ(call("ws_server_port"), json(nullptr));
  // Stopping also closes connections that were already open, not just the listening socket.
  EXPECT_TRUE(client->wait_closed());
  // Any port is accepted for the second start, since only the ability to start again matters here.
  EXPECT_TRUE(call("start_ws_server", start_args()).is_number_unsigned());
}

TEST_F(WsCommands, a_failed_bind_is_logged_and_answered_with_the_same_text) {
  // Stays in scope for the whole case, so both ports remain occupied and every bind in the range
  // fails. With a first port of 41000 the expected text names "ports 41000-41001".
  OwnRange taken(2);
  mivo::ws::set_default_port_range(taken.range());
  testing::internal::CaptureStderr();
  std::string error = rejection("start_ws_server", start_args());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, fmt::format("failed to bind WS server on ports {}-{}: Address already in use (os error 98)",
                               taken.first, taken.first + 1));
  EXPECT_NE(log.find("[mivo-plugin] WS server failed: " + error + "\n"), std::string::npos) << log;
  EXPECT_EQ(call("ws_server_port"), json(nullptr));
}

TEST_F(WsCommands, extensions_hear_saved_rules_and_the_open_and_retry_requests) {
  json port = call("start_ws_server", start_args());
  auto client = WsClient::connect(port.get<std::uint16_t>(), mivo::ws::packaged_extension_origin());
  ASSERT_TRUE(client);
  // A connected client is not necessarily registered with the server yet. Without this wait the
  // rules could be broadcast before the client is counted, and it would miss them.
  ASSERT_TRUE(eventually([&] { return plugin_.state()->ws_handle.get()->state()->client_count() == 1; }));
  json rules = json::array(
      {{{"id", "user-1"}, {"domain", "site.test"}, {"name", "Site"}, {"handler", "m3u8"}, {"detect", "network"}}});
  EXPECT_EQ(call("save_user_rules", {{"rulesJson", rules.dump()}}), json(nullptr));
  auto update = client->wait_message("rules_update");
  ASSERT_TRUE(update);
  // The message carries the merged rules of the core, not just the one rule saved above.
  EXPECT_EQ((*update)["rules"], mivo::json::to_value(core().get_merged_rules()));
  call("open_url", {{"url", "https://site.test/watch"}});
  call("fail_retry", {{"taskId", "t9"}, {"url", "https://site.test/v"}, {"incognito", true}});
  // wait_message leaves the received texts in place, so index 0 is the rules update and the two
  // requests follow at 1 and 2.
  auto texts = client->wait_texts(3);
  ASSERT_EQ(texts.size(), 3u);
  // Compared as raw text, so the order of the keys and the absence of further fields count too.
  EXPECT_EQ(texts[1], R"({"type":"open","url":"https://site.test/watch"})");
  EXPECT_EQ(texts[2], R"({"type":"failRetry","url":"https://site.test/v","taskId":"t9","incognito":true})");
}

// The packaged extension.zip among the application's resources, in a
// resource folder of this case's own: the cases run as parallel processes,
// and none may read a package that another is writing.
class ExtensionCommands : public CoreCommands {
 protected:
  void SetUp() override {
    CoreCommands::SetUp();
    ::setenv("MIVO_RESOURCE_DIR", (box_.path() / "resources").c_str(), 1);
    zip = box_.path() / "resources" / "extension.zip";
    fs::create_directories(zip.parent_path());
    fs::copy_file(MIVO_EXTENSION_ZIP, zip);
    ::setenv("HOME", box_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (box_.path() / "config").c_str(), 1);
    // Only the path is formed here. The folder does not exist until a setup creates it, which the
    // refusal case relies on.
    folder = box_.path() / "Documents" / "Mivo Extension";
  }
  void TearDown() override {
    ::unsetenv("MIVO_RESOURCE_DIR");
    CoreCommands::TearDown();
  }
  fs::path zip;
  fs::path folder;
};

TEST_F(ExtensionCommands, setup_installs_the_package_and_info_reports_it) {
  json args = {{"zipPath", zip.string()}, {"appDataDir", folder.string()}};
  // Before the first setup nothing is installed, and the information is null rather than an error.
  EXPECT_EQ(call("get_extension_info", args), json(nullptr));
  Outcome first = plugin_.dispatch("setup_extension", args);
  ASSERT_TRUE(first && *first) << (first ? first->error() : "");
  EXPECT_EQ((*first)->text(), R"({"path":")" + folder.string() +
                                  R"(","bundled_version":"1.2.0","installed_version":"1.2.0","was_updated":true})");
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
  EXPECT_TRUE(fs::exists(folder / "background.js"));
  // The installed version already equals the packaged 1.2.0, so the second run reports no update.
  EXPECT_EQ(call("setup_extension", args)["was_updated"], false);
  Outcome info = plugin_.dispatch("get_extension_info", args);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->text(), R"({"path":")" + folder.string() +
                                 R"(","bundled_version":"1.2.0","installed_version":"1.2.0","was_updated":false})");
}

TEST_F(ExtensionCommands, setup_refuses_other_packages_and_folders) {
  const fs::path other_zip = box_.path() / "other.zip";
  // An identical copy, so the refusal can only come from its path and not from its content.
  fs::copy_file(zip, other_zip);
  const fs::path elsewhere = box_.path() / "victim";
  fs::create_directories(elsewhere);
  // Version 0 makes this folder look like an outdated installation, which leaves its location as
  // the reason to refuse it.
  std::ofstream(elsewhere / "manifest.json") << R"({"version":"0"})";
  struct Case {
    fs::path zip, folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {other_zip, folder, "extension zip must be the application's own extension.zip"},
      {zip, elsewhere, "extension folder must be " + folder.string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection("setup_extension", {{"zipPath", c.zip.string()}, {"appDataDir", c.folder.string()}}), c.error);
  }
  EXPECT_TRUE(fs::exists(elsewhere / "manifest.json"));
  // A refused setup must not have created even the proper folder.
  EXPECT_FALSE(fs::exists(folder));
}

// A failure of the user's disk keeps its kind up to the page, which
// chooses its sentence by it; its report names the folder.
TEST_F(ExtensionCommands, a_failed_setup_answers_the_kind_of_its_failure) {
  // With a plain file at "Documents", the extension folder below it cannot be created.
  std::ofstream(folder.parent_path()) << "a file where the documents folder belongs";
  Outcome out = plugin_.dispatch("setup_extension", {{"zipPath", zip.string()}, {"appDataDir", folder.string()}});
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().kind, mivo::FailureKind::NotAFolder) << out->error();
  const mivo::ErrorReport report = mivo::error::from_failure(out->error());
  EXPECT_EQ(report.kind, "NotAFolder");
  // The path is the folder that was asked for, not the parent file that stands in the way.
  EXPECT_EQ(report.path, folder.string());
  EXPECT_TRUE(report.message.starts_with("create dest: ")) << report.message;
}

// The page names the archive, but only the application's own package is
// ever read: any other path is answered null, unread.
TEST_F(ExtensionCommands, info_reads_only_the_applications_own_package) {
  json args = {{"zipPath", zip.string()}, {"appDataDir", folder.string()}};
  // Installing first makes sure that the null answers below come from the archive path and not
  // from a missing installation.
  ASSERT_TRUE(call("setup_extension", args).is_object());
  EXPECT_TRUE(call("get_extension_info", args).is_object());
  const fs::path other_zip = box_.path() / "other.zip";
  fs::copy_file(zip, other_zip);
  for (const fs::path& path : {other_zip, box_.path() / "absent.zip"}) {
    EXPECT_EQ(call("get_extension_info", {{"zipPath", path.string()}, {"appDataDir", folder.string()}}), json(nullptr))
        << path;
  }
}

// Setting the extension up gives the installed folder the application's
// bridge secret, the one the bridge answers challenges with.
TEST_F(ExtensionCommands, setup_gives_the_folder_the_applications_bridge_secret) {
  ASSERT_TRUE(call("setup_extension", {{"zipPath", zip.string()}, {"appDataDir", folder.string()}}).is_object());
  const auto application = mivo::bridge::application_secret_file();
  ASSERT_TRUE(application);
  const auto secret = mivo::bridge::read_secret(*application);
  ASSERT_TRUE(secret);
  // The secret was checked to be present above, so an absent file in the folder cannot compare
  // equal to it.
  EXPECT_EQ(mivo::bridge::read_secret(folder / std::string(mivo::bridge::kSecretFileName)), secret);
}

}  // namespace
}  // namespace mivo_plugin_test
