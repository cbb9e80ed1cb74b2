// The direct downloader against nginx: plain file serving with Range,
// If-Range and HEAD as a real web server does them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "direct_fixture.hpp"
#include "mivo/process.hpp"
#include "mivo_test/nginx.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using direct_test::DirectDownloadTest;
using direct_test::pattern_bytes;

TEST_F(DirectDownloadTest, fresh_download_from_nginx_writes_the_file_and_paces_progress_to_one) {
  const std::string body = pattern_bytes(300000);
  const fs::path root = sandbox.path() / "www";
  sandbox.write("www/clip.mp4", body);
  mivo_test::Nginx nginx(root);

  auto r = request(nginx.url("/clip.mp4"));
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), body.size());
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == body);
  EXPECT_FALSE(mivo::read_resume_validator(r.output)) << "a finished file keeps no validator";

  auto progress = events.all();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().progress, 1.0);
  EXPECT_EQ(progress.back().speed, 0u);
  for (const auto& p : progress) {
    EXPECT_EQ(p.task_id, "task-1");
    EXPECT_EQ(p.file_url, r.url);
    EXPECT_LE(p.progress, 1.0);
  }
}

// The file changes on the server between two runs: nginx answers the
// If-Range of the resume with the whole new file, which replaces the old bytes.
TEST_F(DirectDownloadTest, remote_file_changed_between_runs_is_downloaded_again_not_spliced) {
  const fs::path root = sandbox.path() / "www";
  const std::string old_body = pattern_bytes(2'000'000, 1);
  const std::string new_body = pattern_bytes(2'000'000, 2);
  sandbox.write("www/big.bin", old_body);
  mivo_test::Nginx nginx(root);

  auto r = request(nginx.url("/big.bin"));
  r.job_limiter = mivo::make_rate_limiter(1'000'000);  // a one-second burst, then slow
  std::atomic<bool>& cancel = *r.cancel;
  r.events = [&](mivo::Event e) {
    if (auto* p = std::get_if<mivo::event::Progress>(&e); p && p->progress > 0.55) cancel = true;
  };
  r.interval_ms = 0;
  ASSERT_TRUE(std::holds_alternative<mivo::download::Cancelled>(mivo::download_to_file_cancellable(r)));
  const auto kept = fs::file_size(r.output);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, old_body.size());

  // A new version with a different modification time (and so ETag).
  sandbox.write("www/big.bin", new_body);
  fs::last_write_time(root / "big.bin", fs::last_write_time(root / "big.bin") + 5s);
  cancel = false;
  r.job_limiter.reset();
  r.events = events.sink();
  EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), new_body.size());
  EXPECT_TRUE(mivo_test::Sandbox::read(r.output) == new_body) << "old and new bytes were mixed";
}

// A download killed half-way leaves its bytes and the validator of the
// response they came from. The resume appends to them only when nginx
// still serves the same file; a file changed in between is fetched again
// whole. The validator is kept in an extended attribute, or in a sidecar
// file where the output cannot carry one (a symbolic link refuses user
// attributes).
TEST_F(DirectDownloadTest, killed_download_resumes_only_onto_the_same_remote_file) {
  const fs::path root = sandbox.path() / "www";
  const std::size_t size = 2'000'000;
  struct Case {
    const char* name;
    bool changed;
    bool through_link;
  };
  const Case cases[] = {{"same file", false, false},
                        {"changed file", true, false},
                        {"same file, sidecar", false, true},
                        {"changed file, sidecar", true, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sandbox.write(fmt::format("www/f{}.bin", i), pattern_bytes(size, 1));
  }
  mivo_test::Nginx nginx(root);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string url = nginx.url(fmt::format("/f{}.bin", i));
    const fs::path output = sandbox.path() / fmt::format("out{}.bin", i);
    const fs::path written = c.through_link ? sandbox.path() / fmt::format("real{}.bin", i) : output;
    if (c.through_link) {
      sandbox.write(written.filename().string(), "");
      fs::create_symlink(written, output);
    }

    // 200 kB at once, then 200 kB/s: killed after about half a second.
    mivo::ProcessSpec spec;
    spec.program = MIVO_FETCH_CHILD;
    spec.args = {url, output.string(), "200000"};
    spec.out = mivo::ChildOutput::Discard;
    spec.err = mivo::ChildOutput::Discard;
    auto child = mivo::ChildProcess::start(spec);
    ASSERT_TRUE(child) << child.error();
    auto written_now = [&] {
      std::error_code ec;
      const auto n = fs::file_size(written, ec);
      return ec ? std::uintmax_t{0} : n;
    };
    for (int t = 0; t < 1000 && written_now() < 300'000; ++t) std::this_thread::sleep_for(10ms);
    ::kill(child->pid(), SIGKILL);
    ASSERT_TRUE(child->wait().exit.signaled) << "the download ended before it was killed";
    const std::uint64_t kept = fs::file_size(written);
    ASSERT_GE(kept, 300'000u);
    ASSERT_LT(kept, size);
    const auto validator = mivo::read_resume_validator(output);
    ASSERT_TRUE(validator) << "the killed run kept no validator";
    EXPECT_EQ(fs::exists(mivo::resume_validator_sidecar(output)), c.through_link);

    std::string expected = pattern_bytes(size, 1);
    if (c.changed) {
      expected = pattern_bytes(size, 2);
      const fs::path served = root / fmt::format("f{}.bin", i);
      sandbox.write(fmt::format("www/f{}.bin", i), expected);
      fs::last_write_time(served, fs::last_write_time(served) + 5s);  // a new ETag
    }
    direct_test::Events seen;
    auto r = request(url, fmt::format("out{}.bin", i));
    r.events = seen.sink();
    EXPECT_EQ(done_bytes(mivo::download_to_file_cancellable(r)), size);
    EXPECT_TRUE(mivo_test::Sandbox::read(written) == expected) << "old and new bytes were mixed";
    const auto progress = seen.all();
    ASSERT_FALSE(progress.empty());
    const double resumed_at = static_cast<double>(kept) / static_cast<double>(size);
    if (c.changed) {
      EXPECT_LT(progress.front().progress, resumed_at) << "the changed file must be fetched from its start";
    } else {
      EXPECT_GT(progress.front().progress, resumed_at) << "the same file continues after the kept bytes";
    }
    EXPECT_FALSE(mivo::read_resume_validator(output));
    EXPECT_FALSE(fs::exists(mivo::resume_validator_sidecar(output)));
  }
}

}  // namespace
