// The direct downloader against real servers on 127.0.0.1: nginx for plain
// file serving with Range and If-Range, the scriptable server for faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "mivo/direct_download.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/platform.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/poll.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/raw_http_server.hpp"
#include "mivo_test/sandbox.hpp"
#include "mivo_test/small_file_system.hpp"

#include "direct_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using direct_test::DirectDownloadTest;
using direct_test::pattern_bytes;
using mivo_test::HttpReply;
using mivo_test::HttpRequest;

TEST_F(DirectDownloadTest, complete_file_is_not_fetched_again) {
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = pattern_bytes(1000)});
  auto r = request(server.url("/f"));
  sandbox.write("out.bin", pattern_bytes(1000));
  mivo::write_resume_validator(r.output, "\"v1\"");

  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 1000u);
  EXPECT_FALSE(mivo::read_resume_validator(r.output)) << "a complete file keeps no validator";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
  auto progress = events.all();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].progress, 1.0);
  EXPECT_EQ(progress[0].eta, 0u);
}

// Resume paths: what was kept, what the server answers, what the file holds
// at the end and which requests were made.
TEST_F(DirectDownloadTest, resume_answers_are_appended_only_when_they_continue_the_kept_bytes) {
  const std::string full = pattern_bytes(1000);
  struct Case {
    const char* name;
    std::function<mivo_test::HttpHandler()> handler;
    std::size_t gets;
  };
  auto partial = [&](std::size_t start) {
    HttpReply r{.status = 206, .body = full.substr(start)};
    r.headers = {{"Content-Range", fmt::format("bytes {}-999/1000", start)}};
    return r;
  };
  std::vector<Case> cases = {
      {"206 from the kept size is appended",
       [&] { return mivo_test::HttpHandler([&](const HttpRequest&) { return partial(500); }); }, 1},
      {"200 to a range truncates and asks again",
       [&] {
         return mivo_test::HttpHandler([&](const HttpRequest&) { return HttpReply{.body = full, .ranges = false}; });
       },
       2},
      {"206 starting elsewhere is never spliced",
       [&] {
         return mivo_test::HttpHandler([&](const HttpRequest& q) {
           return q.header("Range") ? partial(400) : HttpReply{.body = full, .ranges = false};
         });
       },
       2},
      {"416 asks without range, then 200 truncates and asks a third time",
       [&] {
         return mivo_test::in_turn({HttpReply{.status = 416}, HttpReply{.body = full, .ranges = false},
                                    HttpReply{.body = full, .ranges = false}});
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mivo_test::HttpServer server;
    auto handler = c.handler();
    server.on("/f", mivo_test::HttpHandler([handler](const HttpRequest& q) {
                // HEAD tells nothing, so only the GET answers decide.
                return q.method == "HEAD" ? HttpReply{.status = 405} : handler(q);
              }));
    auto r = request(server.url("/f"));
    sandbox.write("out.bin", full.substr(0, 500));
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 1000u);
    EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
    auto gets = server.requests("/f");
    gets.erase(gets.begin());  // the HEAD
    EXPECT_EQ(gets.size(), c.gets);
    EXPECT_EQ(gets[0].header("Range").value_or(""), "bytes=500-");
    for (std::size_t i = 1; i < gets.size(); ++i) EXPECT_FALSE(gets[i].header("Range")) << "request " << i;
  }
}

TEST_F(DirectDownloadTest, a_second_416_fails_with_its_status) {
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.status = 416});
  auto r = request(server.url("/f"));
  sandbox.write("out.bin", "kept");
  const auto report = failure(mivo::download_to_file_cancellable(r));
  EXPECT_EQ(report.code, 20416);
  EXPECT_EQ(report.message, "http status 416 Range Not Satisfiable");
  EXPECT_EQ(mivo_test::Sandbox::read(r.output), "kept");
}

TEST_F(DirectDownloadTest, resume_sends_if_range_with_the_validator_of_the_first_response) {
  const std::string full = pattern_bytes(4000);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.headers = {{"ETag", "\"v1\""}}, .body = full, .cut_after = 1500});
  auto r = request(server.url("/f"));
  const auto first = mivo::download_to_file_cancellable(r);
  ASSERT_TRUE(std::holds_alternative<mivo::download::Failed>(first)) << "the cut body must not count as done";
  EXPECT_EQ(fs::file_size(r.output), 1500u) << "the bytes received stay for the resume";
  EXPECT_EQ(mivo::read_resume_validator(r.output).value_or(""), "\"v1\"");

  server.on("/f", HttpReply{.headers = {{"ETag", "\"v1\""}}, .body = full});
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 4000u);
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
  const auto last = server.requests("/f").back();
  EXPECT_EQ(last.header("Range").value_or(""), "bytes=1500-");
  EXPECT_EQ(last.header("If-Range").value_or(""), "\"v1\"");
  EXPECT_FALSE(mivo::read_resume_validator(r.output));
}

TEST_F(DirectDownloadTest, if_range_mismatch_answered_with_the_whole_file_restarts_from_zero) {
  // A server whose HEAD carries no validator: only the GET tells.
  const std::string new_body = pattern_bytes(3000, 9);
  mivo_test::HttpServer server;
  server.on("/f", mivo_test::HttpHandler([&](const HttpRequest& q) {
              if (q.method == "HEAD") return HttpReply{.status = 200, .headers = {{"Content-Length", "3000"}}};
              HttpReply reply{.headers = {{"ETag", "\"v2\""}}, .body = new_body};
              // If-Range with another validator: the whole file, as 200.
              if (q.header("If-Range").value_or("") != "\"v2\"") reply.ranges = false;
              return reply;
            }));
  auto r = request(server.url("/f"));
  sandbox.write("out.bin", pattern_bytes(1000, 8));
  mivo::write_resume_validator(r.output, "\"v1\"");
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 3000u);
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == new_body);
  EXPECT_EQ(server.requests("/f")[1].header("If-Range").value_or(""), "\"v1\"");
}

