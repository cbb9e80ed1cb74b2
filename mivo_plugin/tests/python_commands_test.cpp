// The tool and Python commands as the interface calls them: the runtime
// laid out from this build's resources, yt-dlp from a signed update server
// on 127.0.0.1, pages resolved by the real yt-dlp, and ffmpeg installed from
// local archives of Debian's binaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core_fixture.hpp"
#include "mivo/plugin_update.hpp"
#include "mivo/tool_install.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "runtime_fixture.hpp"
#include "update_fixtures.hpp"
#include "zip_fixtures.hpp"

namespace {

using mivo_plugin_test::CoreCommands;
using mivo_plugin_test::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each command goes through run(), which dispatches it on the plugin and leaves its standard error
// in `log`; answer(), answer_text() and refusal() then check the outcome. An outcome has two
// layers: the outer one is empty when no answer came, the inner one holds a value or an error
// text. `log` holds the last command only, so a check of it must follow the command it is about.
class PythonCommands : public CoreCommands {
 protected:
  void SetUp() override {
    CoreCommands::SetUp();
    // The application's own resources: the ones this build made.
    ::setenv("MIVO_RESOURCE_DIR", mivo_python_test::runtime_resources().parent_path().c_str(), 1);
  }
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that run after this one.
  void TearDown() override {
    ::unsetenv("MIVO_RESOURCE_DIR");
    CoreCommands::TearDown();
  }

  // The folder name is the bundle id that python_args() sends; the expected paths below match only
  // while the two agree.
  fs::path support() const { return box_.path() / "appdata/app.corvalent.mivo"; }

  // Runs a command with standard error captured into `log`.
  mivo::plugin::Outcome run(const std::string& command, const json& args = json::object()) {
    ::testing::internal::CaptureStderr();
    // Nothing may return between the capture's start and its end: GoogleTest allows one capture of
    // standard error at a time, and the next run() would abort.
    auto out = plugin_.dispatch(command, args);
    log = ::testing::internal::GetCapturedStderr();
    return out;
  }
  // A failure is recorded without ending the test, and the null returned lets the caller's
  // comparison fail too, with the command's log already printed.
  json answer(const std::string& command, const json& args = json::object()) {
    auto out = run(command, args);
    if (!out || !*out) {
      ADD_FAILURE() << command << " failed: " << (out ? out->error() : "no answer") << "\n" << log;
      return nullptr;
    }
    return (**out).value();
  }
  // The answer's JSON text as the page receives it, byte for byte.
  std::string answer_text(const std::string& command, const json& args = json::object()) {
    auto out = run(command, args);
    if (!out || !*out) {
      ADD_FAILURE() << command << " failed: " << (out ? out->error() : "no answer") << "\n" << log;
      return "";
    }
    // The raw text, not value(): a parsed object would no longer show the order of keys or the
    // spacing that was sent.
    return (**out).text();
  }
  // An empty outcome fails here as well, so a command that gave no answer at all cannot pass for
  // one that refused.
  std::string refusal(const std::string& command, const json& args = json::object()) {
    auto out = run(command, args);
    if (!out || *out) {
      ADD_FAILURE() << command << " did not fail\n" << log;
      return "";
    }
    return out->error();
  }

  // These commands take their fields inside an "args" object, unlike resolve_url, whose "url" is
  // at the top level. The null default is what the log prints as None; a string is printed as
  // Some("...").
  static json python_args(const json& resources = nullptr) {
    return {{"args", {{"bundle_id", "app.corvalent.mivo"}, {"resources_dir", resources}}}};
  }

  // A signed manifest for Debian's yt_dlp package and the package itself.
  void publish_ytdlp(const std::string& version) {
    // The order matters: the archive's digest and size go into the manifest, and the signature
    // covers the manifest's exact bytes. A manifest changed after sign() would no longer match the
    // signature served beside it.
    keys = mivo_update_test::make_keys(box_.path() / "keys");
    const std::string archive = mivo_zip_test::zip_folder(mivo_python_test::debian_ytdlp_package(), "yt_dlp/");
    const std::string manifest = fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","size":{}}})", version,
                                             server.url("/yt-dlp.zip"), mivo::sha256_hex(archive), archive.size());
    server.on("/mivo/plugins/yt-dlp/update.json", mivo_test::HttpReply{.body = manifest});
    server.on("/mivo/plugins/yt-dlp/update.json.minisig",
              mivo_test::HttpReply{.body = mivo_update_test::sign(keys, box_.path(), manifest)});
    server.on("/yt-dlp.zip", mivo_test::HttpReply{.body = archive});
    // Kept for the test, which expects this number as the answer's download_size.
    archive_size = archive.size();
    // The public half of the pair that signed the manifest; a key from another make_keys() call
    // would not verify it.
    mivo::set_update_source({server.url(""), keys.public_text});
  }

