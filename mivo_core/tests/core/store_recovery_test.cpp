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
#include "mivo_test/store_pages.hpp"

namespace core_test {
namespace {

// Each test breaks or blocks the store under a running core, then checks two outcomes: the
// StorageNotice events the core sends, and what a second start() on the same database lists. The
// helpers turn raw event strings and the task list into plain values that can be compared whole.
// flush_store() comes before steps that look at or change the database files, because writes are
// queued to a worker. A second start() stands for the next launch, so from there on the tests use
// core() and not the earlier reference.
class StoreRecoveryTest : public CoreTest {
 protected:
  void register_task(mivo::Core& core, const std::string& id) {
    core.register_download_task({.id = id, .kind = "ytdlp", .url = "https://v.test/" + id});
  }

  // The "kind" and "detail" of every StorageNotice among `events`, in order.
  static std::vector<std::pair<std::string, std::string>> notices(const std::vector<std::string>& events) {
    // The pattern must match an entire event, so other event types drop out, and so would a notice
    // with further fields or with a quote inside its detail. The text is copied out of the match,
    // and the result does not depend on the events staying alive.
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
    // A timeout is not reported as such: the caller gets whatever came and sees the missing notice
    // when it compares kinds. The deadline is checked between polls of 100 ms, so the wait can run
    // over by about one poll.
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      std::string e = next_event(100ms);
      if (e.empty()) continue;
      out.push_back(e);
      // The closing quote is part of the search, so a longer kind that merely begins with this one
      // does not end the wait.
      if (e.find(R"("kind":")" + kind + "\"") != std::string::npos) break;
    }
    return out;
  }

  // Status of every listed task, by id.
  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    // A repeated id would overwrite its earlier entry, so this map cannot show duplicates. Where
    // they matter, the tests count rows in the database instead.
    for (const auto& t : core().list_tasks()) out[t.task_id] = t.status;
    return out;
  }
};

// Overwrites every page after the first with bytes that are no b-tree, in
// place, the way a failing disk or a stray writer would.
void overwrite_pages(const fs::path& db, std::uint32_t seed) {
  const auto size = fs::file_size(db);
  // With nothing past the first page there would be nothing to damage. A failed assertion leaves
  // this helper before the overwrite.
  ASSERT_GT(size, 4096u) << "the database has pages past its header";
  mivo_test::overwrite_pages_after_the_first(db, seed);
}