// The kept bytes carry the strong validator "v1". Servers here ignore
// If-Range (as some do), so only the client's own checks keep bytes of
// another version out of the file.
TEST_F(DirectDownloadTest, validators_decide_whether_kept_bytes_are_resumed) {
  const std::string old_body = pattern_bytes(1000, 3);
  const std::string new_body = pattern_bytes(1000, 4);
  auto answer = [](const std::string& body, const char* etag, const HttpRequest& q) {
    if (!q.header("Range")) return HttpReply{.headers = {{"ETag", etag}}, .body = body, .ranges = false};
    HttpReply r{
        .status = 206, .headers = {{"ETag", etag}, {"Content-Range", "bytes 500-999/1000"}}, .body = body.substr(500)};
    return r;
  };
  struct Case {
    const char* name;
    HttpReply head;
    std::function<HttpReply(const HttpRequest&)> get;
    bool first_get_resumes;  // sent with Range and If-Range
    std::size_t gets;
    const std::string* result;
  };
  const Case cases[] = {
      {"a 206 at the right offset with another ETag is not appended", HttpReply{.status = 405},
       [&](const HttpRequest& q) { return answer(new_body, "\"v2\"", q); }, true, 2, &new_body},
      {"a HEAD with another ETag restarts from zero",
       HttpReply{.headers = {{"ETag", "\"v2\""}, {"Content-Length", "1000"}}},
       [&](const HttpRequest& q) { return answer(new_body, "\"v2\"", q); }, false, 1, &new_body},
      {"a weak ETag on the HEAD is no validator, so it does not restart",
       HttpReply{.headers = {{"ETag", "W/\"v2\""}, {"Content-Length", "1000"}}},
       [&](const HttpRequest& q) { return answer(old_body, "W/\"v2\"", q); }, true, 1, &old_body},
      {"a 206 with the kept ETag is appended", HttpReply{.status = 405},
       [&](const HttpRequest& q) { return answer(old_body, "\"v1\"", q); }, true, 1, &old_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mivo_test::HttpServer server;
    server.on("/f", mivo_test::HttpHandler([&c](const HttpRequest& q) {
                if (q.method != "HEAD") return c.get(q);
                HttpReply head = c.head;
                head.body.clear();
                return head;
              }));
    auto r = request(server.url("/f"));
    sandbox.write("out.bin", old_body.substr(0, 500));
    mivo::write_resume_validator(r.output, "\"v1\"");
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 1000u);
    EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == *c.result) << "the file mixes two versions";
    auto gets = server.requests("/f");
    ASSERT_FALSE(gets.empty());
    gets.erase(gets.begin());  // the HEAD
    ASSERT_EQ(gets.size(), c.gets);
    EXPECT_EQ(gets[0].header("Range").has_value(), c.first_get_resumes);
    if (c.first_get_resumes) {
      EXPECT_EQ(gets[0].header("If-Range").value_or(""), "\"v1\"");
    }
    for (std::size_t i = 1; i < gets.size(); ++i) EXPECT_FALSE(gets[i].header("Range")) << "request " << i;
  }
}

TEST_F(DirectDownloadTest, a_weak_etag_is_never_kept_as_the_validator) {
  const std::string full = pattern_bytes(4000);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.headers = {{"ETag", "W/\"v1\""}}, .body = full, .cut_after = 1500});
  auto r = request(server.url("/f"));
  ASSERT_TRUE(std::holds_alternative<mivo::download::Failed>(mivo::download_to_file_cancellable(r)));
  EXPECT_FALSE(mivo::read_resume_validator(r.output));

  server.on("/f", HttpReply{.headers = {{"ETag", "W/\"v1\""}}, .body = full});
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 4000u);
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
  const auto last = server.requests("/f").back();
  EXPECT_EQ(last.header("Range").value_or(""), "bytes=1500-");
  EXPECT_FALSE(last.header("If-Range")) << "a weak ETag must not be sent as If-Range";
}

// An ETag or Last-Modified holding a control byte could never be sent back
// as If-Range: it is not kept, and one an earlier run kept is not sent, so
// the download goes on as it would for a server without validators.
TEST_F(DirectDownloadTest, a_validator_that_is_no_valid_header_value_is_never_kept_nor_sent) {
  const std::string full = pattern_bytes(4000);
  const std::pair<std::string, std::string> validators[] = {{"ETag", "\"a\x01b\""},
                                                            {"Last-Modified", "Tue, 01 Jan 2030 00:00:00 GMT\x7f"}};
  for (const auto& [name, value] : validators) {
    SCOPED_TRACE(name);
    mivo_test::HttpServer server;
    server.on("/f", HttpReply{.headers = {{name, value}}, .body = full, .cut_after = 1500});
    auto r = request(server.url("/f"), name + ".bin");
    ASSERT_TRUE(std::holds_alternative<mivo::download::Failed>(mivo::download_to_file_cancellable(r)));
    EXPECT_FALSE(mivo::read_resume_validator(r.output));

    server.on("/f", HttpReply{.headers = {{name, value}}, .body = full});
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 4000u);
    EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
    const auto last = server.requests("/f").back();
    EXPECT_EQ(last.header("Range").value_or(""), "bytes=1500-");
    EXPECT_FALSE(last.header("If-Range"));
  }

  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = full});
  auto r = request(server.url("/f"), "kept-by-an-earlier-run.bin");
  sandbox.write("kept-by-an-earlier-run.bin", full.substr(0, 1000));
  mivo::write_resume_validator(r.output, "\"a\x01b\"");
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 4000u);
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
  EXPECT_FALSE(server.requests("/f").back().header("If-Range"));
}

// A file never ends done larger than the size the server announced: an
// answer that runs past it fails without writing the bytes beyond it, and a
// file already past it is no complete download but is fetched again.
TEST_F(DirectDownloadTest, a_size_over_the_total_fails) {
  const std::string full = pattern_bytes(1000);
  mivo_test::RawHttpServer server([&](const std::string& head) {
    if (head.starts_with("HEAD")) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 500-999/1000\r\nContent-Length: 700\r\n\r\n" +
           pattern_bytes(700, 2);
  });
  auto r = request(server.url("/f"));
  sandbox.write("out.bin", full.substr(0, 500));
  const auto f = failed(mivo::download_to_file_cancellable(r));
  EXPECT_EQ(f.report.message, "the body runs past the announced size of 1000 bytes");
  EXPECT_EQ(f.failure.kind, mivo::FailureKind::TooLarge);
  EXPECT_EQ(f.report.kind, "TooLarge");
  EXPECT_LE(fs::file_size(r.output), 1000u);
  fs::remove(r.output);

  mivo_test::HttpServer whole;
  whole.on("/f", HttpReply{.body = full});
  r = request(whole.url("/f"));
  sandbox.write("out.bin", pattern_bytes(1200, 5));
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 1000u);
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
}

