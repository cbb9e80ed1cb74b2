// The store under a running core: damaged, full or held by someone else,
// and what the next start finds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>

#include "core_fixture.hpp"
#include "mivo_test/small_file_system.hpp"

namespace core_test {
namespace {

class StoreRecoveryTest : public CoreTest {
 protected:
  void register_task(mivo::Core& core, const std::string& id) {
    core.register_download_task({.id = id, .kind = "ytdlp", .url = "https://v.test/" + id});
  }

  // The "kind" and "detail" of every StorageNotice among `events`, in order.
  static std::vector<std::pair<std::string, std::string>> notices(const std::vector<std::string>& events) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::regex notice(R"re(\{"type":"StorageNotice","kind":"([a-z_]+)","detail":"([^"]*)"\})re");
    for (const auto& e : events) {
      std::smatch m;
      if (std::regex_match(e, m, notice)) out.emplace_back(m[1], m[2]);
    }
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<std::pair<std::string, std::string>>& notices) {
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back(n.first);
    return out;
  }

  // Events until one is a StorageNotice of `kind` (included), or none comes
  // within `wait`.
  std::vector<std::string> events_until_notice(const std::string& kind, std::chrono::milliseconds wait = 30s) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      std::string e = next_event(100ms);
      if (e.empty()) continue;
      out.push_back(e);
      if (e.find(R"("kind":")" + kind + "\"") != std::string::npos) break;
    }
    return out;
  }

  // Status of every listed task, by id.
  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    for (const auto& t : core().list_tasks()) out[t.task_id] = t.status;
    return out;
  }
};

// Overwrites every page after the first with bytes that are no b-tree, in
// place, the way a failing disk or a stray writer would.
void overwrite_pages(const fs::path& db, std::uint32_t seed) {
  const auto size = fs::file_size(db);
  ASSERT_GT(size, 4096u) << "the database has pages past its header";
  std::string bytes(size - 4096, '\0');
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(4096);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

TEST_F(StoreRecoveryTest, a_database_damaged_while_running_is_made_afresh_with_every_task_and_kept_write) {
  mivo::Core& running = start();
  register_task(running, "before-stopped");
  register_task(running, "before-failed");
  register_task(running, "before-done");
  const fs::path file = sandbox().write("out/done.mp4", "video");
  running.complete_task("before-done", 5, file.string(), std::nullopt);
  flush_store();
  {
    // Everything in the main file, so that the damage is what the worker reads next.
    auto db = mivo::sqlite::Database::open(db_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  overwrite_pages(db_path(), 77);

  register_task(running, "after");
  running.fail_task("before-failed", "network down");
  running.stop_task("before-stopped");
  flush_store();
  flush_store();  // the second one queued behind what the worker wrote back
  const auto told = notices(events_until_quiet());
  ASSERT_EQ(kinds(told), std::vector<std::string>{"database_damaged"}) << "the user is told once";
  const fs::path kept = told[0].second;
  EXPECT_TRUE(std::regex_match(kept.filename().string(), std::regex(R"(mivo\.db\.damaged-[0-9]{8}T[0-9]{6}Z)")))
      << kept;
  EXPECT_EQ(kept.parent_path(), data_dir());
  EXPECT_TRUE(fs::is_regular_file(kept)) << "the damaged file is kept aside";

  start();  // the next launch
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"after", "Stopped"},
                                                            {"before-done", "Completed"},
                                                            {"before-failed", "Failed"},
                                                            {"before-stopped", "Stopped"}}));
  EXPECT_EQ(core().get_task("before-done")->file_path, file.string());
  EXPECT_EQ(rows("SELECT task_id, path, size FROM history", 3),
            (std::vector<std::vector<std::string>>{{"before-done", file.string(), "5"}}))
      << "the finished download is in the history once";
  EXPECT_TRUE(notices(events_until_quiet()).empty()) << "the fresh store is whole";
}

using mivo_test::SmallFileSystem;

