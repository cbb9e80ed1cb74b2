// The reserve a download leaves on its disk, on a small file system of the
// test's own.
#include "mivo/disk_room.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mivo_test/sandbox.hpp"
#include "mivo_test/small_file_system.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kKiB = 1024;

TEST(DiskRoom, writers_stop_before_the_reserve_and_go_on_once_room_is_freed) {
  mivo_test::Sandbox sandbox;
  mivo_test::SmallFileSystem disk(sandbox.path() / "small", 4096 * kKiB);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();

  // A reserve of 1 MiB on a 4 MiB disk; four writers write 16 KiB chunks
  // until the room refuses one.
  mivo::DiskRoom room(disk.path(), 1024 * kKiB);
  std::vector<std::thread> writers;
  std::vector<mivo::Failure> refusals(4);
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::FILE* f = std::fopen((disk.path() / ("w" + std::to_string(w))).c_str(), "wb");
      const std::string chunk(16 * kKiB, 'x');
      while (true) {
        auto ok = room.take(chunk.size());
        if (!ok) {
          refusals[w] = ok.error();
          break;
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size() || std::fflush(f) != 0) {
          refusals[w] = mivo::Failure("the disk filled past the room");
          break;
        }
      }
      std::fclose(f);
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& refusal : refusals) {
    EXPECT_EQ(refusal.kind, mivo::FailureKind::DiskFull) << refusal.text;
    EXPECT_EQ(refusal.path, disk.path().string());
    EXPECT_NE(refusal.text.find(disk.path().string()), std::string::npos) << refusal.text;
  }
  const std::uint64_t left = fs::space(disk.path()).available;
  EXPECT_GE(left, 1024 * kKiB - 4 * 16 * kKiB) << "at most one chunk per writer past the reserve";
  EXPECT_LT(left, 1024 * kKiB + 4 * 16 * kKiB) << "the writers used the room there was";

  // Every writer's file goes: which writer got how far is the scheduler's
  // choice, and one that was refused at once freed nothing.
  for (int w = 0; w < 4; ++w) fs::remove(disk.path() / ("w" + std::to_string(w)));
  EXPECT_TRUE(room.take(16 * kKiB)) << "freed room is seen at the next take";
}

TEST(DiskRoom, a_folder_that_cannot_be_asked_is_taken_to_have_room) {
  mivo::DiskRoom room("/nonexistent/folder/of/no/one");
  EXPECT_TRUE(room.take(1));
  EXPECT_FALSE(mivo::available_bytes("/nonexistent/folder/of/no/one"));
}

// A ramfs tells no size at all (every count 0): it is not a full disk.
TEST(DiskRoom, a_file_system_that_tells_no_size_is_taken_to_have_room) {
  mivo_test::Sandbox sandbox;
  mivo_test::SmallFileSystem ram(sandbox.path() / "ram", 0, mivo_test::SmallFileSystem::Kind::Ramfs);
  if (!ram.mounted()) GTEST_SKIP() << "mounting a ramfs is not permitted here: " << ram.why();
  EXPECT_FALSE(mivo::available_bytes(ram.path()));
  mivo::DiskRoom room(ram.path());
  EXPECT_TRUE(room.take(16 * kKiB));
}

}  // namespace