// What an answer that runs past the size it announced brought is no part of
// the file: it is dropped, so that the next run, against a server that now
// answers well, never continues those bytes into a file of two answers.
TEST_F(DirectDownloadTest, an_answer_past_its_announced_size_is_dropped_and_never_resumed) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string good = pattern_bytes(kMiB, 1);
  const std::string bad = pattern_bytes(2 * kMiB, 2);
  mivo_test::RawHttpServer liar([&](const std::string& head) {
    if (head.starts_with("HEAD")) return std::string("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-{}/{}\r\nConnection: close\r\n\r\n",
                       kMiB - 1, kMiB) +
           bad;
  });
  auto r = request(liar.url("/f"));
  const auto f = failed(mivo::download_to_file_cancellable(r));
  EXPECT_EQ(f.failure.kind, mivo::FailureKind::TooLarge);
  EXPECT_EQ(f.report.message, fmt::format("the body runs past the announced size of {} bytes", kMiB));
  EXPECT_EQ(fs::file_size(r.output), 0u) << "the bytes of an answer that broke its length are kept";

  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = good});
  r.url = server.url("/f");
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), good.size());
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == good) << "the file mixes the two answers";
}

// A HEAD's length counts only when the HEAD succeeds, and the GET that is
// read has the last word on the size: servers that refuse HEAD (signed
// storage links answer 403 with an error page) or whose HEAD tells another
// length than their GET are downloaded whole.
TEST_F(DirectDownloadTest, the_get_decides_the_size_when_the_head_is_refused_or_differs) {
  const std::string body = pattern_bytes(1000);
  struct Case {
    const char* name;
    std::string head_answer;
    std::string get_answer;
  };
  const std::string error_page(150, 'e');
  const std::string plain_get = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body;
  const Case cases[] = {
      {"HEAD refused with 405 and a length", "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 150\r\n\r\n",
       plain_get},
      {"HEAD refused with 403 and an error page",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: 150\r\n\r\n" + error_page,
       plain_get},
      {"HEAD shorter than the GET", "HTTP/1.1 200 OK\r\nContent-Length: 150\r\n\r\n", plain_get},
      {"HEAD longer than the GET", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", plain_get},
      {"a Content-Range total beats a HEAD length", "HTTP/1.1 200 OK\r\nContent-Length: 150\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    direct_test::Events seen;
    mivo_test::RawHttpServer server(
        [&](const std::string& head) { return head.starts_with("HEAD") ? c.head_answer : c.get_answer; });
    auto r = request(server.url("/f"), std::string(c.name) + ".bin");
    r.events = seen.sink();
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), body.size());
    EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == body);
    auto progress = seen.all();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_DOUBLE_EQ(progress[progress.size() - 2].progress, 1.0) << "the fractions follow the GET's size";
  }
}

// A body that ends before the size the answer announced is a failure, and
// the bytes it brought are resumed by the next attempt with a byte range.
TEST_F(DirectDownloadTest, a_body_short_of_the_known_size_fails_and_the_next_attempt_resumes) {
  const std::string body = pattern_bytes(1000);
  struct Case {
    const char* name;
    std::string head_answer;
    std::string first_get;  // ends after 600 bytes
  };
  const Case cases[] = {
      {"a Content-Range total, the body closed early", "HTTP/1.1 405 Method Not Allowed\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-599/1000\r\nContent-Length: 600\r\n\r\n" +
           body.substr(0, 600)},
      {"the HEAD's length, a body without one", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body.substr(0, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ranges;
    std::mutex mutex;
    mivo_test::RawHttpServer server([&](const std::string& head) {
      if (head.starts_with("HEAD")) return c.head_answer;
      const auto at = head.find("Range: bytes=");
      std::lock_guard lock(mutex);
      if (at == std::string::npos) {
        ranges.push_back("(none)");
        return c.first_get;
      }
      ranges.push_back(head.substr(at + 7, head.find("\r\n", at) - at - 7));
      return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 600-999/1000\r\nContent-Length: 400\r\n\r\n" +
             body.substr(600);
    });
    auto r = request(server.url("/f"), std::string(c.name) + ".bin");
    const auto report = failure(mivo::download_to_file_cancellable(r));
    EXPECT_EQ(report.message, "the body ended after 600 of the announced 1000 bytes");
    EXPECT_EQ(fs::file_size(r.output), 600u);

    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 1000u);
    EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == body);
    std::lock_guard lock(mutex);
    EXPECT_EQ(ranges, (std::vector<std::string>{"(none)", "bytes=600-"}));
  }
}

// Bytes written to a file whose folder was removed meanwhile reach nobody:
// the download fails instead of reporting a file that is not there.
TEST_F(DirectDownloadTest, a_file_whose_folder_was_removed_during_the_transfer_fails) {
  const std::string body = pattern_bytes(300'000);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = body, .bytes_per_second = 300'000});
  fs::create_directories(sandbox.path() / "folder");
  auto r = request(server.url("/f"), "folder/out.bin");
  auto running = std::async(std::launch::async, [&] { return mivo::download_to_file_cancellable(r); });
  ASSERT_TRUE(mivo_test::poll_until([&] {
    std::error_code ec;
    return fs::file_size(r.output, ec) > 0 && !ec;
  }));
  fs::remove_all(sandbox.path() / "folder");
  const auto report = failure(running.get());
  EXPECT_EQ(report.kind, "NotFound");
  EXPECT_EQ(report.message, r.output.string() + " is gone: No such file or directory (os error 2)");
}