  mivo_test::HttpServer server;
  mivo_update_test::KeyPair keys;
  std::size_t archive_size = 0;
  std::string log;
};

// One sequence on one plugin, where each step needs the state left by those before it: no bridge,
// a runtime laid out, yt-dlp updated, then pages resolved through the stored bridge.
TEST_F(PythonCommands, the_runtime_is_laid_out_updated_and_resolves_a_local_page) {
  EXPECT_EQ(answer_text("python_status"), R"({"initialized":false})");
  EXPECT_EQ(refusal("resolve_url", {{"url", "https://v/x"}}), "Python bridge not initialized — call init_python first");

  // Without a resource folder nothing is laid out and no bridge is stored.
  const std::string python_path = (support() / "python/bin/python3.11").string();
  // The path is answered even though no runtime is there yet; it says where Python would be, and
  // only "initialized" tells whether it can be used.
  EXPECT_EQ(answer_text("init_python", python_args()),
            R"({"initialized":false,"python_path":")" + python_path + R"(","ytdlp_version":null})");
  EXPECT_THAT(log, HasSubstr("[mivo-plugin] init_python: bundle_id=app.corvalent.mivo, resources_dir=None\n"));
  EXPECT_EQ(answer("python_status"), (json{{"initialized", false}}));

  // The page names a folder; the runtime comes from the application's own,
  // with the yt-dlp it ships.
  const std::string shipped = *mivo::local_ytdlp_version(mivo_python_test::debian_ytdlp_package().parent_path());
  EXPECT_EQ(answer_text("init_python", python_args("/tmp/elsewhere/py_runtimes")),
            R"({"initialized":true,"python_path":")" + python_path + R"(","ytdlp_version":")" + shipped + R"("})");
  EXPECT_THAT(log, HasSubstr("resources_dir=Some(\"/tmp/elsewhere/py_runtimes\")\n"));
  EXPECT_THAT(log, HasSubstr("[mivo-plugin] initializing Python from resources: " +
                             mivo_python_test::runtime_resources().string() + "\n"));
  EXPECT_THAT(log, HasSubstr("[mivo-plugin] Python initialized=true, bin=" + python_path + "\n"));
  EXPECT_EQ(answer("python_status"), (json{{"initialized", true}}));

  // A version far above any shipped one, so that needs_update is true.
  publish_ytdlp("2099.01.01");
  EXPECT_EQ(answer_text("check_ytdlp_update", python_args()),
            fmt::format(R"({{"download_size":{},"installed_version":"{}","latest_version":"2099.01.01",)"
                        R"("needs_update":true,"plugin":"yt-dlp"}})",
                        archive_size, shipped));
  // This answer repeats the manifest's version, while the checks after it read the version from
  // the installed package. That package is the same Debian one, so they still find the shipped
  // version and not 2099.01.01.
  EXPECT_EQ(answer_text("ensure_ytdlp", python_args()), R"({"version":"2099.01.01"})");
  EXPECT_THAT(log, HasSubstr("[ytdlp-update] installed version 2099.01.01\n"));
  json checked = answer("check_ytdlp_update", python_args());
  EXPECT_EQ(checked["installed_version"], shipped) << "the update's package is Debian's too";
  // No resource folder is passed, as in the first init_python, but now the runtime is already on
  // disk, so a version comes back instead of null.
  EXPECT_EQ(answer("init_python", python_args())["ytdlp_version"], shipped);

  // A page with a plain video, resolved through the stored bridge.
  mivo_test::HttpServer site;
  const fs::path clip = box_.path() / "clip.mp4";
  // One second at 10 frames per second, 64x48: ten small frames, enough for a real MP4 file.
  auto made = mivo_test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc=duration=1:size=64x48:rate=10", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  // The video's address is relative, so the full clip address expected below shows that it was
  // joined to the page's own host.
  site.on("/watch", mivo_test::HttpReply{.headers = {{"Content-Type", "text/html"}},
                                         .body = "<html><head><title>Local clip</title></head><body>"
                                                 "<video src=\"/clip.mp4\"></video></body></html>"});
  site.on("/clip.mp4", mivo_test::HttpReply{.file = clip});
  const std::string info_text = answer_text("resolve_url", {{"url", site.url("/watch")}});
  // Parsing without exceptions: bad text gives a discarded value, which is_object() turns into a
  // readable failure.
  const json info = json::parse(info_text, nullptr, false);
  ASSERT_TRUE(info.is_object()) << info_text;
  // nlohmann's json keeps keys sorted and dump() writes no spaces, so equal texts prove both the
  // order and the compact form.
  EXPECT_EQ(info_text, info.dump()) << "every object's keys in ascending order";
  // `info` is const, and operator[] on a const object must not be given a missing key, so the test
  // stops here if "choices" is absent.
  ASSERT_TRUE(info.contains("choices")) << info.dump();
  EXPECT_THAT(info.value("title", ""), StartsWith("Local clip"));
  EXPECT_EQ(info["choices"]["default"]["video"]["url"], site.url("/clip.mp4")) << info.dump();
  EXPECT_EQ(info["choices"]["default"]["video"]["http_headers"], json::object()) << "header values stay in the engine";

  mivo_test::HttpReply gone;
  gone.status = 404;
  site.on("/gone", gone);
  // Only the prefix is fixed; what follows is the error output of the resolver itself.
  EXPECT_THAT(refusal("resolve_url", {{"url", site.url("/gone")}}), StartsWith("execution error (code 1): stderr: "));

  // A later call that finds no runtime keeps the stored bridge.
  EXPECT_EQ(answer("init_python", {{"args", {{"bundle_id", "app.other"}, {"resources_dir", nullptr}}}})["initialized"],
            false);
  // The status describes the stored bridge, not the result of the latest init_python, which was
  // false.
  EXPECT_EQ(answer("python_status"), (json{{"initialized", true}}));
}

