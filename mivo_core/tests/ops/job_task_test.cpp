// Job-manifest tasks end to end: a real core on a sandbox, the built-in
// task bodies, scriptable servers on 127.0.0.1 and small script plugins.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "mivo/operations.hpp"
#include "mivo/page_preview.hpp"
#include "mivo/task_bodies.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mivo_test::HttpReply;
using mivo_test::HttpRequest;
using nlohmann::json;

// The bytes climb from the seed and start over after 13: seed 'a' gives "abcdefghijklm", then 'a'
// again. Bytes that are lost, swapped or shifted by a little therefore show in a comparison, which
// a run of equal bytes would hide.
std::string bytes(std::size_t n, char seed) {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 13);
  return s;
}

class JobTaskTest : public ::testing::Test {
 protected:
  // Runs once the members below are built, so both the core and the plugin host exist when the
  // built-in bodies are handed over.
  JobTaskTest() { session.core().set_task_bodies(mivo::builtin_task_bodies(plugins)); }

  std::string add_job(const json& manifest) { return session.core().add_task(mivo::TaskSpec::Custom{manifest.dump()}); }

  // Waits for the task's end event and returns it.
  json end_of(const std::string& id) {
    // Polls for whichever end comes first, with up to 1 ms per type and 50 ms between rounds, so
    // it gives up after some 20 seconds. The failure is then recorded and a null JSON value
    // returned, on which the caller's own checks fail too.
    for (int i = 0; i < 400; ++i) {
      for (const char* type : {"TaskCompleted", "TaskFailed", "TaskStopped"}) {
        if (auto e = session.wait_for(type, id, 1ms)) {
          // The session has to settle before the end is handed back, because the callers go on to
          // compare files, database rows and event lists.
          EXPECT_TRUE(session.settle());
          return *e;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "task " << id << " did not end";
    return {};
  }

  // Keeps the order in which the session lists the events, so index 0 is the earliest of its type
  // and back() the latest.
  std::vector<json> events_for(const std::string& id, const std::string& type) {
    std::vector<json> out;
    for (auto& e : session.events_of(type)) {
      if (e["task_id"] == id) out.push_back(e);
    }
    return out;
  }

  // A plugin list entry for a script, with its checksum from b3sum.
  static json listed(const std::string& id, const fs::path& program) {
    // The checksum is taken from the file as it is now, so a script must be complete before it is
    // listed. Tests that need changing answers let the script read a second file and rewrite that
    // one. The digest is 64 hex digits; cutting there drops the newline.
    const auto sum = mivo_test::run_command({"b3sum", "--no-names", program.string()});
    EXPECT_TRUE(sum.ok()) << sum.err;
    return {{"id", id}, {"cmd_path", program.string()}, {"cmd_checksum", sum.out.substr(0, 64)}};
  }

  fs::path script(const std::string& name, const std::string& body) {
    // The file needs the execute bit as well as the "#!" line, because it is started as a program
    // by its path.
    const fs::path path = sandbox.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The order matters: the session is built on the sandbox, and the plugin host sends its events
  // to the session's core. Destruction runs the other way, so the host goes first and the sandbox
  // last.
  mivo_test::Sandbox sandbox;
  mivo_test::CoreSession session{sandbox};
  mivo::PluginHost plugins{mivo::event_sink(session.core())};
};

TEST_F(JobTaskTest, two_files_with_probe_run_in_plan_order_and_report_their_ends_at_the_end) {
  mivo_test::HttpServer server;
  server.on("/a.bin", HttpReply{.body = bytes(1000, 'a')});
  server.on("/b.bin", HttpReply{.body = bytes(2000, 'b')});
  const std::string id = add_job(
      {{"options", {{"probe", true}}}, {"files", {{{"url", server.url("/a.bin")}}, {{"url", server.url("/b.bin")}}}}});
  const json end = end_of(id);
  EXPECT_EQ(end["type"], "TaskCompleted");
  // The probes count as 0 bytes, so the job's size is that of the two downloads, 1000 + 2000.
  EXPECT_EQ(end["size"], 3000);
  EXPECT_TRUE(mivo_test::Sandbox::read(session.data_dir() / "a.bin") == bytes(1000, 'a'));
  EXPECT_TRUE(mivo_test::Sandbox::read(session.data_dir() / "b.bin") == bytes(2000, 'b'));

  // Pre-pass HEAD, probe HEAD, the downloader's HEAD, then its GET.
  std::vector<std::string> a_methods;
  // The list of methods shows which step talked to the server, and how often.
  for (const auto& r : server.requests("/a.bin")) a_methods.push_back(r.method);
  EXPECT_EQ(a_methods, (std::vector<std::string>{"HEAD", "HEAD", "HEAD", "GET"}));

  // Every start comes first, every end after all plans ended, in end order.
  std::vector<std::string> sequence;
  for (const auto& e : session.events()) {
    // Events that belong to no task have no task_id; the default "" keeps them from matching.
    if (e.value("task_id", "") != id) continue;
    const std::string type = e["type"];
    if (type == "OperationStarted" || type == "OperationCompleted") {
      // Cutting 9 letters takes off "Operation", and the size is added where the event has one,
      // which gives "Started a.bin" and "Completed a.bin 1000".
      sequence.push_back(type.substr(9) + " " + fs::path(e["url"].get<std::string>()).filename().string() +
                         (e.contains("size") ? " " + std::to_string(e["size"].get<int>()) : ""));
    }
  }
  // Each file appears twice because its probe and its download are separate plans; the completion
  // with size 0 is the probe's.
  EXPECT_EQ(sequence, (std::vector<std::string>{"Started a.bin", "Started a.bin", "Started b.bin", "Started b.bin",
                                                "Completed a.bin 0", "Completed a.bin 1000", "Completed b.bin 0",
                                                "Completed b.bin 2000"}));
  bool job_progress = false;
  // Progress of a single file names it in file_url; an event without that field speaks for the
  // whole job.
  for (const auto& p : events_for(id, "Progress")) job_progress |= !p.contains("file_url");
  EXPECT_TRUE(job_progress) << "the job's size was known, so job-wide progress is sent";

  const auto history = session.rows("SELECT url, path, size, error FROM history ORDER BY id", 4);
  ASSERT_EQ(history.size(), 4u);
  // A probe gets a history row as well, with an empty path, size 0 and no error. The second
  // argument of rows() is the number of columns selected.
  EXPECT_EQ(history[0], (std::vector<std::string>{server.url("/a.bin"), "", "0", "NULL"}));
  EXPECT_EQ(history[1][1], (session.data_dir() / "a.bin").string());
  EXPECT_EQ(history[3][2], "2000");
  EXPECT_TRUE(session.rows("SELECT id FROM tasks", 1).empty()) << "a completed job leaves no task row";
  // The core still knows the finished task although its row is gone from the database.
  EXPECT_EQ(session.core().get_task(id)->status, "Completed");
  // The record names the output of the last success, here the second download.
  EXPECT_EQ(session.core().task_record(id)->file_path, (session.data_dir() / "b.bin").string());
}

TEST_F(JobTaskTest, a_server_error_is_retried_a_missing_file_is_not_and_the_job_fails_with_the_first_failure) {
  mivo_test::HttpServer server;
  // HEAD requests are answered well and not counted, so the 503 falls on the first download
  // attempt and not on an earlier look at the file. The counter sits behind a shared pointer, so
  // copies of the handler count together.
  server.on("/flaky.bin", mivo_test::HttpHandler([n = std::make_shared<int>(0)](const HttpRequest& q) {
              if (q.method == "HEAD") return HttpReply{.status = 200, .headers = {{"Content-Length", "10"}}};
              return ++*n == 1 ? HttpReply{.status = 503} : HttpReply{.body = "0123456789"};
            }));
  server.on("/missing.bin", HttpReply{.status = 404});
  const std::string id =
      add_job({{"options", {{"retry_backoff_ms", 1}, {"retry_jitter_ms", 0}}},
               {"files", {{{"url", server.url("/flaky.bin")}}, {{"url", server.url("/missing.bin")}}}}});
  const json end = end_of(id);
  EXPECT_EQ(end["type"], "TaskFailed");
  // An HTTP failure's code is 20000 plus the status: 404 gives 20404 here, and 503 gives 20503
  // further down.
  EXPECT_EQ(end["code"], 20404);
  EXPECT_EQ(end["message"], "http status 404 Not Found");
  // The file that healed stays on disk although the job as a whole fails.
  EXPECT_EQ(mivo_test::Sandbox::read(session.data_dir() / "flaky.bin"), "0123456789");

  auto gets = [&](const char* path) {
    std::size_t n = 0;
    // The comparison adds 1 or 0. HEAD requests are left out because they are not attempts at the
    // download.
    for (const auto& r : server.requests(path)) n += r.method == "GET";
    return n;
  };
  EXPECT_EQ(gets("/flaky.bin"), 2u);
  EXPECT_EQ(gets("/missing.bin"), 1u);
  const auto failed = events_for(id, "OperationFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["url"], server.url("/missing.bin"));
  EXPECT_EQ(failed[0]["error"]["op_url"], server.url("/missing.bin"));
  EXPECT_EQ(events_for(id, "OperationStarted").size(), 2u) << "one start per plan, not per attempt";
  EXPECT_EQ(session.rows("SELECT status FROM tasks", 1), (std::vector<std::vector<std::string>>{{"Failed"}}));
  EXPECT_EQ(session.rows("SELECT url, path, error FROM history WHERE error IS NOT NULL", 3),
            (std::vector<std::vector<std::string>>{{server.url("/missing.bin"), "", "http status 404 Not Found"}}));
}

TEST_F(JobTaskTest, retries_wait_out_the_doubling_back_off) {
  // Three 503s, then the file: with a 250 ms back-off capped at 600 ms the
  // server must see gaps of at least 250, 500 and 600 ms between the GETs.
  using Clock = std::chrono::steady_clock;
  // Held by shared pointers because the handler keeps its own copies of them, which see the same
  // list and the same mutex as the test.
  auto gets = std::make_shared<std::vector<Clock::time_point>>();
  auto lock = std::make_shared<std::mutex>();
  mivo_test::HttpServer server;
  server.on("/slow-to-heal.bin", mivo_test::HttpHandler([gets, lock](const HttpRequest& q) {
              if (q.method == "HEAD") return HttpReply{.status = 200, .headers = {{"Content-Length", "4"}}};
              std::lock_guard guard(*lock);
              gets->push_back(Clock::now());
              // The time is stored before the count is read, so GETs one to three get a 503 and
              // the fourth the file. The job sets no limit and the default is 3, so that number
              // counts the retries after the first try, not the tries in all.
              return gets->size() <= 3 ? HttpReply{.status = 503} : HttpReply{.body = "heal"};
            }));
  const std::string id =
      add_job({{"options", {{"retry_backoff_ms", 250}, {"retry_max_backoff_ms", 600}, {"retry_jitter_ms", 0}}},
               {"files", {{{"url", server.url("/slow-to-heal.bin")}}}}});
  ASSERT_EQ(end_of(id)["type"], "TaskCompleted");
  // The server may still be running its handler, so the list is read under the same lock.
  std::lock_guard guard(*lock);
  ASSERT_EQ(gets->size(), 4u);
  // The back-off doubles from 250 to 500 and would be 1000 for the third retry, but the ceiling
  // makes it 600. These are lower bounds, as a busy machine can add to each gap.
  const std::chrono::milliseconds least[] = {250ms, 500ms, 600ms};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE((*gets)[i + 1] - (*gets)[i], least[i]) << "retry " << i + 1 << " came before its back-off";
  }
}

// A server that asks for Basic credentials and, once given, sends the
// file on to another origin.
TEST_F(JobTaskTest, credentials_from_the_probe_reach_the_download_but_never_another_origin) {
  // Declared before the redirecting server, whose handler refers to it, so it is also destroyed
  // after that server. Its different port makes it another origin although the host is the same.
  mivo_test::HttpServer other;
  other.on("/file.bin", HttpReply{.body = bytes(500, 'f')});
  mivo_test::HttpServer server;
  server.on("/secure.bin", mivo_test::HttpHandler([&](const HttpRequest& q) {
              // Without the right header the answer is 401, so the redirect can be reached just
              // with the credentials. The "ä" in the password makes their byte encoding matter,
              // which plain ASCII letters would not show.
              if (q.header("Authorization").value_or("") != "Basic dXNlcjpww6Q=") return HttpReply{.status = 401};
              return HttpReply{.status = 302, .headers = {{"Location", other.url("/file.bin")}}};
            }));
  json asked;
  session.respond_with([&](const std::string& name, const json& payload) {
    // Records what the core asked for, to be compared once the job is over; the same credentials
    // are given to whatever question comes.
    if (name == "credential_required") asked = payload;
    return std::string(R"({"username":"user","password":"pä"})");
  });
  const std::string id = add_job({{"options", {{"probe", true}}}, {"files", {{{"url", server.url("/secure.bin")}}}}});
  const json end = end_of(id);
  EXPECT_EQ(end["type"], "TaskCompleted") << end.dump();
  EXPECT_EQ(asked, (json{{"url", server.url("/secure.bin")}, {"insecure", true}}));
  // The file is named after the URL in the manifest, not after the place the redirect led to.
  EXPECT_TRUE(mivo_test::Sandbox::read(session.data_dir() / "secure.bin") == bytes(500, 'f'));

  std::size_t authorised_gets = 0;
  for (const auto& r : server.requests("/secure.bin")) {
    // Counts GETs with credentials; the manifest holds no headers, so these can come just from the
    // answer given during the probe.
    authorised_gets += r.method == "GET" && r.header("Authorization").has_value();
  }
  EXPECT_EQ(authorised_gets, 1u) << "the download of the probed file carries the credentials";
  // Without a request the loop below would check nothing and pass, so one has to be there.
  ASSERT_FALSE(other.requests().empty());
  for (const auto& r : other.requests()) EXPECT_FALSE(r.header("Authorization")) << r.method << " leaked them";
}

TEST_F(JobTaskTest, credential_replies_that_do_not_give_both_fields_fail_the_probe) {
  mivo_test::HttpServer server;
  server.on("/secure.bin", HttpReply{.status = 401});
  struct Case {
    const char* reply;
    int code;
    const char* message;
  };
  // A missing password and one that is no string are refused with 40001 before any login. An empty
  // string does count as a password: it is tried, and the server's own 401 decides the case.
  for (const Case& c : {Case{R"({"username":"u"})", 40001, "missing credentials"},
                        Case{R"({"username":"u","password":5})", 40001, "missing credentials"},
                        Case{R"({"username":"u","password":""})", 20401, "http status 401 Unauthorized"}}) {
    SCOPED_TRACE(c.reply);
    // Each round installs its own responder, since the lambda refers to the case of this round.
    session.respond_with([&](const std::string&, const json&) { return std::string(c.reply); });
    const std::string id = add_job({{"options", {{"probe", true}}}, {"files", {{{"url", server.url("/secure.bin")}}}}});
    const json end = end_of(id);
    EXPECT_EQ(end["type"], "TaskFailed");
    const auto failed = events_for(id, "OperationFailed");
    // The failed probe does not stop the job; the download of the same file is still tried and
    // fails as well.
    ASSERT_EQ(failed.size(), 2u) << "the probe, then the download";
    EXPECT_EQ(failed[0]["code"], c.code);
    EXPECT_EQ(failed[0]["message"], c.message);
    EXPECT_EQ(end["code"], c.code) << "the job ends with the first failure";
  }
}

TEST_F(JobTaskTest, plugin_plan_lists_segments_fetches_them_and_joins_them) {
  mivo_test::HttpServer server;
  // The segments differ in length, 100, 200 and 300 bytes, and in seed, 'k', 'l' and 'm', so a
  // wrong order or a missing piece changes the joined file.
  for (int i = 0; i < 3; ++i) server.on(fmt::format("/seg{}", i), HttpReply{.body = bytes(100 * (i + 1), 'k' + i)});
  server.on("/v/index.m3u8", HttpReply{.body = "#EXTM3U\n"});
  // The plugin prints this file at run time, so the test can change the answer later without
  // touching the script and its checksum.
  const fs::path answer = sandbox.write(
      "answer.json",
      json{{"segments",
            {{{"url", server.url("/seg0")}}, {{"url", server.url("/seg1")}}, {{"url", server.url("/seg2")}}}}}
          .dump());
  const fs::path args_file = sandbox.path() / "args.txt";
  // Writes each argument it was given on a line of its own, then prints the answer as its output.
  // This is how the test sees what the placeholders became.
  const fs::path lister =
      script("lister.sh", fmt::format("printf '%s\\n' \"$@\" > '{}'\ncat '{}'\n", args_file.string(), answer.string()));
  // Takes the list as its first argument and the output as its second. It strips "file '...'" from
  // each line and looks the name up beside the list, because the entries hold no folder.
  const fs::path joiner =
      script("joiner.sh",
             "dir=$(dirname \"$1\")\n"
             "sed \"s/^file '\\(.*\\)'$/\\1/\" \"$1\" | while read -r f; do cat \"$dir/$f\"; done > \"$2\"\n");
  // An HLS file whose entry names no plugin goes to the one with the id "ffmpeg", so the lister is
  // listed under that id.
  ASSERT_TRUE(plugins.load_plugin_list_json(json::array({listed("ffmpeg", lister), listed("join", joiner)}).dump()));
  const std::string expected = bytes(100, 'k') + bytes(200, 'l') + bytes(300, 'm');

  // Without a post step the segments are concatenated; a "{output}" that
  // came in with the URL is not replaced, "{listfile}" is not the lister's.
  const std::string url = server.url("/v/index.m3u8?name={output}");
  std::string id = add_job(
      {{"files", {{{"url", url}, {"file_name", "clip.mp4"}, {"plugin_args", {"{url}", "{output}", "{listfile}"}}}}}});
  json end = end_of(id);
  ASSERT_EQ(end["type"], "TaskCompleted") << end.dump();
  EXPECT_EQ(end["size"], 600);
  const fs::path output = session.data_dir() / "clip.mp4";
  EXPECT_TRUE(mivo_test::Sandbox::read(output) == expected);
  // Proves that the values are put in a single pass: "{output}" inside the URL is still there, the
  // argument "{output}" became the path, and "{listfile}" is passed on as plain text.
  EXPECT_EQ(mivo_test::Sandbox::read(args_file), url + "\n" + output.string() + "\n{listfile}\n");
  // The folder carries the task id, so jobs do not share segments, and it is still there after the
  // job has ended.
  const fs::path segments = session.data_dir() / (id + "_segments");
  EXPECT_TRUE(fs::exists(segments / "seg_000000.bin") && fs::exists(segments / "seg_000002.bin"));
  // The plan's size is that of the joined file, 100 + 200 + 300.
  EXPECT_EQ(events_for(id, "OperationCompleted").at(0)["size"], 600);

  // With a post step its plugin builds the file from the list.
  json with_post = json::parse(mivo_test::Sandbox::read(answer));
  // The 7 is no string and is left out of the arguments. The joiner would otherwise find it as its
  // first argument, where it expects the list; "{url}" comes third and is ignored.
  with_post["post"] = {{"plugin_id", "join"}, {"args", {7, "{listfile}", "{output}", "{url}"}}};
  sandbox.write("answer.json", with_post.dump());
  id = add_job({{"files", {{{"url", server.url("/v/index.m3u8")}, {"file_name", "post.mp4"}}}}});
  end = end_of(id);
  ASSERT_EQ(end["type"], "TaskCompleted") << end.dump();
  EXPECT_EQ(end["size"], 600);
  EXPECT_TRUE(mivo_test::Sandbox::read(session.data_dir() / "post.mp4") == expected);
  // The entries are bare names in segment order, relative to the folder the list lies in.
  EXPECT_EQ(mivo_test::Sandbox::read(session.data_dir() / (id + "_segments") / "list.txt"),
            "file 'seg_000000.bin'\nfile 'seg_000001.bin'\nfile 'seg_000002.bin'\n");
  // Two jobs ran on this playlist, which makes one request each.
  EXPECT_EQ(server.count("/v/index.m3u8"), 2u) << "only the pre-pass asks for the playlist";
}

// Segments of the same size in two playlists of one job: each output is
// built from its own segments, never from files the other plan left.
TEST_F(JobTaskTest, two_playlists_of_one_job_keep_their_segments_apart) {
  mivo_test::HttpServer server;
  for (const char* list : {"a", "b"}) {
    for (int i = 0; i < 2; ++i)
      server.on(fmt::format("/{}/seg{}", list, i), HttpReply{.body = bytes(100, list[0] + i)});
  }
  // One script serves both playlists and picks the letter by the URL in its first argument, which
  // is why the manifest passes "{url}". The doubled braces are for fmt; the %s is left for the
  // shell's printf.
  const fs::path lister =
      script("lister.sh",
             fmt::format("case \"$1\" in *a/index.m3u8) l=a ;; *) l=b ;; esac\n"
                         "printf '{{\"segments\":[{{\"url\":\"{0}/%s/seg0\"}},{{\"url\":\"{0}/%s/seg1\"}}]}}' $l $l\n",
                         server.url("")));
  ASSERT_TRUE(plugins.load_plugin_list_json(json::array({listed("ffmpeg", lister)}).dump()));
  // Run one after the other, a plan could pick up segments left by the one before; run together,
  // the two could write over each other. Both ways have to come out the same.
  for (const int parallel : {1, 2}) {
    SCOPED_TRACE(parallel);
    const std::string id = add_job({{"options", {{"parallel", parallel}}},
                                    {"files",
                                     {{{"url", server.url("/a/index.m3u8")}, {"plugin_args", {"{url}"}}},
                                      {{"url", server.url("/b/index.m3u8")}, {"plugin_args", {"{url}"}}}}}});
    const json end = end_of(id);
    ASSERT_EQ(end["type"], "TaskCompleted") << end.dump();
    EXPECT_TRUE(mivo_test::Sandbox::read(session.data_dir() / "index.m3u8") == bytes(100, 'a') + bytes(100, 'b'));
    // Both URLs end in the same name, so the second output is numbered, and so is its segment
    // folder below.
    EXPECT_TRUE(mivo_test::Sandbox::read(session.data_dir() / "index (2).m3u8") == bytes(100, 'b') + bytes(100, 'c'));
    EXPECT_TRUE(fs::exists(session.data_dir() / (id + "_segments") / "seg_000001.bin"));
    EXPECT_TRUE(fs::exists(session.data_dir() / (id + "_segments (2)") / "seg_000001.bin"));
    // The next round plans the same two names again. Files left here could pass for its results or
    // count as already present.
    fs::remove(session.data_dir() / "index.m3u8");
    fs::remove(session.data_dir() / "index (2).m3u8");
  }
}

TEST_F(JobTaskTest, plugin_plan_failures_carry_their_reports) {
  mivo_test::HttpServer server;
  server.on("/ok", HttpReply{.body = "ok"});
  server.on("/gone", HttpReply{.status = 404});
  const fs::path answer = sandbox.path() / "answer.json";
  // The script prints whatever answer.json holds when it runs; the file is written anew for each
  // case while the listed checksum stays valid.
  const fs::path lister = script("lister.sh", fmt::format("cat '{}'\n", answer.string()));
  const fs::path failing = script("failing.sh", "exit 1\n");
  ASSERT_TRUE(plugins.load_plugin_list_json(json::array({listed("ffmpeg", lister), listed("bad", failing)}).dump()));
  struct Case {
    const char* name;
    json answer;
    std::string url;
    int code;
    std::string message;
  };
  // The cases follow the plan's steps: the shape of the answer, each segment's url, fetching the
  // segment, the post step and the manifest's own URL. An empty segment list is no error in
  // itself, which lets the failing post step be reached.
  const std::vector<Case> cases = {
      {"an array", json::array(), server.url("/x.m3u8"), 80001, "missing segments"},
      {"segments as an object", {{"segments", json::object()}}, server.url("/x.m3u8"), 80001, "missing segments"},
      {"a segment without url",
       {{"segments", {{{"url", server.url("/ok")}}, {{"url", 5}}}}},
       server.url("/x.m3u8"),
       80001,
       "segment missing url"},
      {"a missing segment",
       {{"segments", {{{"url", server.url("/gone")}}}}},
       server.url("/x.m3u8"),
       20404,
       "http status 404 Not Found"},
      {"a failing post step",
       {{"segments", json::array()}, {"post", {{"plugin_id", "bad"}}}},
       server.url("/x.m3u8"),
       50011,
       "plugin bad exited with 1"},
      {"not an http URL",
       {{"segments", json::array()}},
       "file:///etc/x.m3u8",
       50001,
       "not an absolute http(s) URL: file:///etc/x.m3u8"},
      {"a segment that is no http URL",
       {{"segments", {{{"url", "file:///etc/hostname"}}}}},
       server.url("/x.m3u8"),
       -1,
       "Protocol \"file\" not supported or disabled in libcurl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write("answer.json", c.answer.dump());
    const std::string id = add_job({{"files", {{{"url", c.url}}}}});
    const json end = end_of(id);
    EXPECT_EQ(end["type"], "TaskFailed");
    // A job with a single plan ends with that plan's error, so the code and message can be read
    // from the task's own end event.
    EXPECT_EQ(end["code"], c.code);
    EXPECT_EQ(end["message"], c.message);
  }
  // Segments are checked one at a time as they are fetched, not all in advance, so the good one
  // before the bad entry is already loaded.
  EXPECT_EQ(server.count("/ok"), 2u) << "the segment before the bad one was fetched (HEAD and GET)";
}

// Only http and https are fetched, for the probe and the download alike.
TEST_F(JobTaskTest, manifest_urls_of_other_schemes_are_refused) {
  // The path names a file that exists on an ordinary Linux system, so a client that followed the
  // scheme would have something to copy.
  const std::string id = add_job({{"options", {{"probe", true}}}, {"files", {{{"url", "file:///etc/hostname"}}}}});
  const json end = end_of(id);
  EXPECT_EQ(end["type"], "TaskFailed");
  const auto failed = events_for(id, "OperationFailed");
  ASSERT_EQ(failed.size(), 2u) << "the probe, then the download";
  for (const auto& f : failed) EXPECT_EQ(f["message"], "Protocol \"file\" not supported or disabled in libcurl");
  const fs::path output = session.data_dir() / "hostname";
  // Either outcome is fine: the download may have created its output before the transfer was
  // refused, as long as nothing was written to it.
  EXPECT_TRUE(!fs::exists(output) || fs::file_size(output) == 0) << "nothing of the local file was copied";
}

TEST_F(JobTaskTest, a_substituted_value_may_not_start_with_a_dash) {
  // The script creates this file when it runs, so its absence proves that the refusal came before
  // the start.
  const fs::path marker = sandbox.path() / "ran";
  const fs::path lister = script("lister.sh", fmt::format("touch '{}'\necho '{{\"segments\":[]}}'\n", marker.string()));
  ASSERT_TRUE(plugins.load_plugin_list_json(json::array({listed("ffmpeg", lister)}).dump()));
  // The plan is built by hand and run directly, because an output made by planning would be a path
  // under the data folder. The plugin lists no segments, so nothing has to answer at this URL.
  mivo::OperationPlan plan;
  plan.url = "http://127.0.0.1:9/x.m3u8";
  plan.kind = mivo::OperationKind::Plugin;
  // The second argument consists of the value alone, so a value of "-rf" would reach the plugin as
  // an option and not as a path.
  plan.plugin_args = std::vector<std::string>{"--out={output}", "{output}"};
  mivo::JobDownloadSettings settings;
  settings.cancel = mivo::make_shared_flag(false);

  plan.output = "-rf";  // a relative output folder could give this
  auto refused = mivo::run_plugin_plan(plan, session.core(), plugins, "t", settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 50001);
  EXPECT_EQ(refused.error().message, "a value for {output} may not start with \"-\": -rf");
  EXPECT_FALSE(fs::exists(marker)) << "the plugin must not run";

  // The same plan with an absolute path, which starts with "/", goes through; the refusal was
  // about the value and not about the arguments.
  plan.output = sandbox.path() / "ok.mp4";
  auto ran = mivo::run_plugin_plan(plan, session.core(), plugins, "t", settings);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(JobTaskTest, no_plugin_list_fails_hls_files_and_a_resumed_job_plans_them_for_a_plugin_again) {
  mivo::Core& core = session.core();
  // Replaces the bodies set by the fixture with ones that have no plugin host at all.
  core.set_task_bodies(mivo::builtin_task_bodies(std::nullopt));
  mivo_test::HttpServer server;
  server.on("/v/index.m3u8", HttpReply{.body = "#EXTM3U\n"});
  const std::string id = add_job({{"files", {{{"url", server.url("/v/index.m3u8")}}}}});
  json end = end_of(id);
  EXPECT_EQ(end["code"], 50001);
  EXPECT_EQ(end["message"], "plugin not found");
  // The failed job is planned again from its manifest. The second failure with the same message
  // shows that the file is still meant for a plugin and has not turned into a plain download.
  ASSERT_TRUE(core.resume(id));
  ASSERT_TRUE(session.settle());
  EXPECT_EQ(events_for(id, "TaskFailed").size(), 2u);
  EXPECT_EQ(events_for(id, "TaskFailed").back()["message"], "plugin not found");
  // A plain download would have sent a GET and saved the playlist's text as if it were the video.
  for (const auto& r : server.requests("/v/index.m3u8")) EXPECT_EQ(r.method, "HEAD") << "the playlist is no media file";
  EXPECT_FALSE(fs::exists(session.data_dir() / "index.m3u8"));
}

TEST_F(JobTaskTest, pause_stops_a_stalled_download_and_a_running_plugin_within_moments) {
  // Two servers: a stalled answer holds its connection.
  mivo_test::HttpServer server;
  server.on("/stall.bin", HttpReply{.headers = {{"Content-Length", "1000"}}, .stall = true});
  mivo_test::HttpServer playlists;
  const fs::path pidfile = sandbox.path() / "plugin.pid";
  // The shell writes its process id and then turns into sleep through exec, which keeps the id.
  // The file therefore names the very process that has to be gone after the pause.
  const fs::path lister = script("slow.sh", fmt::format("echo $$ > '{}'\nexec sleep 60\n", pidfile.string()));
  ASSERT_TRUE(plugins.load_plugin_list_json(json::array({listed("ffmpeg", lister)}).dump()));
  const std::string id =
      add_job({{"options", {{"parallel", 2}}},
               {"files", {{{"url", server.url("/stall.bin")}}, {{"url", playlists.url("/v.m3u8")}}}}});
  // Waits up to 5 seconds for the plugin to start, so the pause meets it while it runs and not
  // before.
  for (int i = 0; i < 100 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(pidfile)) << "the plugin did not start";
  const auto paused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(session.core().pause(id));
  // The wait is longer than the limit checked next, so a slow stop is reported as slow and not as
  // missing. Left alone, the plugin would sleep for 60 seconds.
  ASSERT_TRUE(session.wait_for("TaskStopped", id, 10s)) << "the job did not stop";
  EXPECT_LT(std::chrono::steady_clock::now() - paused_at, 5s);
  ASSERT_TRUE(session.settle());
  // Both operations count as stopped and not as failed, although each was cut off in the middle.
  EXPECT_EQ(events_for(id, "OperationStopped").size(), 2u);
  EXPECT_TRUE(events_for(id, "OperationFailed").empty());
  EXPECT_EQ(session.core().get_task(id)->status, "Stopped");
  EXPECT_EQ(session.rows("SELECT status FROM tasks", 1), (std::vector<std::vector<std::string>>{{"Stopped"}}));
  EXPECT_TRUE(session.rows("SELECT id FROM history", 1).empty()) << "a stopped operation writes no history row";
  const std::string pid = mivo_test::Sandbox::read(pidfile);
  // The id is cut at the newline that echo wrote; on Linux a running process has its program
  // linked under /proc.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n')) + "/exe")) << "the plugin outlived the pause";
}

TEST_F(JobTaskTest, unreadable_manifest_is_stored_and_fails_as_empty) {
  // The text goes to the core as it is, without add_job, which would turn it into valid JSON.
  const std::string id = session.core().add_task(mivo::TaskSpec::Custom{"not json"});
  const json end = end_of(id);
  // The whole event is compared, so a field added, dropped or renamed shows up here.
  EXPECT_EQ(end, (json{{"type", "TaskFailed"},
                       {"task_id", id},
                       {"code", 80001},
                       {"message", "empty manifest"},
                       {"error",
                        {{"domain", "Manifest"},
                         {"kind", "Empty"},
                         {"code", 80001},
                         {"message", "empty manifest"},
                         {"retryable", false},
                         {"requires_user_action", false},
                         {"transient", false}}}}));
  EXPECT_EQ(session.wait_for("TaskAdded", id)->at("kind"), "Custom");
  const auto rows = session.rows("SELECT spec_json, status FROM tasks", 2);
  ASSERT_EQ(rows.size(), 1u);
  // The stored row keeps the text as it was given, not the empty manifest it was read as.
  EXPECT_EQ(json::parse(rows[0][0])["json"], "not json");
  EXPECT_EQ(rows[0][1], "Failed");
}

// ---- URL tasks run by the core's own direct body ---------------------------

TEST_F(JobTaskTest, url_task_downloads_into_the_data_folder_or_fails_with_a_history_row) {
  mivo_test::HttpServer server;
  server.on("/media/clip.mp4", HttpReply{.body = bytes(4000, 'c')});
  server.on("/", HttpReply{.body = "root"});
  server.on("/busy", HttpReply{.status = 503});
  mivo::Core& core = session.core();

  // The query is there to show that it does not get into the file name: the output is "clip.mp4".
  const std::string ok =
      core.add_task(mivo::TaskSpec::Url{server.url("/media/clip.mp4?x=1"), std::nullopt, std::nullopt});
  EXPECT_EQ(end_of(ok), (json{{"type", "TaskCompleted"}, {"task_id", ok}, {"size", 4000}}));
  const std::string clip = (session.data_dir() / "clip.mp4").string();
  EXPECT_EQ(core.task_record(ok)->file_path, clip);
  EXPECT_EQ(core.get_task(ok)->status, "Completed");

  // A URL without a path asks for "/" and offers no name, so the file is called after the task id
  // with ".bin".
  const std::string root = core.add_task(mivo::TaskSpec::Url{server.url(""), std::nullopt, std::nullopt});
  EXPECT_EQ(end_of(root)["type"], "TaskCompleted");
  EXPECT_EQ(mivo_test::Sandbox::read(session.data_dir() / (root + ".bin")), "root");

  // The request headers of a URL task are a JSON list of name and value pairs.
  const std::string busy =
      core.add_task(mivo::TaskSpec::Url{server.url("/busy"), std::string(R"([["Cookie","secret"]])"), std::nullopt});
  const json failed = end_of(busy);
  EXPECT_EQ(failed["code"], 20503);
  EXPECT_EQ(core.get_task(busy)->status, "Failed");
  // A failed download leaves its row with an empty path and size 0; the error text is what tells
  // it from a success.
  EXPECT_EQ(session.rows(fmt::format("SELECT path, size, error FROM history WHERE task_id='{}'", busy), 3),
            (std::vector<std::vector<std::string>>{{"", "0", "http status 503 Service Unavailable"}}));
  // Three tasks have run by now, but the failed one alone left a diagnostic pack.
  EXPECT_EQ(session.rows("SELECT engine, error_code FROM diagnostic_packs", 2),
            (std::vector<std::vector<std::string>>{{"direct", "20503"}}));
  EXPECT_EQ(session.rows(fmt::format("SELECT path, size FROM history WHERE task_id='{}'", ok), 2),
            (std::vector<std::vector<std::string>>{{clip, "4000"}}));
}

TEST_F(JobTaskTest, paused_url_task_stops_with_its_bytes_and_resumes_from_them) {
  mivo::Core& core = session.core();
  mivo::AppSettings settings = core.get_settings();
  // The limit keeps the transfer going long enough to be paused in the middle; over the loopback 3
  // MB would otherwise be through almost at once.
  settings.bandwidth_limit = 1;  // MB/s: one second at once, then slow
  ASSERT_TRUE(core.update_settings(settings));
  const std::string body = bytes(3'000'000, 'z');
  mivo_test::HttpServer server;
  server.on("/big.bin", HttpReply{.body = body});
  // Stays null unless the core asks about an existing file, which is checked at the end.
  json asked;
  session.respond_with([&](const std::string& name, const json& payload) {
    if (name == "file_exists") asked = payload;
    return std::string("{}");  // no decision: resume
  });

  const std::string id = core.add_task(mivo::TaskSpec::Url{server.url("/big.bin"), std::nullopt, std::nullopt});
  ASSERT_TRUE(session.wait_for("TaskStarted", id));
  for (int i = 0; i < 200; ++i) {
    bool past_burst = false;
    // 0.34 of 3,000,000 is 1,020,000 bytes, so about two thirds are still to come at the slow rate
    // when the pause is sent. The loop gives up after 200 rounds of 20 ms.
    for (const auto& p : events_for(id, "Progress")) past_burst |= p["progress"].get<double>() > 0.34;
    if (past_burst) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(core.pause(id));
  EXPECT_EQ(end_of(id)["type"], "TaskStopped");
  const fs::path file = session.data_dir() / "big.bin";
  // Measured after the stop and before the resume, since the resumed request must start at exactly
  // this byte.
  const auto kept = fs::file_size(file);
  ASSERT_GT(kept, 0u);
  // A finished or an empty file would leave nothing to resume, and the rest of the test would
  // prove nothing.
  ASSERT_LT(kept, body.size());
  EXPECT_EQ(session.rows("SELECT status, progress FROM tasks", 2),
            (std::vector<std::vector<std::string>>{{"Stopped", "0"}}));

  // Without the limit the remaining bytes arrive quickly.
  settings.bandwidth_limit = 0;
  ASSERT_TRUE(core.update_settings(settings));
  ASSERT_TRUE(core.resume(id));
  ASSERT_TRUE(session.settle());
  EXPECT_EQ(events_for(id, "TaskCompleted").size(), 1u);
  EXPECT_TRUE(asked.is_null()) << "its own part file is continued unasked: " << asked.dump();
  // Compares the whole content, so bytes repeated or skipped where the two parts meet are found,
  // not just a wrong length.
  EXPECT_TRUE(mivo_test::Sandbox::read(file) == body);
  // The last request asks from the first byte not yet on disk, with an open end: for 1,500,000
  // bytes kept it would be "bytes=1500000-".
  EXPECT_EQ(server.requests("/big.bin").back().header("Range").value_or(""), fmt::format("bytes={}-", kept));
}

}  // namespace

namespace {

TEST_F(JobTaskTest, a_probe_that_ends_last_does_not_name_the_jobs_output) {
  mivo_test::HttpServer server;
  // The delay makes the probe end after the download, the order this test is about.
  server.on("/slow", HttpReply{.body = "", .delay = 300ms});
  server.on("/b.bin", HttpReply{.body = "bbb"});
  mivo::OperationRun run;
  mivo::OperationPlan download;
  download.url = server.url("/b.bin");
  download.output = sandbox.path() / "b.bin";
  mivo::OperationPlan probe;
  probe.url = server.url("/slow");
  probe.kind = mivo::OperationKind::Probe;
  // The plans are copied into the run, so both can still be used in the checks after it has been
  // moved away.
  run.plans = {download, probe};
  run.task_id = "t";
  // Both plans must start together; one after the other, the order of ending would follow the list
  // whatever the delay.
  run.options.parallel = 2;
  run.cancel = mivo::make_shared_flag(false);
  std::mutex mutex;
  std::vector<std::string> completed;
  run.events = [&](mivo::Event e) {
    if (auto* c = std::get_if<mivo::event::OperationCompleted>(&e)) {
      // Guards the list in case the operations report from different threads.
      std::lock_guard lock(mutex);
      completed.push_back(c->url);
    }
  };
  const auto result = mivo::run_operations(std::move(run));
  EXPECT_EQ(completed, (std::vector<std::string>{download.url, probe.url})) << "the probe ended last";
  EXPECT_TRUE(result.all_succeeded);
  EXPECT_EQ(result.total_bytes, 3u);
  // The probe succeeded last but has no output, so the download's path has to stand; the total of
  // 3 bytes is likewise the download's alone.
  EXPECT_EQ(result.last_output, download.output->string());
}

// Two plans at once: the slow one, first in the manifest, ends last, and
// every end (events and history rows alike) follows the order of ending.
TEST_F(JobTaskTest, operation_ends_are_reported_in_the_order_the_plans_ended) {
  mivo_test::HttpServer server;
  // The delay holds back the first file long enough for the second, started beside it, to finish
  // first.
  server.on("/slow.bin", HttpReply{.body = bytes(700, 's'), .delay = 400ms});
  server.on("/fast.bin", HttpReply{.body = bytes(300, 'f')});
  const std::string id = add_job({{"options", {{"parallel", 2}}},
                                  {"files", {{{"url", server.url("/slow.bin")}}, {{"url", server.url("/fast.bin")}}}}});
  const json end = end_of(id);
  ASSERT_EQ(end["type"], "TaskCompleted") << end.dump();
  EXPECT_EQ(end["size"], 1000);

  std::vector<std::string> sequence;
  for (const auto& e : session.events()) {
    if (e.value("task_id", "") != id) continue;
    const std::string type = e["type"];
    // Not every event of a task has a url; those without one get an empty name.
    const std::string name = e.contains("url") ? fs::path(e["url"].get<std::string>()).filename().string() : "";
    // Starts are noted without a name, so the test fixes just that both come before the first end
    // and leaves open which file started first.
    if (type == "OperationStarted") sequence.push_back("Started");
    if (type == "OperationCompleted") sequence.push_back("Completed " + name);
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"Started", "Started", "Completed fast.bin", "Completed slow.bin"}));
  // The rows are read in the order they were written, which must match the order of the events.
  EXPECT_EQ(
      session.rows("SELECT url, size FROM history ORDER BY id", 2),
      (std::vector<std::vector<std::string>>{{server.url("/fast.bin"), "300"}, {server.url("/slow.bin"), "700"}}));
  // The first file in the manifest names the output here because it ended last: the order of
  // ending counts, not the order of the plans.
  EXPECT_EQ(session.core().task_record(id)->file_path, (session.data_dir() / "slow.bin").string())
      << "the job's output is the success reported last";
}

TEST_F(JobTaskTest, page_preview_without_a_python_runtime_is_a_one_file_manifest) {
  // The text is compared letter by letter. The JSON library keeps the keys of an object sorted,
  // which puts "files" before "version".
  EXPECT_EQ(mivo::preview_json(session.core(), "https://example.test/watch?v=1"),
            R"({"files":[{"url":"https://example.test/watch?v=1"}],"version":1})");
}

}  // namespace