// libcurl 7.88 kept a pointer into the previous answer's headers in a
// reused handle: a first header line folded onto nothing then read freed
// memory (the sanitizer build reports it). The GET after the HEAD has its
// own handle, so the fold is refused as the malformed answer it is.
TEST_F(DirectDownloadTest, an_answer_whose_first_header_line_is_folded_is_refused_after_the_head) {
  mivo_test::RawHttpServer server([](const std::string& head) {
    if (head.starts_with("HEAD")) return std::string("HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 5\r\n\r\n");
    return std::string("HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 5\r\n\r\nhello");
  });
  auto r = request(server.url("/f"));
  ASSERT_TRUE(std::holds_alternative<mivo::download::Failed>(mivo::download_to_file_cancellable(r)));
  EXPECT_NE(mivo_test::Sandbox::read(r.output), "hello");
}

// Each failure carries its kind from where it happened (the status, the
// transfer, the disk, with the file it concerns), and its report is made
// from that kind.
TEST_F(DirectDownloadTest, failures_carry_the_exact_reports) {
  mivo_test::HttpServer server;
  server.on("/missing", HttpReply{.status = 404});
  server.on("/teapot", HttpReply{.status = 599});
  server.on("/data", HttpReply{.body = pattern_bytes(100000)});
  fs::create_symlink("/dev/full", sandbox.path() / "full.bin");  // every write: no space left
  std::string refused;                                           // a port that was just closed: nobody answers there
  {
    mivo_test::HttpServer gone;
    refused = gone.url("/file");
  }
  using mivo::FailureKind;
  struct Case {
    std::string url;
    std::string output;
    FailureKind kind;
    std::int32_t code;
    std::string report_kind;
    std::string message;
    bool names_the_file;
  };
  const std::vector<Case> cases = {
      {server.url("/missing"), "a.bin", FailureKind::HttpStatus, 20404, "Status", "http status 404 Not Found", false},
      {server.url("/teapot"), "b.bin", FailureKind::HttpStatus, 20599, "Status",
       "http status 599 <unknown status code>", false},
      {server.url("/missing"), "no/such/folder/c.bin", FailureKind::NotFound, 30005, "NotFound",
       "open: No such file or directory (os error 2)", true},
      {"ftp://127.0.0.1/file", "d.bin", FailureKind::Other, -1, "Other",
       "Protocol \"ftp\" not supported or disabled in libcurl", false},
      {server.url("/data"), "full.bin", FailureKind::DiskFull, 30004, "NoSpace",
       "write: No space left on device (os error 28)", true},
      {refused, "e.bin", FailureKind::CannotConnect, 10001, "CannotConnect", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.output);
    const auto r = request(c.url, c.output);
    const auto f = failed(mivo::download_to_file_cancellable(r));
    EXPECT_EQ(f.failure.kind, c.kind) << f.failure.text;
    EXPECT_EQ(f.report.code, c.code);
    EXPECT_EQ(f.report.kind, c.report_kind);
    if (!c.message.empty()) EXPECT_EQ(f.report.message, c.message);
    EXPECT_EQ(f.report.message, f.failure.text) << "the texts stay as they are";
    EXPECT_EQ(f.report.path, c.names_the_file ? std::optional(r.output.string()) : std::nullopt);
  }
}

// The request's credential headers and the login follow a redirect only
// within their origin (scheme, host and port), each hop judged again; other
// headers always follow.
TEST_F(DirectDownloadTest, credentials_follow_redirects_only_within_their_origin) {
  mivo_test::HttpServer server;
  mivo_test::HttpServer elsewhere;  // another port, so another origin
  for (auto* s : {&server, &elsewhere}) s->on("/file", HttpReply{.body = "payload"});
  server.on("/same", HttpReply{.status = 302, .headers = {{"Location", "/file"}}});
  server.on("/away", HttpReply{.status = 301, .headers = {{"Location", elsewhere.url("/file")}}});
  server.on("/round", HttpReply{.status = 307, .headers = {{"Location", elsewhere.url("/bounce")}}});
  elsewhere.on("/bounce", HttpReply{.status = 308, .headers = {{"Location", server.url("/file")}}});
  struct Case {
    const char* path;
    mivo_test::HttpServer* answering;
    bool credentials;
  } cases[] = {{"/same", &server, true}, {"/away", &elsewhere, false}, {"/round", &server, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = request(server.url(c.path), std::string("out") + (c.path + 1));
    r.headers = nlohmann::json{{"Cookie", "sid=1"}, {"X-Api-Key", "k"}, {"X-Auth-Token", "t"}, {"X-Plain", "p"}};
    r.credentials = mivo::BasicCredentials{"user", "secret"};
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 7u);
    EXPECT_EQ(mivo_test::Sandbox::read(r.output), "payload");
    const HttpRequest last = c.answering->requests("/file").back();
    EXPECT_EQ(last.header("X-Plain"), "p");
    for (const char* name : {"Cookie", "X-Api-Key", "X-Auth-Token", "Authorization"}) {
      EXPECT_EQ(last.header(name).has_value(), c.credentials) << name;
    }
  }
  for (const auto& sent : elsewhere.requests()) {
    EXPECT_FALSE(sent.header("X-Api-Key") || sent.header("Cookie") || sent.header("Authorization")) << sent.path;
  }
}

TEST_F(DirectDownloadTest, redirect_to_a_scheme_other_than_http_is_refused) {
  mivo_test::HttpServer server;
  sandbox.write("secret.txt", "local file");
  server.on("/jump",
            HttpReply{.status = 302, .headers = {{"Location", "file://" + (sandbox.path() / "secret.txt").string()}}});
  auto r = request(server.url("/jump"));
  ASSERT_TRUE(std::holds_alternative<mivo::download::Failed>(mivo::download_to_file_cancellable(r)));
  EXPECT_NE(mivo_test::Sandbox::read(r.output), "local file");
}

TEST_F(DirectDownloadTest, body_without_any_length_is_read_to_the_end_with_time_paced_zero_progress) {
  const std::string body = pattern_bytes(50000);
  mivo_test::RawHttpServer server([&](const std::string& head) {
    if (head.starts_with("HEAD")) return std::string("HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n");
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  });
  auto r = request(server.url("/f"));
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), body.size());
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == body);
  auto progress = events.all();
  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].progress, 0.0);
    EXPECT_EQ(progress[i].eta, 0u);
  }
  EXPECT_EQ(progress.back().progress, 1.0);
}