// The start-up of a build without an update server: the runtime and its
// shipped yt-dlp are ready, and neither update command fails.
TEST_F(PythonCommands, without_an_update_source_the_start_up_commands_answer_the_shipped_ytdlp) {
  mivo::set_update_source({"", ""});
  const std::string shipped = *mivo::local_ytdlp_version(mivo_python_test::debian_ytdlp_package().parent_path());
  EXPECT_EQ(answer("init_python", python_args("py_runtimes"))["ytdlp_version"], shipped);
  // init_python has to come first: it lays out the runtime whose yt-dlp is answered here, with no
  // resource folder passed this time.
  EXPECT_EQ(answer("ensure_ytdlp", python_args()), (json{{"version", shipped}}));
  EXPECT_THAT(log, HasSubstr("[ytdlp-update] no update source configured: keeping " + shipped + "\n"));
  // `log` is still that of ensure_ytdlp alone, so this says nothing about the other two commands.
  EXPECT_THAT(log, Not(HasSubstr("fail")));
  // With nothing newer known, the installed version also stands as the latest, and the download
  // size is 0.
  EXPECT_EQ(answer("check_ytdlp_update", python_args()), (json{{"download_size", 0},
                                                               {"installed_version", shipped},
                                                               {"latest_version", shipped},
                                                               {"needs_update", false},
                                                               {"plugin", "yt-dlp"}}));
}

TEST_F(PythonCommands, update_commands_report_the_updaters_texts) {
  std::string down;
  {
    // The server ends with this block, leaving an address on which nothing listens any more, so
    // the manifest request itself fails.
    mivo_test::HttpServer gone;
    down = gone.url("");
  }
  // The key can be any text, since the fetch fails before there is a manifest to verify.
  mivo::set_update_source({down, "unused"});
  EXPECT_THAT(refusal("ensure_ytdlp", python_args()), StartsWith("fetch update.json: "));
  EXPECT_THAT(log, HasSubstr("[ytdlp-update] manifest fetch failed: fetch update.json: "));
  EXPECT_THAT(refusal("check_ytdlp_update", python_args()), StartsWith("fetch update.json: "));
  EXPECT_THAT(refusal("init_python", {{"args", json::object()}}), HasSubstr("missing field `bundle_id`"));
}