TEST_F(StoreRecoveryTest, a_database_damaged_while_running_is_made_afresh_with_every_task_and_kept_write) {
  mivo::Core& running = start();
  register_task(running, "before-stopped");
  register_task(running, "before-failed");
  register_task(running, "before-done");
  const fs::path file = sandbox().write("out/done.mp4", "video");
  // The size matches the file just written: "video" is 5 bytes. The same 5 is looked for in the
  // history after the restart.
  running.complete_task("before-done", 5, file.string(), std::nullopt);
  flush_store();
  {
    // Everything in the main file, so that the damage is what the worker reads next.
    auto db = mivo::sqlite::Database::open(db_path());
    // This second connection ends with the block, before the file's bytes are changed.
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  overwrite_pages(db_path(), 77);

  // One new row and two changes to rows whose stored pages are now overwritten. All three must
  // show up in the fresh store beside "before-done", which is not touched again.
  register_task(running, "after");
  running.fail_task("before-failed", "network down");
  running.stop_task("before-stopped");
  flush_store();
  flush_store();  // the second one queued behind what the worker wrote back
  const auto told = notices(events_until_quiet());
  // Fatal on a mismatch, because the next line reads told[0].
  ASSERT_EQ(kinds(told), std::vector<std::string>{"database_damaged"}) << "the user is told once";
  const fs::path kept = told[0].second;
  EXPECT_TRUE(std::regex_match(kept.filename().string(), std::regex(R"(mivo\.db\.damaged-[0-9]{8}T[0-9]{6}Z)")))
      << kept;
  EXPECT_EQ(kept.parent_path(), data_dir());
  EXPECT_TRUE(fs::is_regular_file(kept)) << "the damaged file is kept aside";

  start();  // the next launch
  // A start turns a task left waiting into "Stopped", which is why "after" is listed so although
  // nobody stopped it. "Completed" and "Failed" stay as they were.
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
constexpr std::uint64_t kMiB = 1024 * 1024;

TEST_F(StoreRecoveryTest, writes_refused_on_a_full_disk_are_kept_and_land_in_order_once_there_is_room) {
  // Room for the store's reserve and a little more: a disk left with less
  // than the reserve refuses the store's writes as a full one would.
  SmallFileSystem disk(sandbox().path() / "small", mivo::kDiskReserve + 8 * kMiB);
  if (!disk.mounted()) {
    GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  }
  mivo::CoreConfig c = config();
  c.db_path = (sandbox().path() / "small" / "mivo.db").string();
  mivo::Core& running = start(c);
  register_task(running, "before");
  flush_store();
  (void)queued_events();
  // The figure is the room to leave, not the size of the filler: 4 MiB below the reserve, so the
  // next writes are refused. Earlier events were drained just above, so the notices that follow
  // belong to this step.
  disk.fill(sandbox().path() / "small" / "filler", mivo::kDiskReserve - 4 * kMiB);

  // Written one after another, each a bigger row than the room left.
  const std::string big(8192, 'm');
  running.register_download_task({.id = "full-1", .kind = "ytdlp", .url = "https://v.test/1", .name = big});
  // This only changes a row that the refused write before it was to create. Applied first it would
  // find no row, and "full-1" would come back as "Stopped" instead of "Failed".
  running.fail_task("full-1", "gave up");
  running.register_download_task({.id = "full-2", .kind = "ytdlp", .url = "https://v.test/2", .name = big});
  const auto refusing = notices(events_until_notice("database_refusing"));
  ASSERT_EQ(kinds(refusing), std::vector<std::string>{"database_refusing"});
  EXPECT_NE(refusing[0].second.find("full"), std::string::npos) << refusing[0].second;

  // No call is made on the core between this and the accepting notice, so it has to retry the kept
  // writes by itself.
  fs::remove(sandbox().path() / "small" / "filler");
  const auto accepting = notices(events_until_notice("database_accepting"));
  // This list begins where the previous wait ended, so a second "database_refusing" for the other
  // refused writes would show up here and fail the comparison.
  EXPECT_EQ(kinds(accepting), std::vector<std::string>{"database_accepting"});
  flush_store();

  // The same config is needed again, or the core would open the fixture's usual database and not
  // the one on the small disk.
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
    // Moved into the optional so that the connection outlives this block and can be closed at a
    // chosen moment with reset().
    other.emplace(std::move(*opened));
  }
  // In WAL mode BEGIN EXCLUSIVE alone still lets others read, so the locking mode is needed to
  // shut out readers too. It takes hold when the file is next used. The UPDATE sets a column to
  // itself, which is a real write without changing a value.
  ASSERT_TRUE(
      other->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                  "UPDATE tasks SET progress = progress WHERE id = 'stored-1'"));

  mivo::CoreTimeouts timeouts = fast_timeouts();
  // One second is far less than the time the lock is held below, so start() returns before the
  // stored tasks can be read.
  timeouts.reload_wait = 1000ms;
  mivo::Core& running = start(config(), timeouts);
  EXPECT_TRUE(running.list_tasks().empty()) << "the store has not answered yet";
  register_task(running, "added-meanwhile");
  const auto refusing = notices(events_until_notice("database_refusing", 10s));
  EXPECT_EQ(kinds(refusing), std::vector<std::string>{"database_refusing"});

  std::this_thread::sleep_for(6s);  // past the store's own busy wait too
  ASSERT_TRUE(other->exec("COMMIT"));
  // With exclusive locking mode COMMIT does not give up the file lock. Closing the connection
  // does.
  other.reset();
  // The whole events are kept, not just the notices, since TaskAdded and TaskStopped events for
  // the stored tasks may come before the accepting notice and are needed below.
  const auto events = events_until_notice("database_accepting");
  EXPECT_EQ(kinds(notices(events)), std::vector<std::string>{"database_accepting"}) << "told once it answers";
  // The notice does not promise that the list is already filled, so the list is polled for up to
  // 10 s until it holds three tasks.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (statuses().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  // "added-meanwhile" was registered in this run and is still "Pending". "stored-1" was also
  // "Pending" in the database, but being loaded from an earlier run makes it "Stopped".
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{
                            {"added-meanwhile", "Pending"}, {"stored-1", "Stopped"}, {"stored-2", "Stopped"}}));
  std::vector<std::string> added;
  for (auto seen : {events, events_until_quiet()}) {
    for (const auto& e : seen) {
      // Matching the "stored-" prefix leaves out the events of "added-meanwhile" and the storage
      // notices.
      if (e.find(R"(","task_id":"stored-)") != std::string::npos) added.push_back(e);
    }
  }
  // Sorting makes the comparison independent of the order in which events came. Duplicates stay in
  // the vector, so an event sent twice would still fail it.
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

// The "[db]" lines of the debug log.
std::vector<std::string> store_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with("[db] ")) out.push_back(line);
  }
  return out;
}