TEST_F(DirectDownloadTest, cancel_stops_a_stalled_transfer_and_keeps_the_file) {
  mivo_test::HttpServer server;
  server.on("/stall", HttpReply{.headers = {{"Content-Length", "100000"}}, .stall = true});
  auto r = request(server.url("/stall"));
  auto cancel = r.cancel;
  auto running = std::async(std::launch::async, [&] { return mivo::download_to_file_cancellable(r); });
  // Cancel once the HEAD is answered and the file is open for the GET.
  ASSERT_TRUE(mivo_test::poll_until([&] { return server.count("/stall") > 0 && fs::exists(r.output); }));
  *cancel = true;
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "a stalled transfer ignored the cancel flag";
  EXPECT_TRUE(std::holds_alternative<mivo::download::Cancelled>(running.get()));
  EXPECT_TRUE(fs::exists(r.output));
}

TEST_F(DirectDownloadTest, stalled_transfer_fails_as_a_timeout_under_the_low_speed_limit) {
  mivo_test::HttpServer server;
  server.on("/stall", HttpReply{.headers = {{"Content-Length", "100000"}}, .stall = true});
  auto r = request(server.url("/stall"));
  r.limits.low_speed_time = 1s;
  r.limits.head_timeout = 1000ms;
  const auto report = failure(mivo::download_to_file_cancellable(r));
  EXPECT_EQ(report.domain, mivo::ErrorDomain::Network);
  EXPECT_EQ(report.kind, "Timeout");
  EXPECT_TRUE(report.retryable);
}

// A line that still trickles a few bytes a second is stalled as well: the
// stall rule (under 1 KiB/s for its window) holds whatever lower speed the
// caller's limits name.
TEST_F(DirectDownloadTest, a_trickling_transfer_fails_by_the_stall_rule) {
  mivo_test::HttpServer server;
  server.on("/slow", HttpReply{.body = pattern_bytes(4000), .bytes_per_second = 200});
  auto r = request(server.url("/slow"));
  r.limits = mivo::TransferLimits{};  // as the task bodies pass them
  r.limits.low_speed_time = 1s;
  const auto report = failure(mivo::download_to_file_cancellable(r));
  EXPECT_EQ(report.kind, "Timeout");
  EXPECT_LT(fs::file_size(r.output), 4000u) << "the bytes received stay for the resume";
}

// Each request has an easy handle of its own, yet the HEAD, the GET and a
// second client request still travel on one kept-open connection.
TEST_F(DirectDownloadTest, the_head_and_the_get_share_one_connection) {
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = pattern_bytes(3000)});
  auto r = request(server.url("/f"));
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 3000u);
  ASSERT_EQ(server.requests("/f").size(), 2u);
  EXPECT_EQ(server.connections_accepted(), 1u);

  server.clear_log();
  auto client = mivo::HttpTransfer::create();
  ASSERT_TRUE(client);
  mivo::TransferRequest head{.url = server.url("/f")};
  ASSERT_TRUE(client->head(head));
  ASSERT_TRUE(client->head(head));
  EXPECT_EQ(server.connections_accepted(), 2u) << "the new client's two requests on one more connection";
}

TEST_F(DirectDownloadTest, request_headers_are_sent_in_key_order_after_the_range) {
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = pattern_bytes(100)});
  auto r = request(server.url("/f"));
  r.headers = nlohmann::json{{"X-B", "2"}, {"Range", "bytes=1-"}, {"X-A", "1"}, {"X-Skip", 5}};
  sandbox.write("out.bin", "0123456789");
  (void)mivo::download_to_file_cancellable(r);
  const auto get = server.requests("/f").at(1);
  std::vector<std::string> names;
  for (const auto& [n, v] : get.headers) {
    if (n == "Range" || n.starts_with("X-")) names.push_back(n + "=" + v);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Range=bytes=10-", "Range=bytes=1-", "X-A=1", "X-B=2"}));
}

TEST_F(DirectDownloadTest, job_downloads_share_one_aggregate_progress) {
  mivo_test::HttpServer server;
  server.on("/a", HttpReply{.body = pattern_bytes(40000)});
  server.on("/b", HttpReply{.body = pattern_bytes(60000)});
  auto aggregate = std::make_shared<mivo::AggregState>(100000);
  for (const char* path : {"/a", "/b"}) {
    auto r = request(server.url(path), std::string(path + 1) + ".bin");
    r.aggregate = aggregate;
    (void)done_bytes(mivo::download_to_file_cancellable(r));
  }
  std::vector<double> job;
  for (const auto& p : events.all()) {
    if (!p.file_url) job.push_back(p.progress);
  }
  ASSERT_FALSE(job.empty());
  EXPECT_TRUE(std::is_sorted(job.begin(), job.end()));
  EXPECT_LE(job.back(), 1.0);
  EXPECT_GT(job.back(), 0.5);
}

// With a core installed the user decides about a file that exists; both the
// downloader's own reply and the interface's consent dialog are understood.
TEST_F(DirectDownloadTest, file_exists_answers_cancel_overwrite_or_resume) {
  const std::string full = pattern_bytes(1000);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = full});
  mivo_test::CoreSession session(sandbox);
  struct Case {
    std::string reply;
    const char* outcome;  // "cancelled" or the expected file
    std::string expected;
  };
  const std::string kept = "partial bytes!";
  const std::vector<Case> cases = {
      {R"({"action":"cancel"})", "cancelled", kept},
      {R"({"accepted":false})", "cancelled", kept},
      {R"({"action":"overwrite"})", "done", full},
      {R"({"accepted":true})", "done", full},
      {R"({"action":"resume"})", "done", kept + full.substr(kept.size())},
      {"not json", "done", kept + full.substr(kept.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    nlohmann::json asked;
    session.respond_with([&](const std::string& name, const nlohmann::json& payload) {
      if (name == "file_exists") asked = payload;
      return c.reply;
    });
    auto r = request(server.url("/f"));
    sandbox.write("out.bin", kept);
    const auto outcome = mivo::download_to_file_cancellable(r);
    if (std::string(c.outcome) == "cancelled") {
      EXPECT_TRUE(std::holds_alternative<mivo::download::Cancelled>(outcome));
    } else {
      EXPECT_EQ(done_bytes(outcome), c.expected.size());
    }
    EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == c.expected);
    EXPECT_EQ(asked, (nlohmann::json{
                         {"url", r.url}, {"path", r.output.string()}, {"existing", kept.size()}, {"total", 1000}}));
  }
}

