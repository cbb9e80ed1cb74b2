// The updater against real parts: a scripted HTTP server on 127.0.0.1,
// archives made by tar (and by Python's tarfile for hostile ones), and
// signatures made by Debian's minisign with key pairs generated for the run.
#include "updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "mivo/base64.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"
#include "version.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = mivo_shell::updater;
using mivo_test::HttpReply;
using mivo_test::HttpServer;
using mivo_test::Sandbox;

// ---- versions ------------------------------------------------------------

TEST(UpdateVersion, ParsesAndRefuses) {
  // The refusals come from different steps of the parser. "-1.0.0" reads as an empty core with the
  // pre-release "1.0.0", so it fails on the count of parts, while the twenty-digit major number
  // consists of digits only and fails because it does not fit 64 bits.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2.6.1", true},         {"v2.6.1", true},        {"10.20.30", true}, {"1.0.0-alpha.1", true},
      {"1.0.0+build.5", true}, {"1.0.0-rc.1+b2", true}, {"2.6", false},     {"2.6.1.0", false},
      {"02.6.1", false},       {"2.6.x", false},        {"", false},        {"1.0.0-", false},
      {"1.0.0-01", false},     {"1.0.0+", false},       {"-1.0.0", false},  {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    auto v = up::parse_version(c.text);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
    if (!v) {
      EXPECT_NE(v.error().text.find("invalid version `"), std::string::npos) << v.error();
    }
  }
}