TEST_F(PythonCommands, install_ffmpeg_installs_from_the_configured_archives_and_ffmpeg_status_sees_it) {
  // Reads the real programs from PATH, so both must be installed on the machine that runs the
  // test.
  const auto binary = [](const char* name) { return mivo_test::Sandbox::read(*mivo_test::find_on_path(name)); };
  // The program lies two folders deep, so the installer has to search the archive for it. The mode
  // 0100755 marks a regular file that everyone may execute.
  const auto nested = [](const std::string& name, const std::string& content) {
    return mivo_zip_test::make_zip({{.name = "release/bin/" + name, .content = content, .unix_mode = 0100755}});
  };
  const std::string ffmpeg = nested("ffmpeg", binary("ffmpeg"));
  const std::string ffprobe = nested("ffprobe", binary("ffprobe"));
  // A proper archive with a matching digest, whose program exits with 1 whatever its arguments;
  // only running it can reveal the failure.
  const std::string failing = nested("ffmpeg", "#!/bin/sh\nexit 1\n");
  // The entry has the right name but is a folder, which must not count as the binary.
  const std::string empty =
      mivo_zip_test::make_zip({{.name = "ffmpeg/", .content = {}, .method = mivo_zip_test::Method::Store}});
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/ffmpeg.zip", ffmpeg}, {"/ffprobe.zip", ffprobe}, {"/failing.zip", failing}, {"/empty.zip", empty}})
    server.on(path, mivo_test::HttpReply{.body = body});
  // Digests are taken from the bodies served, so a case gets past the checksum unless it replaces
  // the digest afterwards. The ffprobe source is good in every case, which leaves ffmpeg as the
  // cause of each error.
  const auto pin = [&](const std::string& ffmpeg_path, const std::string& ffmpeg_body) {
    mivo::set_tool_sources({{"ffmpeg", server.url(ffmpeg_path), mivo::sha256_hex(ffmpeg_body)},
                            {"ffprobe", server.url("/ffprobe.zip"), mivo::sha256_hex(ffprobe)}});
  };

  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> failures = {
      {"wrong digest",
       [&] {
         pin("/ffmpeg.zip", ffmpeg);
         auto s = mivo::tool_sources();
         // As long as a real SHA-256 in hex, 64 digits, so it is refused for its value and not for
         // its form.
         s.ffmpeg.sha256 = std::string(64, 'b');
         mivo::set_tool_sources(s);
       },
       "ffmpeg zip checksum mismatch: expected " + std::string(64, 'b') + ", got " + mivo::sha256_hex(ffmpeg)},
      {"no binary inside", [&] { pin("/empty.zip", empty); }, "ffmpeg binary not found in zip"},
      {"fails -version", [&] { pin("/failing.zip", failing); }, "installed ffmpeg failed validation"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.label);
    c.arrange();
    EXPECT_EQ(refusal("install_ffmpeg"), c.error);
    // A refused install leaves nothing at the final path, even when the program was unpacked and
    // then failed its validation.
    EXPECT_FALSE(fs::exists(support() / "bin/ffmpeg"));
  }

  // Runs in the same folder after the three failures, so it also shows that they do not block a
  // later install.
  pin("/ffmpeg.zip", ffmpeg);
  const std::string installed = (support() / "bin/ffmpeg").string();
  EXPECT_EQ(answer_text("install_ffmpeg"), R"({"installed":true,"path":")" + installed + R"("})");
  // One install_ffmpeg call brings both tools; the answer names only ffmpeg, so the log is what
  // shows ffprobe.
  EXPECT_THAT(log, HasSubstr("[ffprobe] installed successfully at"));
  // The text is cut off after "ffmpeg version " because the rest depends on the machine's build.
  // "system" is false although PATH has an ffmpeg too: the installed copy is the one reported.
  EXPECT_THAT(answer_text("ffmpeg_status"), StartsWith(R"({"installable":true,"installed":true,"path":")" + installed +
                                                       R"(","system":false,"version":"ffmpeg version )"));
}

}  // namespace