// Answers every "file_exists" question with `action`, counting them.
void answer_file_exists(mivo_test::CoreSession& session, std::atomic<int>& asked, const std::string& action) {
  session.respond_with(
      [&asked, reply = nlohmann::json{{"action", action}}.dump()](const std::string& name, const nlohmann::json&) {
        if (name == "file_exists") ++asked;
        return reply;
      });
}

// A task continues its own partial file without asking; a file at the
// path that is anyone else's (another task's, another URL's, the user's)
// is still the user's to decide about.
TEST_F(DirectDownloadTest, only_a_file_that_is_not_the_tasks_own_part_raises_file_exists) {
  const std::string full = pattern_bytes(6000);
  mivo_test::HttpServer server;
  mivo_test::CoreSession session(sandbox);
  std::atomic<int> asked{0};
  answer_file_exists(session, asked, "resume");
  struct Case {
    const char* name;
    const char* task;  // the task that resumes
    const char* path;  // the URL path it resumes
    bool user_file;    // the bytes on disk are the user's, not a cut download's
    bool asks;
  };
  const std::vector<Case> cases = {
      {"its own part", "task-1", "/f", false, false},
      {"another task's part", "task-2", "/f", false, true},
      {"its own task, another URL", "task-1", "/g", false, true},
      {"a user's file", "task-1", "/f", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    fs::remove(sandbox.path() / "out.bin");
    server.on("/f", HttpReply{.body = full, .cut_after = 2500});
    server.on("/g", HttpReply{.body = full});
    if (c.user_file) {
      sandbox.write("out.bin", full.substr(0, 2500));
    } else {
      auto first = request(server.url("/f"));
      ASSERT_TRUE(std::holds_alternative<mivo::download::Failed>(mivo::download_to_file_cancellable(first)));
      ASSERT_EQ(fs::file_size(first.output), 2500u);
      EXPECT_EQ(asked, 0);
    }
    server.on("/f", HttpReply{.body = full});
    server.clear_log();
    auto again = request(server.url(c.path));
    again.task_id = c.task;
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(again)), full.size());
    EXPECT_EQ(asked, c.asks ? 1 : 0);
    EXPECT_TRUE(mivo_test::Sandbox::read(again.output) == full);
    const auto gets = server.requests(c.path);
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.back().header("Range").value_or("(none)"), "bytes=2500-");
    EXPECT_FALSE(mivo::read_part_owner(again.output)) << "a finished file is nobody's part";
    EXPECT_FALSE(fs::exists(mivo::part_owner_sidecar(again.output)));
  }
}

// A download that reports to its task through the core, stopped and then
// resumed by a new core (the application started again): the task's size
// is announced before the first Progress, which already counts the kept
// bytes, and no later one counts fewer.
TEST_F(DirectDownloadTest, a_resumed_task_counts_from_the_bytes_on_disk_across_a_core_restart) {
  const std::string full = pattern_bytes(3 * 1024 * 1024, 5);
  mivo_test::HttpServer server;
  server.on("/big.bin", HttpReply{.headers = {{"ETag", "\"v1\""}}, .body = full, .bytes_per_second = 1024 * 1024});
  const std::string id = "0b6f2a3e-8d1c-4c57-9e0a-3f1b2c4d5e6f";
  std::uint64_t kept = 0;
  {
    mivo_test::CoreSession session(sandbox);
    auto r = request(server.url("/big.bin"));
    r.task_id = id;
    r.interval_ms = 100;
    mivo::report_to_task(r, session.core());
    std::thread stopper([&] {
      mivo_test::poll_until(
          [&] {
            std::error_code ec;
            return fs::file_size(r.output, ec) > 600 * 1024 && !ec;
          },
          30s);
      r.cancel->store(true);
    });
    const auto outcome = mivo::download_to_file_cancellable(r);
    stopper.join();
    ASSERT_TRUE(std::holds_alternative<mivo::download::Cancelled>(outcome));
    kept = fs::file_size(r.output);
    ASSERT_GT(kept, 600u * 1024);
    ASSERT_LT(kept, full.size());
  }
  mivo_test::CoreSession session(sandbox);
  session.respond_with(
      [](const std::string&, const nlohmann::json&) { return std::string(R"({"action":"overwrite"})"); });
  auto r = request(server.url("/big.bin"));
  r.task_id = id;
  r.interval_ms = 100;
  mivo::report_to_task(r, session.core());
  server.clear_log();
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), full.size());
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
  ASSERT_TRUE(session.settle());
  EXPECT_TRUE(session.events_of("Request").empty()) << "its own part file is continued unasked";
  EXPECT_EQ(server.requests("/big.bin").back().header("Range").value_or("(none)"), fmt::format("bytes={}-", kept));

  std::optional<std::uint64_t> size;
  double shown = 0;  // the most bytes shown so far
  bool first = true;
  for (const auto& e : session.events()) {
    if (e.value("task_id", "") != id) continue;
    if (e["type"] == "TaskMetaUpdated" && e["size"].get<std::uint64_t>() > 0) size = e["size"].get<std::uint64_t>();
    if (e["type"] != "Progress") continue;
    ASSERT_TRUE(size) << "a Progress before the task's size: " << e.dump();
    EXPECT_EQ(*size, full.size());
    const double bytes = e["progress"].get<double>() * static_cast<double>(*size);
    if (first) {
      EXPECT_GE(bytes, static_cast<double>(kept)) << e.dump();
    }
    EXPECT_GE(bytes, shown) << e.dump();
    shown = std::max(shown, bytes);
    first = false;
  }
  EXPECT_FALSE(first) << "no Progress at all";
}

