// The direct downloader against nginx: plain file serving with Range,
// If-Range and HEAD as a real web server does them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "direct_fixture.hpp"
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


}  // namespace