TEST_F(StoreRecoveryTest, writes_refused_on_a_full_disk_are_kept_and_land_in_order_once_there_is_room) {
  SmallFileSystem disk(sandbox().path() / "small");
  if (!disk.mounted()) {
    GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  }
  mivo::CoreConfig c = config();
  c.db_path = (sandbox().path() / "small" / "mivo.db").string();
  mivo::Core& running = start(c);
  register_task(running, "before");
  flush_store();
  (void)queued_events();
  disk.fill(sandbox().path() / "small" / "filler");

  // Written one after another, each a bigger row than the room left.
  const std::string big(8192, 'm');
  running.register_download_task({.id = "full-1", .kind = "ytdlp", .url = "https://v.test/1", .name = big});
  running.fail_task("full-1", "gave up");
  running.register_download_task({.id = "full-2", .kind = "ytdlp", .url = "https://v.test/2", .name = big});
  const auto refusing = notices(events_until_notice("database_refusing"));
  ASSERT_EQ(kinds(refusing), std::vector<std::string>{"database_refusing"});
  EXPECT_NE(refusing[0].second.find("full"), std::string::npos) << refusing[0].second;

  fs::remove(sandbox().path() / "small" / "filler");
  const auto accepting = notices(events_until_notice("database_accepting"));
  EXPECT_EQ(kinds(accepting), std::vector<std::string>{"database_accepting"});
  flush_store();

  start(c);  // the next launch
  EXPECT_EQ(statuses(),
            (std::map<std::string, std::string>{{"before", "Stopped"}, {"full-1", "Failed"}, {"full-2", "Stopped"}}))
      << "the failure was kept behind its task's row, not before it";
  EXPECT_EQ(core().get_task("full-2")->name, big);
}

TEST_F(StoreRecoveryTest, a_database_held_past_the_start_up_wait_fills_the_list_once_it_answers) {
  seed({{"stored-1", url_spec_json("https://v/1"), "Pending", 0.5, std::nullopt, 1},
        {"stored-2", url_spec_json("https://v/2"), "Stopped", 0.25, std::nullopt, 1}});
  // Another connection, as another process would, keeps the file to itself.
  std::optional<mivo::sqlite::Database> other;
  {
    auto opened = mivo::sqlite::Database::open(db_path());
    ASSERT_TRUE(opened);
    other.emplace(std::move(*opened));
  }
  ASSERT_TRUE(
      other->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                  "UPDATE tasks SET progress = progress WHERE id = 'stored-1'"));

  mivo::CoreTimeouts timeouts = fast_timeouts();
  timeouts.reload_wait = 1000ms;
  mivo::Core& running = start(config(), timeouts);
  EXPECT_TRUE(running.list_tasks().empty()) << "the store has not answered yet";
  register_task(running, "added-meanwhile");
  const auto refusing = notices(events_until_notice("database_refusing", 10s));
  EXPECT_EQ(kinds(refusing), std::vector<std::string>{"database_refusing"});

  std::this_thread::sleep_for(6s);  // past the store's own busy wait too
  ASSERT_TRUE(other->exec("COMMIT"));
  other.reset();
  const auto events = events_until_notice("database_accepting");
  EXPECT_EQ(kinds(notices(events)), std::vector<std::string>{"database_accepting"}) << "told once it answers";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (statuses().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{
                            {"added-meanwhile", "Pending"}, {"stored-1", "Stopped"}, {"stored-2", "Stopped"}}));
  std::vector<std::string> added;
  for (auto seen : {events, events_until_quiet()}) {
    for (const auto& e : seen) {
      if (e.find(R"(","task_id":"stored-)") != std::string::npos) added.push_back(e);
    }
  }
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{R"({"type":"TaskAdded","task_id":"stored-1","kind":"ytdlp"})",
                                             R"({"type":"TaskAdded","task_id":"stored-2","kind":"ytdlp"})",
                                             R"({"type":"TaskStopped","task_id":"stored-1"})",
                                             R"({"type":"TaskStopped","task_id":"stored-2"})"}))
      << "the interface hears of each stored task, once, and that it is stopped";
  flush_store();

  start();  // the next launch
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{
                            {"added-meanwhile", "Stopped"}, {"stored-1", "Stopped"}, {"stored-2", "Stopped"}}));
  EXPECT_EQ(rows("SELECT count(*) FROM tasks", 1), (std::vector<std::vector<std::string>>{{"3"}}))
      << "nothing lost, nothing twice";
}

}  // namespace
}  // namespace core_test