TEST_F(StoreRecoveryTest, a_quit_closes_the_store_and_the_database_file_alone_holds_every_task_and_the_history) {
  mivo::Core& running = start();
  register_task(running, "paused");
  register_task(running, "failed");
  register_task(running, "done");
  const fs::path file = sandbox().write("out/done.mp4", "video");
  running.complete_task("done", 5, file.string(), std::nullopt);
  running.fail_task("failed", "network down");
  ASSERT_TRUE(running.pause("paused"));
  register_task(running, "last");  // still queued when the quit comes
  // True means the queue was written out within the 30 s, including "last", which was registered
  // just before.
  ASSERT_TRUE(running.close_store(30s)) << "the store ends after its queue";

  // A backup, or a new machine: the database file without its -wal and -shm.
  const fs::path alone = sandbox().path() / "copied" / "mivo.db";
  fs::create_directories(alone.parent_path());
  // Only the main file is copied. Rows still waiting in the -wal would be absent from the copy and
  // fail the comparisons below.
  fs::copy_file(db_path(), alone);
  auto copy = mivo::sqlite::Database::open(alone.string());
  ASSERT_TRUE(copy);
  // A failing step ends the loop just as the last row does, so an error shows up as missing rows.
  // Joining with || gives NULL if one column is NULL, and such a row reads as "?".
  auto read = [&](const char* sql) {
    std::vector<std::string> out;
    auto s = copy->prepare(sql);
    EXPECT_TRUE(s) << s.error();
    while (s && s->step().value_or(false)) out.push_back(s->text(0).value_or("?"));
    return out;
  };
  // "paused Pending 1" shows that a pause is stored in its own column beside the status. "last" is
  // still "Pending" because no start has loaded these rows since.
  EXPECT_EQ(read("SELECT id || ' ' || status || ' ' || paused FROM tasks ORDER BY id"),
            (std::vector<std::string>{"done Completed 0", "failed Failed 0", "last Pending 0", "paused Pending 1"}));
  EXPECT_EQ(read("SELECT task_id || ' ' || path || ' ' || size FROM history"),
            (std::vector<std::string>{"done " + file.string() + " 5"}));

  // After the quit nothing more is stored, and that is not silent.
  running.fail_task("last", "too late");
  // The comparison is exact, so this is also the only "[db]" line of the whole run: neither the
  // earlier writes nor the close logged one.
  EXPECT_EQ(store_lines(debug_lines()),
            (std::vector<std::string>{"[db] the store takes no more messages: UpdateTaskStatus not stored"}));
  EXPECT_FALSE(running.wait_for_store(1s));
}

TEST_F(StoreRecoveryTest, a_log_that_cannot_be_replayed_is_kept_and_the_user_told) {
  mivo::Core& running = start();
  register_task(running, "in-the-log");
  flush_store();
  // As a process that ended without closing the store leaves it: the last
  // writes in the log only. Then the log's header is damaged.
  const fs::path other = sandbox().path() / "crashed";
  // The core is still running, so its -wal file exists beside the database and can be copied with
  // it.
  fs::create_directories(other);
  fs::copy_file(db_path(), other / "mivo.db");
  fs::copy_file(db_path() + "-wal", other / "mivo.db-wal");
  std::string log = mivo_test::Sandbox::read(other / "mivo.db-wal");
  // More than a header means the log holds at least part of a frame. It also keeps the index 20
  // below within the string.
  ASSERT_GT(log.size(), mivo::sqlite::kWalHeaderSize);
  // XOR with a non-zero value always changes the byte. The salt is covered by the header's
  // checksum, so SQLite then ignores the log's frames and opens the database as if they did not
  // exist, without an error.
  log[20] = static_cast<char>(log[20] ^ 0x5a);  // the second salt
  std::ofstream(other / "mivo.db-wal", std::ios::binary) << log;

  mivo::CoreConfig c = config();
  c.db_path = (other / "mivo.db").string();
  start(c);  // the next launch
  const auto told = notices(events_until_quiet());
  ASSERT_EQ(kinds(told), std::vector<std::string>{"database_log_damaged"}) << "never an empty store in silence";
  const fs::path kept = told[0].second;
  EXPECT_EQ(kept.parent_path(), other);
  // Compared with the damaged bytes, not the original ones: the kept log must be exactly what was
  // found at the start.
  EXPECT_EQ(mivo_test::Sandbox::read(kept), log) << "the log is kept as it was";
  EXPECT_TRUE(statuses().empty()) << "what the log held could not be read";
}

