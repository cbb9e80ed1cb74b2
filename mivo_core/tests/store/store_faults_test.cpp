// The store under faults of its disk, on real SQLite files: a quit that
// closes it, a write-ahead log with a damaged header, damage found while
// the disk is full or the folder takes no new file, a damaged file whose
// readable rows go into the fresh one, and the reserve it leaves free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "mivo/task_store.hpp"
#include "mivo_test/frozen_folder.hpp"
#include "mivo_test/sandbox.hpp"
#include "mivo_test/small_file_system.hpp"
#include "mivo_test/store_pages.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::DbMsg;
using mivo::PersistedTask;
using mivo::StoreNotice;
using mivo_test::checkpoint_store;
using mivo_test::damage_middle_leaf;
using mivo_test::overwrite_page;
using mivo_test::overwrite_pages_after_the_first;
using store_test::column;
using store_test::Notices;
using store_test::ObservedWorker;
using store_test::open_db;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;
using Kind = StoreNotice::Kind;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The id goes into the JSON unescaped, so it must hold no quotes or backslashes. A larger
// spec_bytes pads the spec so that fewer rows fit on a page and the table spreads over more
// leaves.
DbMsg::UpsertTask task(const std::string& id, std::string status, std::int64_t updated_at = 1,
                       std::size_t spec_bytes = 0) {
  return {id,
          R"({"kind":"Url","url":"https://a.test/)" + id + R"(","pad":")" + std::string(spec_bytes, 'p') + R"("})",
          std::move(status),
          0.5,
          std::nullopt,
          10,
          updated_at};
}

// The number n makes rows of one task distinct: history_row("b", 1) gives the path /d/b-1.mp4 and
// the values 1001 and 101. The 400 padding bytes in the URL make a few dozen rows take several
// pages.
DbMsg::InsertHistory history_row(const std::string& task_id, int n) {
  return {task_id,      "https://a.test/" + task_id + "/" + std::string(400, 'u'),
          std::nullopt, "/d/" + task_id + "-" + std::to_string(n) + ".mp4",
          1000 + n,     100 + n,
          std::nullopt};
}

// Keyed by id, so comparisons do not depend on the order in which the store returns the tasks.
std::map<std::string, std::string> statuses(const std::vector<PersistedTask>& tasks) {
  std::map<std::string, std::string> out;
  for (const auto& t : tasks) out[t.id] = t.status;
  return out;
}

// The files of `folder` whose names hold `part`.
std::vector<std::string> files_named(const fs::path& folder, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(part) != std::string::npos) out.push_back(entry.path().string());
  }
  // A directory iterator gives no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

// What the application holds, as the core's registry would answer it.
class Holdings {
 public:
  // A later row with the same id replaces the earlier one. Tests call this before sending the row,
  // so what the application holds is not behind the queue.
  void hold(DbMsg::UpsertTask row) {
    std::lock_guard lock(mutex_);
    rows_[row.id] = std::move(row);
  }
  // The callback captures this, so the object must outlive the worker; tests declare it first,
  // which destroys it last. It copies the rows under the lock because a test may add one while
  // another thread asks.
  mivo::StoreHoldings callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      std::vector<DbMsg> out;
      for (const auto& [id, row] : rows_) out.emplace_back(row);
      return out;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, DbMsg::UpsertTask> rows_;
};