// An immutable file refuses writes even to root, as a protected folder
// refuses them to a user: the user is asked, and one more open follows.
TEST_F(DirectDownloadTest, refused_open_asks_for_folder_permission_and_tries_once_more) {
  const std::string full = pattern_bytes(1000);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = full});
  mivo_test::CoreSession session(sandbox);
  for (const bool user_fixes_it : {true, false}) {
    SCOPED_TRACE(user_fixes_it ? "fixed" : "still refused");
    auto r = request(server.url("/f"));
    sandbox.write("out.bin", "kept");
    if (!mivo_test::run_command({"chattr", "+i", r.output.string()}).ok()) {
      GTEST_SKIP() << "no immutable files here";
    }
    std::vector<nlohmann::json> asked;
    session.respond_with([&](const std::string& name, const nlohmann::json& payload) {
      if (name == "folder_permission") {
        asked.push_back(payload);
        if (user_fixes_it) mivo_test::run_command({"chattr", "-i", r.output.string()});
      }
      return std::string("{}");
    });
    const auto outcome = mivo::download_to_file_cancellable(r);
    (void)mivo_test::run_command({"chattr", "-i", r.output.string()});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (nlohmann::json{{"path", r.output.string()}}));
    if (user_fixes_it) {
      EXPECT_EQ(done_bytes(outcome), 1000u);
      EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == "kept" + full.substr(4));
    } else {
      const auto report = failure(outcome);
      EXPECT_EQ(report.code, 30003);
      EXPECT_EQ(report.message, "open: Operation not permitted (os error 1)");
    }
  }
}

// Paced per-file events: the interval, the fraction step, or every chunk.
TEST_F(DirectDownloadTest, progress_events_follow_the_interval_and_the_fraction_step) {
  const std::string body = pattern_bytes(2'000'000);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = body});
  struct Case {
    const char* name;
    std::uint64_t interval_ms;
    double delta;
    std::size_t fewest, most;  // paced events, not counting the final 1.0
  };
  const std::uint64_t hour = 3'600'000;
  for (const Case& c : {Case{"neither is reached", hour, 0.0, 0, 0}, Case{"steps of a quarter", hour, 0.25, 3, 4},
                        Case{"every chunk", 0, 0.0, 8, 100000}}) {
    SCOPED_TRACE(c.name);
    direct_test::Events seen;
    auto r = request(server.url("/f"), std::string(c.name) + ".bin");
    r.events = seen.sink();
    r.interval_ms = c.interval_ms;
    r.delta = c.delta;
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), body.size());
    auto progress = seen.all();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().progress, 1.0);
    EXPECT_EQ(progress.back().speed, 0u);
    progress.pop_back();
    EXPECT_GE(progress.size(), c.fewest);
    EXPECT_LE(progress.size(), c.most);
    double last = 0;
    for (const auto& p : progress) {
      if (c.delta > 0) {
        EXPECT_GE(p.progress - last, c.delta) << "an event before the step was reached";
      }
      EXPECT_GT(p.speed, 0u);
      last = p.progress;
    }
  }
}

// The user's speed limit, set and then lifted in the settings while a
// download runs: the download keeps to the limit while it stands and
// speeds up as soon as it is gone, instead of keeping the limit it met at
// its start.
TEST_F(DirectDownloadTest, a_speed_limit_changed_in_the_settings_reaches_the_running_download) {
  constexpr std::size_t kSize = 6'000'000;
  const std::string body = pattern_bytes(kSize);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = body});
  mivo_test::CoreSession session(sandbox);
  struct NoLimitAfterwards {
    ~NoLimitAfterwards() { mivo::update_global_limiter_static(nullptr); }
  } no_limit_afterwards;
  auto set_limit = [&](std::uint64_t megabytes_per_second) {
    mivo::AppSettings settings = session.core().get_settings();
    settings.bandwidth_limit = megabytes_per_second;
    ASSERT_TRUE(session.core().update_settings(settings));
  };
  set_limit(1);  // 1,000,000 bytes per second

  auto r = request(server.url("/f"));
  std::atomic<double> fraction{0};
  r.events = [&](mivo::Event e) {
    if (auto* p = std::get_if<mivo::event::Progress>(&e)) fraction = p->progress;
  };
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&] { return mivo::download_to_file_cancellable(r); });
  ASSERT_TRUE(mivo_test::poll_until([&] { return fraction.load() >= 0.3; }, 30s));
  const double limited_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 1,800,000 bytes: one second's worth from the full bucket, the rest at
  // no more than the limit (with room for a loaded machine's jitter).
  EXPECT_GE(limited_seconds, 0.8 / 1.3) << "the limit did not hold";

  set_limit(0);
  const auto lifted = Clock::now();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done_bytes(running.get()), kSize);
  // At the old limit the remaining 4,200,000 bytes would take 4.2 s.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - lifted).count(), 3.5)
      << "the download kept the limit it started with";
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == body);
}

// A job limit far below the chunk size holds each chunk for seconds; a
// pause must still end the download at once, keeping what was written.
TEST_F(DirectDownloadTest, cancel_during_a_long_limiter_wait_ends_the_download_within_moments) {
  const std::string body = pattern_bytes(4'000'000);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.body = body});
  auto r = request(server.url("/f"));
  r.job_limiter = mivo::make_rate_limiter(2'000);  // one chunk of 16 KiB: 8 s
  auto cancel = r.cancel;
  auto running = std::async(std::launch::async, [&] { return mivo::download_to_file_cancellable(r); });
  // Cancel while the limiter holds the next chunk: the first is on disk.
  ASSERT_TRUE(mivo_test::poll_until([&] {
    std::error_code ec;
    return fs::file_size(r.output, ec) > 0 && !ec;
  }));
  *cancel = true;
  ASSERT_EQ(running.wait_for(3s), std::future_status::ready) << "the limiter wait ignored the cancel flag";
  EXPECT_TRUE(std::holds_alternative<mivo::download::Cancelled>(running.get()));
  const auto kept = fs::file_size(r.output);
  EXPECT_GT(kept, 0u) << "the chunk in hand is written";
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == body.substr(0, kept));
}