TEST(UpdateVersion, OrdersBySemanticPrecedence) {
  // Each is older than the next.
  const std::vector<std::string> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.1",        "1.2.0",         "1.10.0",           "2.6.1",
                                              "2.6.10",       "10.0.0"};
  // Each neighbouring pair is compared both ways, so a comparison that answers "older" regardless
  // of argument order fails too. "beta.2" before "beta.11" needs numeric order, and "alpha.1"
  // before "alpha.beta" needs numbers to sort ahead of words.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    // The result is dereferenced without a check, so a text added to the list has to be one that
    // parse_version accepts.
    auto a = *up::parse_version(ascending[i]);
    auto b = *up::parse_version(ascending[i + 1]);
    EXPECT_LT(up::compare_versions(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(up::compare_versions(b, a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // The parser drops both the "v" and the build part, so nothing is left to tell the two apart.
  EXPECT_EQ(up::compare_versions(*up::parse_version("v2.6.1+linux"), *up::parse_version("2.6.1")), 0);
}

// ---- manifest and addresses -----------------------------------------------

TEST(UpdateManifest, ReadsFieldsAndRefusesBadOnes) {
  // A manifest carries the signature as Base64 of the whole signature text, line breaks included.
  // The reader decodes it, which is why the expectation below is the plain text again.
  const std::string sig = mivo::base64_encode("untrusted comment: x\nAAAA\ntrusted comment: y\nBBBB\n");
  auto m = up::read_update_manifest(R"({"version":"2.7.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",)"
                                    R"("url":"https://example.invalid/a.tar.gz","signature":")" +
                                    sig + R"("})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "2.7.0");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(m->signature, "untrusted comment: x\nAAAA\ntrusted comment: y\nBBBB\n");

  // Release notes and date are left out here: a manifest without them is still valid, and the
  // missing notes come back as an empty optional, not as an empty string.
  auto minimal = up::read_update_manifest(R"({"version":"3.0.0","url":"https://e.invalid/x","signature":"QQ=="})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->notes);

  // Apart from the first text, which is no JSON at all, each entry has one fault in an otherwise
  // complete manifest, so the expected words can only come from the check of that field.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } bad[] = {
      {"not json", "<html>", "expected value"},
      {"no url", R"({"version":"3.0.0","signature":"QQ=="})", "missing field `url`"},
      {"no signature", R"({"version":"3.0.0","url":"https://e.invalid/x"})", "missing field `signature`"},
      {"number version", R"({"version":3,"url":"https://e.invalid/x","signature":"QQ=="})", "invalid type"},
      {"bad version", R"({"version":"three","url":"https://e.invalid/x","signature":"QQ=="})", "invalid version"},
      {"signature not base64", R"({"version":"3.0.0","url":"https://e.invalid/x","signature":"%%"})", "not Base64"},
      {"empty url", R"({"version":"3.0.0","url":"","signature":"QQ=="})", "empty url"},
  };
  for (const auto& c : bad) {
    auto r = up::read_update_manifest(c.text);
    ASSERT_FALSE(r) << c.name;
    // Two searches, because the message has two parts: a prefix common to all manifest errors, and
    // the cause belonging to this case.
    EXPECT_NE(r.error().text.find("invalid update manifest: "), std::string::npos) << c.name << ": " << r.error();
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(UpdateAddress, HttpsAlwaysLoopbackHttpOnlyWhenAllowed) {
  const struct {
    const char* url;
    bool allowed_in_release;
    bool allowed_in_test;
  } cases[] = {
      {"https://updates.example.invalid/mivo/latest", true, true},
      {"http://127.0.0.1:8080/latest", false, true},
      {"http://localhost:8080/latest", false, false},
      {"http://127.0.0.2/latest", false, false},
      {"http://updates.example.invalid/latest", false, false},
      {"ftp://127.0.0.1/latest", false, false},
      {"file:///tmp/latest", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    // The same address is judged with the switch off and then on, so https is shown not to depend
    // on it.
    EXPECT_EQ(static_cast<bool>(up::check_update_address(c.url, false)), c.allowed_in_release) << c.url;
    auto test = up::check_update_address(c.url, true);
    EXPECT_EQ(static_cast<bool>(test), c.allowed_in_test) << c.url;
    if (!test) {
      EXPECT_NE(test.error().text.find("update address not allowed"), std::string::npos);
    }
  }
}

// ---- fixtures: key pairs, trees, archives ------------------------------------

struct KeyPair {
  std::string public_base64;  // the configured form: Base64 of the .pub file
  fs::path secret;
};

// Generates a key pair under keys/ in the sandbox. `name` has to differ between pairs of one test,
// since it alone sets the file names.
KeyPair make_key_pair(const Sandbox& box, const std::string& name) {
  auto pub = box.file("keys/" + name + ".pub");
  auto sec = box.file("keys/" + name + ".key");
  // -W makes a key without a password; otherwise minisign would ask for one here and again at each
  // signing, with nobody to answer.
  auto r = mivo_test::run_command({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  // EXPECT and not ASSERT: a fatal assertion returns without a value, so it cannot be used in a
  // helper that returns one. The other helpers do the same.
  EXPECT_TRUE(r.ok()) << "minisign -G failed (is minisign installed?): " << r.err;
  return {mivo::base64_encode(Sandbox::read(pub)), sec};
}

// Signs `file` and returns the text of the signature. The .minisig file lies beside `file`, so
// signing the same file with a second key writes to the same place; callers keep the returned text
// and not the path.
std::string sign_file(const KeyPair& key, const fs::path& file) {
  fs::path sig = file.string() + ".minisig";
  auto r =
      mivo_test::run_command({"minisign", "-S", "-s", key.secret.string(), "-m", file.string(), "-x", sig.string()});
  EXPECT_TRUE(r.ok()) << r.err;
  return Sandbox::read(sig);
}

// A tree as the install rules lay it out.
void make_tree(const fs::path& root, const std::string& version, const std::string& program_text) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share/applications");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file. The tree is therefore complete on disk when tar reads it right after this function.
  std::ofstream(root / up::kTreeMarker) << version << "\n";
  std::ofstream(root / "bin/mivo") << program_text;
  // A new file has no execute bit, and the installer refuses a tree whose bin/mivo is not
  // executable.
  fs::permissions(root / "bin/mivo", fs::perms(0755));
  std::ofstream(root / "share/applications/app.corvalent.mivo.desktop") << "[Desktop Entry]\nName=Mivo\n";
}

// Every file under `root` with its content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to `root`, and a folder is recorded as "<dir>", so an added, removed
  // or altered file makes two snapshots differ. Modes and times are not recorded, so a change in
  // those alone goes unnoticed.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? Sandbox::read(e.path()) : "<dir>";
  return out;
}

fs::path tar_of(const fs::path& tree, const fs::path& out) {
  // With -C and "." the members are named from the tree's own root, so the marker sits at the top
  // of the archive and not under a folder such as next/. `out` should lie outside `tree`, or tar
  // would meet its own output.
  auto r = mivo_test::run_command({"tar", "-czf", out.string(), "-C", tree.string(), "."});
  EXPECT_TRUE(r.ok()) << r.err;
  return out;
}

// An archive written by Python's tarfile from (name, kind, content) entries,
// for members tar itself will not make (escaping paths, odd types).
fs::path crafted_tar(const Sandbox& box, const std::string& name, const std::string& entries_py) {
  // `entries_py` is pasted between the helper and the closing call, so it must be complete lines
  // of Python, the last one ending in a line break. The default mode 0o644 has no execute bit,
  // which the "program not executable" case relies on. Parent folders are not added by themselves:
  // a case may hold bin/mivo without a member for bin.
  auto script = box.write("craft_" + name + ".py",
                          "import io, sys, tarfile\n"
                          "out = tarfile.open(sys.argv[1], 'w:gz')\n"
                          "def add(n, kind='file', data=b'', target='', mode=0o644):\n"
                          "    i = tarfile.TarInfo(n); i.mode = mode\n"
                          "    if kind == 'dir': i.type = tarfile.DIRTYPE; i.mode = 0o755\n"
                          "    elif kind == 'sym': i.type = tarfile.SYMTYPE; i.linkname = target\n"
                          "    elif kind == 'hard': i.type = tarfile.LNKTYPE; i.linkname = target\n"
                          "    elif kind == 'fifo': i.type = tarfile.FIFOTYPE\n"
                          "    else: i.size = len(data)\n"
                          "    out.addfile(i, io.BytesIO(data) if kind == 'file' else None)\n" +
                              entries_py + "out.close()\n");
  auto archive = box.file(name + ".tar.gz");
  auto r = mivo_test::run_command({"/usr/bin/python3", script.string(), archive.string()});
  EXPECT_TRUE(r.ok()) << r.err;
  return archive;
}

// A small tree that the installer accepts: marker, folders and an executable program. Cases append
// one or two members to it, so a refusal is due to those and not to something missing. The doubled
// backslash leaves "\n" for Python to interpret, which makes the marker "3.0.0" with a line break.
constexpr const char* kGoodEntries =
    "add('.mivo-tree', data=b'3.0.0\\n')\n"
    "add('bin', 'dir')\n"
    "add('bin/mivo', data=b'new program', mode=0o755)\n"
    "add('share', 'dir')\n";

// ---- check, download, install --------------------------------------------------

class UpdaterTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and both key pairs write into `box`,
  // so it has to stay above them. The fixture is built anew for each test, so servers, files and
  // keys are not carried over.
  Sandbox box;
  HttpServer server;
  KeyPair key = make_key_pair(box, "release");
  // Its public half is never configured; it exists to make a well-formed signature by the wrong
  // signer.
  KeyPair other_key = make_key_pair(box, "other");

  // Target and architecture keep their defaults, linux and x86_64, which gives the path that
  // offer() registers. The tree is empty, so these settings can check and download; a test that
  // installs sets `tree` itself. Plain http has to be allowed because the test server speaks it.
  up::UpdaterSettings settings(const std::string& current = "2.6.1") {
    return up::UpdaterSettings{.current_version = current,
                               .endpoints = {server.url("/mivo/updates/{{target}}/{{arch}}/latest")},
                               .public_key = key.public_base64,
                               .allow_loopback_http = true,
                               .tree = {}};
  }

  // Serves `archive` at /dl/update.tar.gz with a manifest offering `version`.
  void offer(const std::string& version, const fs::path& archive, const std::string& signature) {
    // Registering a path again replaces its reply, which lets the tests call this in a loop.
    // `version` is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
    // `signature` is the plain text; the Base64 step happens here.
    server.on("/dl/update.tar.gz", HttpReply{.file = archive});
    server.on("/mivo/updates/linux/x86_64/latest",
              HttpReply{.headers = {{"Content-Type", "application/json"}},
                        .body = R"({"version":")" + version + R"(","notes":"Better","url":")" +
                                server.url("/dl/update.tar.gz") + R"(","signature":")" +
                                mivo::base64_encode(signature) + R"("})"});
  }
};

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  // A pre-release counts as newer when its numbers are: 2.6.2-rc.1 is offered to 2.6.1 because the
  // patch number decides before the pre-release is looked at. From 2.7.0-rc.1 to 2.7.0 the numbers
  // tie, and the missing pre-release makes the offer newer.
  const struct {
    const char* current;
    const char* offered;
    bool expect_offer;
  } cases[] = {{"2.6.1", "2.7.0", true},      {"2.6.1", "2.6.1", false},     {"2.6.1", "2.6.0", false},
               {"2.6.1", "2.6.2-rc.1", true}, {"2.7.0-rc.1", "2.7.0", true}, {"2.6.1", "v10.0.0", true}};
  for (const auto& c : cases) {
    // Neither the archive nor the signature is real. A check reads the manifest only and leaves
    // both to the download, so these placeholders must not make it fail.
    offer(c.offered, box.write("a.tar.gz", "x"), "sig");
    auto result = up::Updater(settings(c.current)).check();
    ASSERT_TRUE(result) << c.offered << ": " << result.error();
    EXPECT_EQ(result->has_value(), c.expect_offer) << c.current << " -> " << c.offered;
    if (*result) {
      // The version is passed on as the manifest wrote it: "v10.0.0" keeps its "v" although the
      // comparison ignores it.
      EXPECT_EQ((*result)->version, c.offered);
      EXPECT_EQ((*result)->current_version, c.current);
      EXPECT_EQ((*result)->body, "Better");
      EXPECT_EQ((*result)->signature, "sig");
    }
  }
  // The placeholders were filled in for this platform.
  EXPECT_EQ(server.count("/mivo/updates/linux/x86_64/latest"), std::size(cases));
}

TEST_F(UpdaterTest, CheckAnswersOfTheEndpoint) {
  // Only 204 means "no update"; other failures must surface as errors so they are not mistaken for
  // being up to date. In the last case the manifest is well formed and newer, yet the check itself
  // refuses it over the archive's address, before a download could begin.
  const struct {
    const char* name;
    HttpReply reply;
    bool ok;
    const char* error;
  } cases[] = {
      {"no content", HttpReply{.status = 204}, true, ""},
      {"server error", HttpReply{.status = 500, .body = "oops"}, false, "http status 500"},
      {"not found", HttpReply{.status = 404}, false, "http status 404"},
      {"not json", HttpReply{.body = "<html></html>"}, false, "invalid update manifest"},
      {"archive over plain http elsewhere",
       HttpReply{.body = R"({"version":"9.0.0","url":"http://example.invalid/a.tar.gz","signature":"QQ=="})"}, false,
       "update address not allowed"},
  };
  for (const auto& c : cases) {
    server.on("/mivo/updates/linux/x86_64/latest", c.reply);
    auto result = up::Updater(settings()).check();
    // Fatal, because the branch below reads either the value or the error and needs to know which
    // one is there.
    ASSERT_EQ(static_cast<bool>(result), c.ok) << c.name;
    if (result) {
      EXPECT_FALSE(result->has_value()) << c.name;
    } else {
      EXPECT_NE(result.error().text.find(c.error), std::string::npos) << c.name << ": " << result.error();
    }
  }
}

TEST_F(UpdaterTest, WithoutAKeyOrOverPlainHttpNothingIsAsked) {
  // The endpoint would answer properly, so the two refusals below can only come from the settings.
  server.on("/mivo/updates/linux/x86_64/latest", HttpReply{.status = 204});
  auto no_key = settings();
  no_key.public_key.clear();
  auto refused = up::Updater(no_key).check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("no update signing key"), std::string::npos) << refused.error();

  auto release = settings();
  release.allow_loopback_http = false;
  auto plain = up::Updater(release).check();
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text.find("https is required"), std::string::npos) << plain.error();
  // Both refusals must happen before the network is touched. An error text alone would not show
  // that, as it could also follow a request.
  EXPECT_EQ(server.requests().size(), 0u);
}

struct Recorded {
  std::vector<up::DownloadEvent> events;
  up::DownloadListener listener() {
    // The listener holds a pointer to this object, so the object has to outlive the download and
    // must not be moved while the listener is in use.
    return [this](const up::DownloadEvent& e) { events.push_back(e); };
  }
};

TEST_F(UpdaterTest, DownloadReportsProgressAndVerifiesTheSignature) {
  // Incompressible, so the archive spans several progress steps.
  std::mt19937 noise(7);
  // 1 << 20 is 1,048,576 bytes. The fixed seed gives the same bytes on each run, so a failure can
  // be repeated.
  std::string program(1 << 20, '\0');
  for (auto& c : program) c = static_cast<char>(noise());
  make_tree(box.path() / "next", "3.0.0", program);
  auto archive = tar_of(box.path() / "next", box.file("update.tar.gz"));
  offer("3.0.0", archive, sign_file(key, archive));
  up::Updater updater(settings());
  auto offered = updater.check();
  // The two stars test different things: that the check succeeded, and that it found an offer. The
  // message picks its text accordingly, since error() may be asked only of a failed result.
  ASSERT_TRUE(offered && *offered) << (offered ? "no offer" : offered.error().text);

  Recorded seen;
  auto bytes = updater.download(**offered, seen.listener());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, Sandbox::read(archive));
  // Started and at least two Progress events. With fewer, the archive would have arrived in one
  // piece and the summing below would prove little.
  ASSERT_GE(seen.events.size(), 3u);
  EXPECT_EQ(seen.events.front().kind, up::DownloadEvent::Kind::Started);
  EXPECT_EQ(seen.events.front().content_length, fs::file_size(archive));
  std::uint64_t sum = 0;
  // Starts at 1 because event 0 is Started. Requiring Progress for the rest also shows that
  // download() does not send Finished itself; its caller adds that.
  for (std::size_t i = 1; i < seen.events.size(); ++i) {
    EXPECT_EQ(seen.events[i].kind, up::DownloadEvent::Kind::Progress);
    sum += seen.events[i].chunk_length;
  }
  EXPECT_EQ(sum, fs::file_size(archive));
}

TEST_F(UpdaterTest, BadDownloadsAreRefusedBeforeAnyInstall) {
  make_tree(box.path() / "next", "3.0.0", "new program");
  auto archive = tar_of(box.path() / "next", box.file("update.tar.gz"));
  const std::string good_sig = sign_file(key, archive);
  std::string tampered_bytes = Sandbox::read(archive);
  // Flips one bit in the middle. The length stays the same, so no size check can notice it and
  // only the signature can.
  tampered_bytes[tampered_bytes.size() / 2] ^= 0x20;
  auto tampered = box.write("tampered.tar.gz", tampered_bytes);

  // Each case must fail for its own reason. A signature by the other key is valid in itself, so it
  // has to be turned away by its key id, while the tampered archive carries the right key id and
  // fails in the verification proper. The truncated case has a good signature for the full archive
  // and must already end as a failed download.
  const struct {
    const char* name;
    fs::path served;
    std::string signature;
    std::optional<std::size_t> cut_after;
    int status;
    const char* error;
  } cases[] = {
      {"tampered archive", tampered, good_sig, std::nullopt, 200, "signature verification failed"},
      {"signed by another key", archive, sign_file(other_key, archive), std::nullopt, 200, "key id mismatch"},
      {"not a signature", archive, "garbage", std::nullopt, 200, "invalid signature file"},
      {"truncated download", archive, good_sig, std::size_t{100}, 200, "download failed"},
      {"server error", archive, good_sig, std::nullopt, 503, "http status 503"},
  };
  for (const auto& c : cases) {
    offer("3.0.0", c.served, c.signature);
    // Has to come after offer(), which registers a plain reply for the same path. The manifest
    // stays intact, so the check succeeds and the failure arises in the download.
    server.on("/dl/update.tar.gz", HttpReply{.status = c.status, .file = c.served, .cut_after = c.cut_after});
    up::Updater updater(settings());
    auto offered = updater.check();
    ASSERT_TRUE(offered && *offered) << c.name;
    Recorded seen;
    auto bytes = updater.download(**offered, seen.listener());
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_NE(bytes.error().text.find(c.error), std::string::npos) << c.name << ": " << bytes.error();
  }
}

TEST_F(UpdaterTest, InstallSwapsTheTreeAndKeepsThePreviousBeside) {
  // The tree gets a parent folder of its own, because the installer works beside the tree and the
  // test lists what is left there.
  const fs::path tree = box.path() / "opt/mivo";
  make_tree(tree, "2.6.1", "old program");
  make_tree(box.path() / "next", "3.0.0", "new program");
  auto archive = Sandbox::read(tar_of(box.path() / "next", box.file("update.tar.gz")));

  // The executable's folder is bin, and that folder's parent holds the marker, so the tree is
  // found from the program's path alone.
  ASSERT_EQ(up::installed_tree_of(tree / "bin/mivo"), tree);
  auto s = settings();
  s.tree = tree;
  // The offer has a version but no signature: install() compares the version with the marker in
  // the archive and takes the bytes as already verified by download().
  auto installed = up::Updater(s).install(up::UpdateOffer{.version = "3.0.0"}, archive);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(Sandbox::read(tree / "bin/mivo"), "new program");
  EXPECT_EQ(Sandbox::read(tree / up::kTreeMarker), "3.0.0\n");
  struct stat st {};
  ASSERT_EQ(stat((tree / "bin/mivo").c_str(), &st), 0);
  // The archive's file mode has to survive unpacking, otherwise the updated program could not be
  // started.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(Sandbox::read(box.path() / "opt/.mivo.previous/bin/mivo"), "old program");
  // Nothing else is left beside the tree.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(box.path() / "opt")) beside.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with the exact list.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".mivo.previous", "mivo"}));
}

TEST_F(UpdaterTest, AFailedInstallLeavesTheTreeUntouched) {
  const fs::path tree = box.path() / "opt/mivo";
  make_tree(tree, "2.6.1", "old program");
  // Taken once before the loop, and all cases share the tree, so damage done by one case cannot
  // pass as the starting state of the next.
  const auto before = snapshot(tree);
  make_tree(box.path() / "next", "3.0.0", "new program");
  auto good = Sandbox::read(tar_of(box.path() / "next", box.file("good.tar.gz")));

  // In "chained links", bin/a leads to bin itself. Read as plain text, a/a/../.. ends in bin;
  // followed on disk, both steps through a stay in bin, the first ".." reaches the root and the
  // second leaves the tree. The "later link" case stores the same pair in reverse, so bin/b names
  // a link that does not exist yet when it is unpacked, and judging each link on arrival would
  // miss it. Links in a loop reach no place at all and are refused with the same words.
  const struct {
    const char* name;
    std::string archive;
    const char* version;
    const char* error;
  } cases[] = {
      {"other version inside", good, "3.1.0", "holds version 3.0.0 instead of 3.1.0"},
      {"not an archive", "definitely not a tar file", "3.0.0", "cannot read the update archive"},
      {"truncated archive", good.substr(0, good.size() / 2), "3.0.0", "cannot read the update archive"},
      {"no program",
       Sandbox::read(crafted_tar(box, "noprog", "add('.mivo-tree', data=b'3.0.0\\n')\nadd('bin', 'dir')\n")), "3.0.0",
       "no executable bin/mivo"},
      {"program not executable",
       Sandbox::read(crafted_tar(box, "noexec", "add('.mivo-tree', data=b'3.0.0\\n')\nadd('bin/mivo', data=b'x')\n")),
       "3.0.0", "no executable bin/mivo"},
      {"no marker", Sandbox::read(crafted_tar(box, "nomark", "add('bin/mivo', data=b'x', mode=0o755)\n")), "3.0.0",
       "not an installed tree"},
      {"foreign top-level entry",
       Sandbox::read(crafted_tar(box, "extra", std::string(kGoodEntries) + "add('etc/passwd', data=b'x')\n")), "3.0.0",
       "holds etc"},
      {"path escaping upwards",
       Sandbox::read(crafted_tar(box, "dotdot", std::string(kGoodEntries) + "add('../escaped', data=b'x')\n")), "3.0.0",
       "cannot unpack"},
      {"absolute path",
       Sandbox::read(crafted_tar(box, "abs", std::string(kGoodEntries) + "add('/tmp/mivo-escaped', data=b'x')\n")),
       "3.0.0", "cannot unpack"},
      {"link out of the tree",
       Sandbox::read(crafted_tar(box, "sym", std::string(kGoodEntries) + "add('share/x', 'sym', target='../../..')\n")),
       "3.0.0", "link out of the tree"},
      {"hard link",
       Sandbox::read(
           crafted_tar(box, "hard", std::string(kGoodEntries) + "add('share/h', 'hard', target='bin/mivo')\n")),
       "3.0.0", "hard link"},
      // Each link looks harmless alone; followed through the other, bin/b
      // leads to the folder above the tree.
      {"chained links",
       Sandbox::read(crafted_tar(box, "chain",
                                 std::string(kGoodEntries) + "add('bin/a', 'sym', target='.')\n"
                                                             "add('bin/b', 'sym', target='a/a/../..')\n")),
       "3.0.0", "link out of the tree (bin/b)"},
      {"a later link turning an earlier one outwards",
       Sandbox::read(crafted_tar(box, "later",
                                 std::string(kGoodEntries) + "add('bin/b', 'sym', target='a/a/../..')\n"
                                                             "add('bin/a', 'sym', target='.')\n")),
       "3.0.0", "link out of the tree (bin/b)"},
      {"a link out of its own folder",
       Sandbox::read(crafted_tar(box, "up", std::string(kGoodEntries) + "add('bin/up', 'sym', target='../..')\n")),
       "3.0.0", "link out of the tree (bin/up)"},
      {"links in a loop",
       Sandbox::read(crafted_tar(box, "loop",
                                 std::string(kGoodEntries) + "add('share/p', 'sym', target='q')\n"
                                                             "add('share/q', 'sym', target='p')\n")),
       "3.0.0", "link out of the tree (share/p)"},
      {"device or fifo",
       Sandbox::read(crafted_tar(box, "fifo", std::string(kGoodEntries) + "add('share/f', 'fifo')\n")), "3.0.0",
       "not a file or folder"},
  };
  auto s = settings();
  s.tree = tree;
  for (const auto& c : cases) {
    // Called directly with the bytes, without a signature: these checks must hold by themselves
    // even for an archive that passed verification.
    auto installed = up::Updater(s).install(up::UpdateOffer{.version = c.version}, c.archive);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().text.find(c.error), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_EQ(snapshot(tree), before) << c.name;
    std::size_t beside = 0;
    for (const auto& e : fs::directory_iterator(box.path() / "opt")) beside += e.path().filename() != "mivo";
    // Zero also rules out .mivo.previous: a failed install must not get as far as setting the old
    // tree aside.
    EXPECT_EQ(beside, 0u) << c.name << ": the unpacked files were not removed";
  }
  // These look for the files that the absolute and the "../" member would have created. The
  // installer unpacks in a folder beside the tree, so "../escaped" would land in opt/. A leftover
  // file of the first name in /tmp would fail this test as well.
  EXPECT_FALSE(fs::exists("/tmp/mivo-escaped"));
  EXPECT_FALSE(fs::exists(box.path() / "opt/escaped"));
}

TEST_F(UpdaterTest, LinksThatLeadInsideTheTreeAreKept) {
  const fs::path tree = box.path() / "opt/mivo";
  make_tree(tree, "2.6.1", "old program");
  // The counterpart to the refused links. bin/tool goes up to the root and down into share, and
  // share/mivo passes through bin/here, which is bin itself, to reach bin/mivo. A rule against
  // ".." or against links through links would wrongly refuse these.
  auto archive =
      Sandbox::read(crafted_tar(box, "links",
                                std::string(kGoodEntries) + "add('share/tool', data=b'tool')\n"
                                                            "add('bin/tool', 'sym', target='../share/tool')\n"
                                                            "add('bin/here', 'sym', target='.')\n"
                                                            "add('share/mivo', 'sym', target='../bin/here/mivo')\n"));
  auto s = settings();
  s.tree = tree;
  auto installed = up::Updater(s).install(up::UpdateOffer{.version = "3.0.0"}, archive);
  ASSERT_TRUE(installed) << installed.error();
  // The stored target must still be the relative text from the archive. Had it been rewritten to a
  // full path in the unpacking folder, it would dangle once that folder is renamed to the tree.
  EXPECT_EQ(fs::read_symlink(tree / "bin/tool"), "../share/tool");
  // Reading follows the link, so this shows that it resolves from the tree's final place.
  EXPECT_EQ(Sandbox::read(tree / "bin/tool"), "tool");
  EXPECT_EQ(Sandbox::read(tree / "share/mivo"), "new program");
}

TEST_F(UpdaterTest, OnlyADedicatedTreeIsReplaced) {
  make_tree(box.path() / "next", "3.0.0", "new program");
  auto archive = Sandbox::read(tar_of(box.path() / "next", box.file("update.tar.gz")));
  // A shared prefix (as /usr/local) that happens to hold the marker.
  const fs::path shared = box.path() / "usr/local";
  // Marker, bin and share make this look like a proper tree; the lib folder added next is the only
  // sign that other software lives here. Swapping the whole folder would take lib away with it, so
  // the install must refuse and name it.
  make_tree(shared, "2.6.1", "old program");
  fs::create_directories(shared / "lib");
  auto s = settings();
  s.tree = shared;
  auto refused = up::Updater(s).install(up::UpdateOffer{.version = "3.0.0"}, archive);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("holds lib"), std::string::npos) << refused.error();
  EXPECT_EQ(Sandbox::read(shared / "bin/mivo"), "old program");

  // A program run from a build folder has no tree and cannot install.
  EXPECT_TRUE(up::installed_tree_of(box.path() / "build/app/mivo").empty());
  // settings() leaves the tree empty, as for such a program. The archive is a good one, so the
  // refusal is due to the missing tree alone.
  auto no_tree = up::Updater(settings()).install(up::UpdateOffer{.version = "3.0.0"}, archive);
  ASSERT_FALSE(no_tree);
  EXPECT_NE(no_tree.error().text.find("not an installed tree"), std::string::npos) << no_tree.error();
}

}  // namespace
