// Output names: unique per task, never one that is already on disk.
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core_fixture.hpp"

namespace core_test {
namespace {

class OutputNamesTest : public CoreTest {
 protected:
  fs::path folder() const { return sandbox().path() / "out"; }
  void touch(const fs::path& p) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // The reserved name, or "error: " and the reason.
  static std::string reserve(mivo::Core& core, std::string_view id, const fs::path& folder, std::string_view wanted) {
    auto name = core.reserve_output_name(id, folder.string(), wanted);
    return name ? *name : "error: " + name.error().text;
  }
};

TEST_F(OutputNamesTest, two_tasks_never_get_the_same_name) {
  auto& core = start();
  fs::create_directories(folder());
  EXPECT_EQ(reserve(core, "t1", folder(), "download"), "download");
  EXPECT_EQ(reserve(core, "t2", folder(), "download"), "download (2)");
  EXPECT_EQ(reserve(core, "t3", folder(), "download"), "download (3)");
  // Another folder: still unique, since a task's folder may change with the settings.
  EXPECT_EQ(reserve(core, "t4", (sandbox().path() / "other"), "download"), "download (4)");
  // A task asking again keeps its own name.
  EXPECT_EQ(reserve(core, "t2", folder(), "download"), "download (2)");
}

TEST_F(OutputNamesTest, names_with_something_on_disk_are_skipped) {
  auto& core = start();
  touch(folder() / "clip.mp4");
  touch(folder() / "clip (2).ts");
  fs::create_directories(folder() / "clip (3).mp4.mvd");
  EXPECT_EQ(reserve(core, "t1", folder(), "clip"), "clip (4)");
}

// A single file's name is whole, with its extension: its numbered names
// keep the extension, and any entry of that name in the folder takes it.
TEST_F(OutputNamesTest, a_single_file_gets_a_free_name_of_its_own_with_its_extension) {
  auto& core = start();
  touch(folder() / "Holiday Photos 2026.tar");
  fs::create_directories(folder() / "Holiday Photos 2026 (2).tar");
  fs::create_symlink(folder() / "nowhere", folder() / "Holiday Photos 2026 (3).tar");
  auto file = [&](std::string_view id, std::string_view wanted) {
    auto name = core.reserve_file_name(id, folder().string(), wanted);
    return name ? *name : "error: " + name.error().text;
  };
  EXPECT_EQ(file("t1", "Holiday Photos 2026.tar"), "Holiday Photos 2026 (4).tar");
  EXPECT_EQ(file("t2", "Holiday Photos 2026.tar"), "Holiday Photos 2026 (5).tar") << "another task's name is taken";
  EXPECT_EQ(file("t1", "Holiday Photos 2026.tar"), "Holiday Photos 2026 (4).tar") << "a task keeps its own";
  EXPECT_EQ(file("t3", "7731"), "7731");
  EXPECT_EQ(file("t4", "7731"), "7731 (2)");
  EXPECT_EQ(file("t5", "../up.zip"), ".._up.zip");
  EXPECT_EQ(file("t6", ""), "download");
  EXPECT_EQ(file("t7", ".bashrc"), ".bashrc");
  EXPECT_EQ(file("t8", ".bashrc"), ".bashrc (2)");
  // A stream's name and a file's do not stand in each other's way.
  EXPECT_EQ(reserve(core, "t9", folder(), "tool"), "tool");
  EXPECT_EQ(file("t10", "tool.zip"), "tool.zip");
}

TEST_F(OutputNamesTest, unsafe_or_empty_names_are_cleaned_first) {
  auto& core = start();
  EXPECT_EQ(reserve(core, "t1", folder(), "../evil"), ".._evil");
  EXPECT_EQ(reserve(core, "t2", folder(), "  "), "download");
  EXPECT_EQ(reserve(core, "t3", folder(), "a/b"), "a_b");
}

TEST_F(OutputNamesTest, names_from_outside_follow_the_name_rule_and_their_files_can_be_made) {
  auto& core = start();
  fs::create_directories(folder());
  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += "\xE6\x97\xA5";  // 300 bytes of Japanese
  const struct {
    std::string wanted, name;
  } cases[] = {
      {"two\nlines", "twolines"},
      {"..", "download"},
      {".", "download (2)"},
      {"...", "download (3)"},
      {"ends.", "ends."},
      {"ends ", "ends"},
      {long_title, long_title.substr(0, 213)},
      {long_title, long_title.substr(0, 210) + " (2)"},
      {std::string("\0clip", 5), "clip"},
  };
  int id = 0;
  for (const auto& c : cases) {
    const std::string name = reserve(core, "t" + std::to_string(++id), folder(), c.wanted);
    EXPECT_EQ(name, c.name) << c.wanted;
    std::error_code ec;
    EXPECT_TRUE(fs::create_directory(folder() / (name + ".mp4.mvd"), ec)) << name << ": " << ec.message();
    std::ofstream(folder() / (name + ".mp4")) << "x";
    EXPECT_TRUE(fs::is_regular_file(folder() / (name + ".mp4"))) << name;
  }
}

TEST_F(OutputNamesTest, a_folder_where_every_name_seems_taken_ends_the_reservation_with_an_error) {
  auto& core = start();
  fs::create_directories(folder());
  // A folder text with a NUL: the system sees the folder itself at every
  // candidate path.
  const fs::path odd(folder().string() + std::string("\0x", 2));
  EXPECT_EQ(reserve(core, "t1", odd, "clip"), "error: no free output name for clip after 10000 tries");
  // Nothing stays held: the next task gets the plain name.
  EXPECT_EQ(reserve(core, "t2", folder(), "clip"), "clip");
}

TEST_F(OutputNamesTest, names_of_registered_tasks_are_taken_and_a_removed_task_frees_its_name) {
  auto& core = start();
  core.register_download_task({.id = "stored",
                               .kind = "m3u8",
                               .url = "http://127.0.0.1:1/a.m3u8",
                               .name = std::string("show"),
                               .meta_json = R"({"name":"show"})"});
  EXPECT_EQ(reserve(core, "t1", folder(), "show"), "show (2)");
  EXPECT_TRUE(core.remove("stored", false));
  EXPECT_EQ(reserve(core, "t2", folder(), "show"), "show");
  // t1 leaves: its name is free again.
  core.register_download_task(
      {.id = "t1", .kind = "m3u8", .url = "http://127.0.0.1:1/a.m3u8", .meta_json = R"j({"name":"show (2)"})j"});
  EXPECT_TRUE(core.remove("t1", false));
  EXPECT_EQ(reserve(core, "t3", folder(), "show"), "show (2)");
}

TEST_F(OutputNamesTest, concurrent_reservations_are_all_distinct) {
  auto& core = start();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(reserve(core, fmt::format("{}-{}", t, i), folder(), "same"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& names : got) all.insert(names.begin(), names.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace core_test