// Where a file cannot carry the extended attribute (here a symbolic link,
// which refuses user attributes) the validator goes to a sidecar file,
// which the resume reads and the finished download removes.
TEST_F(DirectDownloadTest, validator_falls_back_to_a_sidecar_file_and_is_gone_once_complete) {
  const std::string full = pattern_bytes(4000);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.headers = {{"ETag", "\"v1\""}}, .body = full, .cut_after = 1500});
  const fs::path target = sandbox.write("real.bin", "");
  auto r = request(server.url("/f"), "link.bin");
  fs::create_symlink(target, r.output);
  ASSERT_TRUE(std::holds_alternative<mivo::download::Failed>(mivo::download_to_file_cancellable(r)));
  const fs::path sidecar = mivo::resume_validator_sidecar(r.output);
  EXPECT_EQ(mivo_test::Sandbox::read(sidecar), "\"v1\"");
  EXPECT_EQ(mivo::read_part_owner(r.output), mivo::part_owner_mark(r.task_id, r.url));
  EXPECT_TRUE(fs::exists(mivo::part_owner_sidecar(r.output)));
  EXPECT_EQ(fs::file_size(target), 1500u);

  server.on("/f", HttpReply{.headers = {{"ETag", "\"v1\""}}, .body = full});
  mivo_test::CoreSession session(sandbox);
  session.respond_with([](const std::string&, const nlohmann::json&) { return std::string("{}"); });  // resume
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), 4000u);
  EXPECT_TRUE(mivo_test::Sandbox::read(target) == full);
  EXPECT_EQ(server.requests("/f").back().header("If-Range").value_or(""), "\"v1\"");
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_FALSE(fs::exists(mivo::part_owner_sidecar(r.output)));
}

// A download that would leave its folder's file system without the reserve
// stops as a full disk, naming the folder, before the disk is full; it
// keeps its bytes, and its next run (Retry) goes on from them once room is
// freed, unasked, to the server's bytes.
TEST_F(DirectDownloadTest, a_full_disk_stops_the_download_at_the_reserve_and_retry_completes_it) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  mivo_test::SmallFileSystem disk(sandbox.path() / "small", mivo::kDiskReserve + 8 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  disk.fill(disk.path() / "filler", mivo::kDiskReserve + 3 * kMiB);

  const std::string full = pattern_bytes(6 * kMiB, 3);
  mivo_test::HttpServer server;
  server.on("/f", HttpReply{.headers = {{"ETag", "\"v1\""}}, .body = full});
  mivo_test::CoreSession session(sandbox);
  std::atomic<int> asked{0};
  answer_file_exists(session, asked, "overwrite");
  auto r = request(server.url("/f"));
  r.output = disk.path() / "out.bin";

  const auto f = failed(mivo::download_to_file_cancellable(r));
  EXPECT_EQ(f.failure.kind, mivo::FailureKind::DiskFull) << f.failure.text;
  EXPECT_EQ(f.failure.path, disk.path().string());
  EXPECT_EQ(f.report.kind, "NoSpace");
  EXPECT_EQ(f.report.path, disk.path().string());
  EXPECT_NE(f.report.message.find(disk.path().string()), std::string::npos) << f.report.message;
  const std::uint64_t kept = fs::file_size(r.output);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, full.size());
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full.substr(0, kept)) << "the bytes written stay";
  EXPECT_GE(fs::space(disk.path()).available, mivo::kDiskReserve - 64 * 1024) << "the reserve is left free";

  fs::remove(disk.path() / "filler");
  server.clear_log();
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), full.size());
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
  EXPECT_EQ(server.requests("/f").back().header("Range").value_or("(none)"), fmt::format("bytes={}-", kept));
  ASSERT_TRUE(session.settle());
  EXPECT_EQ(asked, 0) << "its own part is continued unasked";
}

// Where the file system keeps no extended attributes (a ramfs here, as FAT
// and exFAT sticks or NFSv3), the owner mark lives in a sidecar that only
// its name ties to the file: a file someone else saved at the path, new or
// written over the part, is theirs, and the user is asked about it; the
// task's own part, as it was left, is continued unasked.
TEST_F(DirectDownloadTest, a_sidecar_owner_mark_holds_only_for_the_file_it_was_written_for) {
  mivo_test::SmallFileSystem disk(sandbox.path() / "ram", 0, mivo_test::SmallFileSystem::Kind::Ramfs);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a ramfs is not permitted here: " << disk.why();
  ASSERT_FALSE(mivo::set_xattr(sandbox.write("ram/probe", "x"), "app.corvalent.mivo.probe", "1"))
      << "the file system keeps extended attributes: the sidecar is not what is tested";

  const std::string full = pattern_bytes(200 * 1024, 9);
  mivo_test::HttpServer server;
  mivo_test::CoreSession session(sandbox);
  std::atomic<int> asked{0};
  answer_file_exists(session, asked, "overwrite");
  const auto others = [](std::size_t n) { return pattern_bytes(n, 77); };
  struct Case {
    const char* name;
    std::size_t cut;                                  // where the first run was cut
    std::function<void(const fs::path&)> afterwards;  // what happened to the file meanwhile
    bool asks;
  };
  const std::vector<Case> cases = {
      {"its own part", 100 * 1024, [](const fs::path&) {}, false},
      {"its own part, shorter than the bytes the mark covers", 3000, [](const fs::path&) {}, false},
      {"another program's file saved in its place, as long", 100 * 1024,
       [&](const fs::path& p) {
         fs::remove(p);
         std::ofstream(p, std::ios::binary) << others(100 * 1024);
       },
       true},
      {"its part written over in place, as long", 100 * 1024,
       [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << others(100 * 1024); }, true},
      {"a short file of someone else's", 3000,
       [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << others(3000); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(server.url("/f"));
    r.output = disk.path() / "out.bin";
    fs::remove(r.output);
    server.on("/f", HttpReply{.body = full, .cut_after = c.cut});
    ASSERT_TRUE(std::holds_alternative<mivo::download::Failed>(mivo::download_to_file_cancellable(r)));
    ASSERT_EQ(fs::file_size(r.output), c.cut);
    ASSERT_TRUE(fs::exists(mivo::part_owner_sidecar(r.output))) << "the mark is in its sidecar";
    c.afterwards(r.output);

    asked = 0;
    server.on("/f", HttpReply{.body = full});
    server.clear_log();
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), full.size());
    EXPECT_EQ(asked, c.asks ? 1 : 0);
    EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == full);
    EXPECT_EQ(server.requests("/f").back().header("Range").value_or("(none)"),
              c.asks ? "(none)" : fmt::format("bytes={}-", c.cut));
  }
}

}  // namespace