TEST_F(StoreRecoveryTest, the_history_of_tasks_no_longer_listed_survives_a_damaged_store) {
  mivo::Core& running = start();
  register_task(running, "listed");
  // Finished downloads that left the list long ago keep only their history.
  for (int n = 0; n < 240; ++n) {
    const std::string id = "gone-" + std::to_string(n);
    // Sent straight to the store, so no task with this id is ever listed. The 300 filler bytes
    // bring a row to roughly 350 bytes and 240 rows to some 84,000, enough to spread the table
    // over many pages, so that one in the middle can be damaged while others stay readable.
    running.store(mivo::DbMsg::InsertHistory{id, "https://v.test/" + id + "/" + std::string(300, 'x'), std::nullopt,
                                             "/d/" + id + ".mp4", 1000 + n, 1000 + n, std::nullopt});
  }
  // Closing first puts every row in the main file, so the damage done there is not hidden by newer
  // pages in the log.
  ASSERT_TRUE(running.close_store(30s));
  const std::vector<std::string> history = [&] {
    std::vector<std::string> out;
    for (const auto& row : rows("SELECT task_id, path FROM history ORDER BY id", 2))
      out.push_back(row[0] + " " + row[1]);
    return out;
  }();
  ASSERT_EQ(history.size(), 240u);
  // Returns the rows expected to remain readable, which is what the repaired history is compared
  // with.
  const std::vector<std::string> readable = mivo_test::damage_middle_leaf(db_path(), "history", history);

  start();  // the next launch
  EXPECT_EQ(kinds(notices(events_until_quiet())), std::vector<std::string>{"database_damaged"});
  std::vector<std::string> kept;
  for (const auto& row : rows("SELECT task_id, path FROM history ORDER BY id", 2))
    kept.push_back(row[0] + " " + row[1]);
  // Both sides are in id order, so a lost row, a doubled row or a changed order would all fail
  // here.
  EXPECT_EQ(kept, readable) << "every history row that could still be read";
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"listed", "Stopped"}}));
}

TEST_F(StoreRecoveryTest, damage_found_without_room_for_a_fresh_store_keeps_every_write_until_there_is) {
  SmallFileSystem disk(sandbox().path() / "small", mivo::kDiskReserve + 16 * kMiB);
  if (!disk.mounted()) {
    GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  }
  mivo::CoreConfig c = config();
  c.db_path = (disk.path() / "mivo.db").string();
  mivo::Core& running = start(c);
  register_task(running, "a");
  register_task(running, "b");
  const fs::path file = sandbox().write("out/b.mp4", "video");
  running.complete_task("b", 5, file.string(), std::nullopt);
  // A store of a few MiB, which a fresh one needs room for.
  for (int n = 0; n < 3000; ++n) {
    // 3000 rows with 1000 bytes of URL each are about 2.9 MiB, above the 2 MiB asserted below.
    running.store(mivo::DbMsg::InsertHistory{"old-" + std::to_string(n), std::string(1000, 'u'), std::nullopt,
                                             "/d/old.mp4", 1, 1, std::nullopt});
  }
  flush_store();
  (void)queued_events();
  // Moves the rows from the log into the main file, so that the file has its full size and the
  // overwrite reaches them.
  mivo_test::checkpoint_store(c.db_path);
  ASSERT_GT(fs::file_size(c.db_path), 2 * kMiB);
  // Room for a write above the reserve, not for a fresh store.
  disk.fill(disk.path() / "filler", mivo::kDiskReserve + kMiB);
  // By now the disk has 1 MiB above the reserve, while the store is over 2 MiB, so a plain write
  // would fit but a full copy would not.
  overwrite_pages(c.db_path, 91);
  const std::string damaged = mivo_test::Sandbox::read(c.db_path);

  register_task(running, "after");  // finds the damage
  running.fail_task("a", "network down");
  const auto refusing = notices(events_until_notice("database_refusing"));
  // No "database_damaged" comes yet: at this point the user hears only that writes are refused.
  ASSERT_EQ(kinds(refusing), std::vector<std::string>{"database_refusing"}) << "told once";
  EXPECT_NE(refusing[0].second.find("the disk is full"), std::string::npos) << refusing[0].second;
  EXPECT_EQ(mivo_test::Sandbox::read(c.db_path), damaged) << "the damaged file stays where it is";
  // Added while the store is refusing, so the queue of kept writes must also take new ones.
  register_task(running, "meanwhile");

  fs::remove(disk.path() / "filler");
  const auto accepting = notices(events_until_notice("database_accepting"));
  // The damage is reported only now, when the fresh store can be made, and before the notice that
  // writes are accepted again.
  EXPECT_EQ(kinds(accepting), (std::vector<std::string>{"database_damaged", "database_accepting"}));
  flush_store();

  start(c);  // the next launch
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{
                            {"a", "Failed"}, {"after", "Stopped"}, {"b", "Completed"}, {"meanwhile", "Stopped"}}));
  // Limited to "b" because the 3000 filler rows are in the same table. The path is given since
  // this database is not the fixture's usual one.
  EXPECT_EQ(rows_of(c.db_path, "SELECT task_id, path, size FROM history WHERE task_id = 'b'", 3),
            (std::vector<std::vector<std::string>>{{"b", file.string(), "5"}}));
}

}  // namespace
}  // namespace core_test
