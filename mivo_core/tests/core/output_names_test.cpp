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
};

TEST_F(OutputNamesTest, sanitize_replaces_the_nine_characters_and_trims_white_space) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"../x", ".._x"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"  \t title \n", "title"},
      {"\u3000wide\u3000", "wide"},
      {"   ", ""},
      {"dots.stay.", "dots.stay."},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::sanitize_filename(c.in), c.out) << c.in;
}

TEST_F(OutputNamesTest, two_tasks_never_get_the_same_name) {
  auto& core = start();
  fs::create_directories(folder());
  EXPECT_EQ(core.reserve_output_name("t1", folder().string(), "download"), "download");
  EXPECT_EQ(core.reserve_output_name("t2", folder().string(), "download"), "download (2)");
  EXPECT_EQ(core.reserve_output_name("t3", folder().string(), "download"), "download (3)");
  // Another folder: still unique, since a task's folder may change with the settings.
  EXPECT_EQ(core.reserve_output_name("t4", (sandbox().path() / "other").string(), "download"), "download (4)");
  // A task asking again keeps its own name.
  EXPECT_EQ(core.reserve_output_name("t2", folder().string(), "download"), "download (2)");
}

TEST_F(OutputNamesTest, names_with_something_on_disk_are_skipped) {
  auto& core = start();
  touch(folder() / "clip.mp4");
  touch(folder() / "clip (2).ts");
  fs::create_directories(folder() / "clip (3).mp4.mvd");
  EXPECT_EQ(core.reserve_output_name("t1", folder().string(), "clip"), "clip (4)");
}

TEST_F(OutputNamesTest, unsafe_or_empty_names_are_cleaned_first) {
  auto& core = start();
  EXPECT_EQ(core.reserve_output_name("t1", folder().string(), "../evil"), ".._evil");
  EXPECT_EQ(core.reserve_output_name("t2", folder().string(), "  "), "download");
  EXPECT_EQ(core.reserve_output_name("t3", folder().string(), "a/b"), "a_b");
}

TEST_F(OutputNamesTest, names_of_registered_tasks_are_taken_and_a_removed_task_frees_its_name) {
  auto& core = start();
  core.register_download_task("stored", "m3u8", "http://127.0.0.1:1/a.m3u8", std::nullopt, std::string("show"),
                              std::nullopt, std::nullopt, R"({"name":"show"})");
  EXPECT_EQ(core.reserve_output_name("t1", folder().string(), "show"), "show (2)");
  EXPECT_TRUE(core.remove("stored", false));
  EXPECT_EQ(core.reserve_output_name("t2", folder().string(), "show"), "show");
  // t1 leaves: its name is free again.
  core.register_download_task("t1", "m3u8", "http://127.0.0.1:1/a.m3u8", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, R"j({"name":"show (2)"})j");
  EXPECT_TRUE(core.remove("t1", false));
  EXPECT_EQ(core.reserve_output_name("t3", folder().string(), "show"), "show (2)");
}

TEST_F(OutputNamesTest, concurrent_reservations_are_all_distinct) {
  auto& core = start();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        got[t].push_back(core.reserve_output_name(fmt::format("{}-{}", t, i), folder().string(), "same"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& names : got) all.insert(names.begin(), names.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace core_test