TEST(StoreFaults, a_closed_queue_ends_the_worker_after_its_messages_and_the_database_file_alone_holds_them) {
  mivo_test::Sandbox box;
  const fs::path path = box.path() / "data" / "mivo.db";
  auto [tx, rx] = mivo::db_channel();
  mivo::StoreWorker worker = mivo::spawn_db_worker(path.string(), std::move(rx));
  tx.send(task("a", "Stopped"));
  tx.send(task("b", "Completed"));
  tx.send(history_row("b", 1));
  const mivo::DbSender copy = tx;
  copy.close();  // any copy closes the queue for all
  // The time limit turns a worker that does not end into a failure instead of a hang.
  ASSERT_TRUE(worker.wait_ended(std::chrono::seconds(60))) << "the worker ends once its queue is done";

  std::error_code ec;
  // A missing log and an empty one both pass; bytes left in it could be rows that the database
  // file lacks.
  EXPECT_EQ(fs::exists(path.string() + "-wal", ec) ? fs::file_size(path.string() + "-wal") : 0u, 0u)
      << "the log went into the database file";
  // Copied without its log, so the rows read below can come from the database file alone.
  const fs::path alone = box.path() / "copy" / "mivo.db";
  fs::create_directories(alone.parent_path());
  fs::copy_file(path, alone);
  auto db = open_db(alone);
  EXPECT_THAT(column(db, "SELECT id || ' ' || status FROM tasks ORDER BY id"), ElementsAre("a Stopped", "b Completed"));
  EXPECT_THAT(column(db, "SELECT task_id || ' ' || path FROM history"), ElementsAre("b /d/b-1.mp4"));

  // Later messages are refused, and say so.
  testing::internal::CaptureStderr();
  // Both the original sender and the copy that closed the queue must refuse, and the line on
  // stderr names the kind of message lost.
  EXPECT_FALSE(tx.send(task("c", "Stopped")));
  EXPECT_FALSE(copy.send(DbMsg::DeleteTask{"a"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[db] the store takes no more messages: UpsertTask not stored\n"
            "[db] the store takes no more messages: DeleteTask not stored\n");
}

TEST(StoreFaults, a_log_with_a_header_sqlite_cannot_read_is_kept_beside_the_store_and_told) {
  // A store whose last rows are in its log only, as a process that ended
  // without closing the store leaves it.
  mivo_test::Sandbox source;
  const fs::path live = source.path() / "mivo.db";
  {
    // This worker creates the tables and closes, which puts the first row into the database file
    // itself.
    store_test::WorkerThread worker(live.string());
    worker.send(task("in-file", "Stopped"));
  }
  // Stays open to the end of the test: closing the last connection would move the log into the
  // file and delete it.
  auto writer = open_db(live);
  // Without this, SQLite could copy the log into the file by itself once it grew long enough.
  ASSERT_TRUE(writer.exec("PRAGMA wal_autocheckpoint=0"));
  for (const char* id : {"in-log-1", "in-log-2"}) {
    auto insert = writer.prepare(
        "INSERT INTO tasks(id, spec_json, status, created_at, updated_at) VALUES(?, '{}', 'Stopped', 1, 1)");
    ASSERT_TRUE(insert && insert->bind(1, id) && insert->run());
  }
  // Longer than the header means that the log holds frames, not just a header.
  ASSERT_GT(fs::file_size(live.string() + "-wal"), mivo::sqlite::kWalHeaderSize);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // none: the log is whole
  };
  // Each change flips one bit inside the 32-byte log header, so the byte is sure to differ. The
  // checksum covers the fields before it, so a changed salt is caught by it just as a changed
  // checksum is.
  const Case cases[] = {
      {"whole", {}},
      {"magic number", [](std::string& h) { h[0] = static_cast<char>(h[0] ^ 0x40); }},
      {"format version", [](std::string& h) { h[7] = static_cast<char>(h[7] ^ 0x01); }},
      {"page size", [](std::string& h) { h[11] = static_cast<char>(h[11] ^ 0x10); }},
      {"salt", [](std::string& h) { h[17] = static_cast<char>(h[17] ^ 0x01); }},
      {"checksum", [](std::string& h) { h[31] = static_cast<char>(h[31] ^ 0x80); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mivo_test::Sandbox box;
    const fs::path path = box.path() / "mivo.db";
    // The shared-memory index is not copied, so SQLite has to rebuild it from the log and read the
    // header to do so.
    fs::copy_file(live, path);
    std::string log = mivo_test::Sandbox::read(live.string() + "-wal");
    if (c.damage) c.damage(log);
    box.write("mivo.db-wal", log);

    Notices notices;
    testing::internal::CaptureStderr();
    std::optional<std::vector<PersistedTask>> loaded;
    {
      // The inner scope ends the worker before stderr is collected, so output from its closing is
      // included.
      ObservedWorker worker(path, notices);
      loaded = worker.load();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << err;
    // The control case: an intact log gives one row from the file and two from the log, with no
    // notice and nothing set aside.
    if (!c.damage) {
      EXPECT_THAT(statuses(*loaded), testing::SizeIs(3)) << "the rows of a whole log are replayed";
      EXPECT_THAT(notices.kinds(), ElementsAre());
      EXPECT_THAT(files_named(box.path(), "damaged"), ElementsAre());
      continue;
    }
    // Both rows of the log are gone from the store, while the row in the database file is still
    // served.
    EXPECT_THAT(statuses(*loaded), ElementsAre(std::pair<const std::string, std::string>("in-file", "Stopped")));
    ASSERT_THAT(notices.kinds(), ElementsAre(Kind::LogDamaged)) << "the user is told, once";
    const fs::path kept = notices.seen[0].detail;
    EXPECT_THAT(kept.filename().string(), testing::MatchesRegex(R"(mivo\.db\.damaged-[0-9]{8}T[0-9]{6}Z-wal)"));
    EXPECT_EQ(kept.parent_path(), box.path()) << "kept beside the store";
    EXPECT_EQ(mivo_test::Sandbox::read(kept), log) << "kept as it was found";
    EXPECT_THAT(err, HasSubstr("[db] unreadable write-ahead log moved to " + kept.string()));
  }
}

TEST(StoreFaults,
     damage_found_while_the_disk_is_full_keeps_the_file_and_every_message_until_a_fresh_store_can_be_made) {
  mivo_test::Sandbox box;
  mivo_test::SmallFileSystem disk(box.path() / "small");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  const fs::path path = disk.path() / "mivo.db";
  Notices notices;
  Holdings app;
  mivo::StoreOptions options;
  // With no reserve to keep free, the refusal comes from the file system running out of room.
  options.reserve = 0;  // the disk itself refuses here
  options.holdings = app.callback();
  ObservedWorker worker(path, notices, options);
  for (const auto& row : {task("a", "Pending"), task("b", "Stopped")}) {
    app.hold(row);
    worker.send(row);
  }
  // The queue is worked in order, so an answered load means that both rows are stored.
  ASSERT_TRUE(worker.load());
  // Moves the rows from the log into the file. Intact copies left in the log would be read in
  // place of the damaged pages.
  checkpoint_store(path);

  // The disk is filled before the damage is done, so the worker has no room for a fresh store when
  // it finds the damage.
  disk.fill(disk.path() / "filler");
  overwrite_pages_after_the_first(path);
  const std::string damaged = mivo_test::Sandbox::read(path);
  testing::internal::CaptureStderr();
  // The reload reads the damage; what comes after it waits.
  auto [reply, answer] = mivo::one_shot<std::vector<PersistedTask>>();
  worker.send(DbMsg::LoadTasks{0, std::move(reply)});
  // Task a changes from Pending to Failed, so the final check also shows that the newer write
  // wins.
  for (auto row : {task("c", "Pending"), task("a", "Failed")}) {
    app.hold(row);
    worker.send(std::move(row));
  }
  auto told = notices.wait_for(1);
  ASSERT_THAT(notices.kinds(), ElementsAre(Kind::Refusing)) << "told once that writes wait";
  EXPECT_THAT(told[0].detail, HasSubstr("full"));
  EXPECT_EQ(mivo_test::Sandbox::read(path), damaged) << "the damaged file stays where it is";
  // The trailing dot matches names such as mivo.db.damaged-..., but not mivo.db itself or its -wal
  // and -shm files.
  EXPECT_THAT(files_named(disk.path(), "mivo.db."), ElementsAre()) << "nothing moved aside, nothing half made";
  // Sent once the store is already refusing, unlike c and a, which were queued right behind the
  // reload.
  app.hold(task("d", "Pending"));
  worker.send(task("d", "Pending"));

  fs::remove(disk.path() / "filler");
  // The three notices are Refusing, Damaged and Accepting; waiting for the last one means that the
  // fresh store is in use.
  notices.wait_for(3);  // the fresh store took the kept writes, and what the application holds behind them
  auto loaded = worker.load();
  worker.stop();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << err;
  // Task b was stored before the damage and not sent again, so it shows that rows older than the
  // waiting writes come back too.
  EXPECT_EQ(statuses(*loaded),
            (std::map<std::string, std::string>{{"a", "Failed"}, {"b", "Stopped"}, {"c", "Pending"}, {"d", "Pending"}}))
      << "every write kept, and what the application holds, in the fresh store";
  // The reload sent before the recovery must get its reply, not be dropped with the damaged
  // database.
  EXPECT_TRUE(answer.wait_for(std::chrono::seconds(1))) << "the held reload was answered";
  ASSERT_THAT(notices.kinds(), ElementsAre(Kind::Refusing, Kind::Damaged, Kind::Accepting));
  const fs::path kept = notices.seen[1].detail;
  EXPECT_EQ(mivo_test::Sandbox::read(kept), damaged) << "the damaged file is kept aside as it was";
  EXPECT_THAT(err, HasSubstr("[db] damaged database kept in place, retrying: the disk is full"));
}

TEST(StoreFaults, damage_found_while_the_folder_takes_no_new_file_keeps_the_file_for_the_next_start_past_a_quit) {
  mivo_test::Sandbox box;
  // Large enough that room is not the obstacle; what fails here is making a new file in the
  // folder.
  mivo_test::SmallFileSystem disk(box.path() / "small", 16 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  const fs::path path = disk.path() / "mivo.db";
  Notices notices;
  Holdings app;
  mivo::StoreOptions options;
  options.reserve = 0;
  options.holdings = app.callback();
  // Held in an optional so that the first worker can be destroyed and a second one built on the
  // same path, as a restart would do.
  std::optional<ObservedWorker> worker;
  worker.emplace(path, notices, options);
  for (const auto& row : {task("a", "Stopped"), task("b", "Completed")}) {
    app.hold(row);
    worker->send(row);
  }
  for (int n = 0; n < 60; ++n) worker->send(history_row("old-" + std::to_string(n), n));
  ASSERT_TRUE(worker->load());
  checkpoint_store(path);
  const std::string history_sql = "SELECT id || ' ' || task_id || ' ' || path || ' ' || url FROM history ORDER BY id";
  // Read through a connection that closes when the lambda returns, so it is gone before the pages
  // are overwritten.
  const std::vector<std::string> history = [&] {
    auto db = open_db(path);
    return column(db, history_sql);
  }();
  ASSERT_EQ(history.size(), 60u);
  // The task rows are damaged; the history is whole.
  for (const auto& leaf : mivo_test::leaves_of(path, "tasks")) overwrite_page(path, leaf.page);
  const std::string damaged = mivo_test::Sandbox::read(path);

  // Frozen after the damage is written and before the worker meets it, so the first attempt at
  // recovery already finds the folder closed to new files.
  mivo_test::FrozenFolder frozen(disk.path());
  if (!frozen.frozen()) GTEST_SKIP() << "cannot take a folder's writing away here: " << frozen.why();
  testing::internal::CaptureStderr();
  app.hold(task("c", "Pending"));
  worker->send(task("c", "Pending"));  // finds the damage
  notices.wait_for(1);
  ASSERT_THAT(notices.kinds(), ElementsAre(Kind::Refusing));
  EXPECT_EQ(mivo_test::Sandbox::read(path), damaged);
  // Together with c this makes the 2 unstored writes that the closing line must count.
  worker->send(task("d", "Pending"));
  worker->stop();  // a quit while the store still cannot write
  // The first worker is gone before stderr is read and before another one opens the same file.
  worker.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[db] the store closes with 2 writes not stored"));
  EXPECT_EQ(mivo_test::Sandbox::read(path), damaged) << "left in place for the next start";
  EXPECT_THAT(files_named(disk.path(), "mivo.db."), ElementsAre());

  frozen.thaw();
  Notices next;
  testing::internal::CaptureStderr();
  // No holdings are given, so the history found later can come from the damaged file and not from
  // the application.
  mivo::StoreOptions next_start;
  next_start.reserve = 0;
  worker.emplace(path, next, next_start);
  auto loaded = worker->load();
  worker->stop();
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << err;
  ASSERT_THAT(next.kinds(), ElementsAre(Kind::Damaged));
  auto db = open_db(path);
  const std::vector<std::string> kept = column(db, history_sql);
  // The rows include their ids, so a copy that numbered them afresh or changed their order would
  // fail.
  EXPECT_EQ(kept, history) << "the history of the damaged file, row for row";
}

TEST(StoreFaults, a_damaged_store_is_replaced_by_one_holding_every_row_that_can_still_be_read) {
  mivo_test::Sandbox box;
  const fs::path path = box.path() / "mivo.db";
  {
    store_test::WorkerThread worker(path.string());
    // The modulus shares 17 task ids among 300 rows: 1 and 18 both become h1, but their paths end
    // in -1 and -18.
    for (int n = 1; n <= 300; ++n) worker.send(history_row("h" + std::to_string(n % 17), n));
    // Odd numbers are Stopped and even ones Completed; the 900 bytes of padding spread just 20
    // rows over several leaves.
    for (int n = 1; n <= 20; ++n) worker.send(task("t" + std::to_string(n), n % 2 ? "Stopped" : "Completed", n, 900));
  }
  const auto read_all = [](const fs::path& p, const std::string& sql) {
    auto db = open_db(p);
    return column(db, sql);
  };
  // In SQL, joining with NULL gives NULL, so a column that may be NULL would blank the whole line.
  const std::string history_sql =
      "SELECT id || '|' || task_id || '|' || url || '|' || path || '|' || size || '|' || finished_at FROM history "
      "ORDER BY id";
  const std::string tasks_sql = "SELECT id || '|' || spec_json || '|' || status FROM tasks ORDER BY rowid";
  // Both tables are read before the damage; these lists are what the surviving rows are measured
  // against.
  const std::vector<std::string> history = read_all(path, history_sql);
  const std::vector<std::string> tasks = read_all(path, tasks_sql);
  ASSERT_EQ(history.size(), 300u);
  ASSERT_EQ(tasks.size(), 20u);

  // One leaf of each table in the middle is damaged: the rows it held go,
  // those before and after it stay.
  const std::vector<std::string> history_left = damage_middle_leaf(path, "history", history);
  const std::vector<std::string> tasks_left = damage_middle_leaf(path, "tasks", tasks);

  Notices notices;
  testing::internal::CaptureStderr();
  ObservedWorker worker(path, notices);
  auto loaded = worker.load();
  // Written after the recovery to see which id the fresh table hands out next.
  worker.send(history_row("later", 1));
  worker.stop();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << err;
  ASSERT_THAT(notices.kinds(), ElementsAre(Kind::Damaged));
  EXPECT_EQ(loaded->size(), tasks_left.size()) << "the reload answers the task rows kept";
  EXPECT_EQ(read_all(path, tasks_sql), tasks_left);
  std::vector<std::string> history_now = read_all(path, history_sql);
  ASSERT_FALSE(history_now.empty());
  // The highest id before the damage was 300, so the new row must get 301 even though rows in the
  // middle are gone. A lower number would clash with a kept row or fill a gap.
  EXPECT_THAT(history_now.back(), testing::StartsWith("301|later|")) << "row numbers go on after the kept ones";
  // Drops the new row so that the rest can be compared with the survivors alone.
  history_now.pop_back();
  EXPECT_EQ(history_now, history_left) << "every history row still readable, as it was";
  EXPECT_THAT(err, HasSubstr(fmt::format("[db] kept from the damaged database: {} history rows, {} task rows",
                                         history_left.size(), tasks_left.size())));
}

TEST(StoreFaults, a_write_that_would_leave_the_disk_less_than_the_reserve_waits_for_room) {
  mivo_test::Sandbox box;
  mivo_test::SmallFileSystem disk(box.path() / "small", 8 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  const fs::path path = disk.path() / "mivo.db";
  Notices notices;
  mivo::StoreOptions options;
  // Half of the 8 MiB disk must stay free, so writes are refused while the disk still has room.
  options.reserve = 4 * kMiB;
  ObservedWorker worker(path, notices, options);
  worker.send(task("a", "Stopped"));
  ASSERT_TRUE(worker.load());

  disk.fill(disk.path() / "filler", 3 * kMiB);  // room for the store, but not above the reserve
  // Measured after the filler is in place, so a write into the reserve would show as a smaller
  // figure below.
  const auto free_before = fs::space(disk.path()).available;
  testing::internal::CaptureStderr();
  worker.send(task("b", "Stopped"));
  worker.send(task("c", "Stopped"));
  auto told = notices.wait_for(1);
  ASSERT_THAT(notices.kinds(), ElementsAre(Kind::Refusing));
  // The wording is that of a full disk, although it is the reserve that stops the write.
  EXPECT_THAT(told[0].detail, HasSubstr("the disk is full: no room left on the disk of " + disk.path().string()));
  EXPECT_EQ(fs::space(disk.path()).available, free_before) << "nothing written into the reserve";

  fs::remove(disk.path() / "filler");
  // Queued behind b and c, so its answer also shows that both waiting writes went in first.
  auto loaded = worker.load();
  worker.stop();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_THAT(statuses(*loaded), testing::SizeIs(3));
  // No Damaged notice: running short of room must not make the store replace its database.
  EXPECT_THAT(notices.kinds(), ElementsAre(Kind::Refusing, Kind::Accepting));
}

}  // namespace
