/*
 * Runs the SQLite wrapper on real database files inside per-test sandboxes, covering binding,
 * typed column reads, the statement cache, transactions, error texts, lock waits and file modes. A
 * shared helper opens the database and throws on failure, while later calls return results that
 * the tests check in place. Statements go through prepare, bind, then run or step, and a column is
 * read after a step that yielded a row. A statement that has run is reset before it is bound
 * again.
 */
#include "mivo/sqlite.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {

using mivo::sqlite::Database;
using mivo::sqlite::Statement;

// Keeps just the nine permission bits and drops the file type. A failed stat gives 0, which
// differs from the expected 0600, so an unreadable path fails the comparison.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Turns a failed open into an exception, which GoogleTest reports as a failure of the running
// test, so callers hold a Database and not a result.
Database open_or_die(const std::filesystem::path& p) {
  auto db = Database::open(p.string());
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

// The table name is joined into the SQL because SQLite binds values, not identifiers; pass fixed
// names. COUNT(*) yields one row even for an empty table, so a step without a row is a failure.
std::int64_t count_rows(Database& db, const char* table) {
  auto s = db.prepare(std::string("SELECT COUNT(*) FROM ") + table);
  EXPECT_TRUE(s) << s.error();
  auto row = s->step();
  EXPECT_TRUE(row && *row);
  return s->integer(0).value();
}

TEST(Sqlite, bound_values_round_trip_verbatim_and_never_become_sql) {
  mivo_test::Sandbox box;
  Database db = open_or_die(box.file("t.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t(s TEXT, i INTEGER, r REAL, o TEXT, n INTEGER)"));

  // Pasted into the SQL, this text would close the literal and the VALUES list and start a second
  // statement. The newline, double quotes and UTF-8 bytes check that nothing is escaped or cut.
  const std::string hostile = "x'); DROP TABLE t; --\n\"quoted\" \xE2\x9C\x93";
  auto insert = db.prepare("INSERT INTO t(s, i, r, o, n) VALUES(?,?,?,?,?)");
  ASSERT_TRUE(insert) << insert.error();
  // The integer is -(2^53 + 1), which a double cannot hold: a detour through one would come back
  // as -9007199254740992. 0.25 is exact in binary, so it can be compared for equality below.
  ASSERT_TRUE(insert->bind_all(hostile, std::int64_t{-9007199254740993}, 0.25, std::optional<std::string>(),
                               std::optional<std::int32_t>(7)));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  auto select = db.prepare("SELECT s, i, r, o, n FROM t");
  ASSERT_TRUE(select);
  auto row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->text(0).value(), hostile);
  EXPECT_EQ(select->integer(1).value(), -9007199254740993);
  EXPECT_EQ(select->real(2).value(), 0.25);
  EXPECT_EQ(select->optional_text(3).value(), std::nullopt);
  EXPECT_EQ(select->optional_integer(4).value(), std::optional<std::int64_t>(7));
  // The end of the rows is a successful step holding false, not an error.
  EXPECT_FALSE(select->step().value());
  EXPECT_EQ(count_rows(db, "t"), 1);  // the table survived the hostile text

  // An empty text is a text, whatever pointer the view carries, never NULL.
  ASSERT_TRUE(db.exec("DELETE FROM t"));
  insert->reset();
  // SQLite binds a null text pointer as NULL, and a default string_view carries one. Empty text is
  // no number, so the INTEGER and REAL columns keep it as text and typeof can tell it from NULL.
  ASSERT_TRUE(insert->bind_all(std::string_view(), std::string(), "", std::string_view(), std::int64_t{0}));
  ASSERT_TRUE(insert->run());
  auto empty = db.prepare("SELECT typeof(s), typeof(i), typeof(r), typeof(o) FROM t");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->step().value());
  for (int column = 0; column < 4; ++column) EXPECT_EQ(empty->text(column).value(), "text") << column;
}

// One row offers text, integer, real, NULL and blob in columns 0 to 4; 5 and -1 lie outside it.
// The one conversion accepted is integer to real, so 42 reads as 42.0 while 1.5 is refused as an
// integer.
TEST(Sqlite, column_readers_accept_only_their_stored_type) {
  mivo_test::Sandbox box;
  Database db = open_or_die(box.file("t.db"));
  auto s = db.prepare("SELECT 'text', 42, 1.5, NULL, x'00ff'");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->step().value());

  struct Case {
    const char* reader;
    int column;
    bool ok;
  };
  const Case cases[] = {
      {"text", 0, true},
      {"text", 1, false},
      {"text", 3, false},
      {"text", 4, false},
      {"optional_text", 3, true},
      {"optional_text", 1, false},
      {"integer", 1, true},
      {"integer", 2, false},
      {"integer", 0, false},
      {"integer", 3, false},
      {"optional_integer", 3, true},
      {"optional_integer", 2, false},
      {"real", 2, true},
      {"real", 1, true},
      {"real", 0, false},
      {"real", 3, false},
      {"text", 5, false},
      {"integer", -1, false},
  };
  for (const Case& c : cases) {
    const std::string reader = c.reader;
    // Stays false when no name below matches, so a new reader needs a branch of its own.
    bool ok = false;
    if (reader == "text") ok = s->text(c.column).has_value();
    if (reader == "optional_text") ok = s->optional_text(c.column).has_value();
    if (reader == "integer") ok = s->integer(c.column).has_value();
    if (reader == "optional_integer") ok = s->optional_integer(c.column).has_value();
    if (reader == "real") ok = s->real(c.column).has_value();
    EXPECT_EQ(ok, c.ok) << reader << " of column " << c.column;
  }
  EXPECT_EQ(s->real(1).value(), 42.0);
  EXPECT_EQ(s->text(1).error(), "column 1: integer is not text");
}

TEST(Sqlite, cached_statement_is_prepared_once_and_returned_clean) {
  mivo_test::Sandbox box;
  Database db = open_or_die(box.file("t.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t(a TEXT)"));
  const char* sql = "INSERT INTO t(a) VALUES(?)";

  auto first = db.cached(sql);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->bind(1, "one"));
  ASSERT_TRUE((*first)->run());

  // Same SQL from another buffer finds the same statement, reset and unbound.
  const std::string same(sql);
  auto second = db.cached(same);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(db.cached_count(), 1u);
  // Runs with nothing bound, so the parameter is NULL. A binding left from the first use would
  // store "one" again.
  ASSERT_TRUE((*second)->run());

  auto other = db.cached("SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(other);
  EXPECT_EQ(db.cached_count(), 2u);
  ASSERT_TRUE((*other)->step().value());
  EXPECT_EQ((*other)->text(0).value(), "one");
  ASSERT_TRUE((*other)->step().value());
  EXPECT_EQ((*other)->optional_text(0).value(), std::nullopt);  // bindings were cleared

  // SQL that fails to prepare adds no entry, so the count stays at 2.
  auto broken = db.cached("SELECT * FROM missing_table");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "no such table: missing_table");
  EXPECT_EQ(db.cached_count(), 2u);
}

TEST(Sqlite, transaction_rolls_back_unless_committed) {
  mivo_test::Sandbox box;
  Database db = open_or_die(box.file("t.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER)"));
  {
    // Leaves its scope without a commit, which must undo the insert.
    auto tx = db.transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_EQ(count_rows(db, "t"), 0);
  {
    auto tx = db.transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
    // A second commit is refused, and the guard's end after that must not undo the rows already
    // committed.
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(count_rows(db, "t"), 2);
}

TEST(Sqlite, prepare_and_open_fail_with_sqlite_message) {
  mivo_test::Sandbox box;
  Database db = open_or_die(box.file("t.db"));
  EXPECT_EQ(db.prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
  EXPECT_EQ(db.prepare("SELECT 1; SELECT 2").error(), "more than one statement");
  // Blanks after the semicolon do not count as a second statement.
  EXPECT_TRUE(db.prepare("SELECT 1;  \n"));
  EXPECT_EQ(db.prepare("  ").error(), "empty statement");

  // SQLite creates a missing file but not a missing folder.
  auto missing = Database::open((box.path() / "no-such-folder" / "t.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "unable to open database file");
}

TEST(Sqlite, writer_waits_for_a_busy_database_instead_of_failing) {
  mivo_test::Sandbox box;
  const auto path = box.file("t.db");
  Database holder = open_or_die(path);
  ASSERT_TRUE(holder.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER)"));
  // BEGIN IMMEDIATE takes the write lock at once, before the second connection opens.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"));

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(holder.exec("COMMIT"));
  });
  Database waiter = open_or_die(path);
  const auto wrote = waiter.exec("INSERT INTO t VALUES(2)");
  // Joined before the fatal assertion: returning with the thread still joinable would end the
  // whole process.
  releaser.join();
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(count_rows(waiter, "t"), 2);
}

TEST(Sqlite, database_and_wal_files_are_owner_only) {
  mivo_test::Sandbox box;
  const auto fresh = box.file("fresh.db");
  const auto old = box.file("old.db");
  {
    Database db = open_or_die(old);
    ASSERT_TRUE(db.exec("CREATE TABLE t(a)"));
  }
  // Loosens an existing file, so the loop shows that opening tightens old files as well as
  // creating new ones with 0600.
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);

  for (const auto& path : {fresh, old}) {
    Database db = open_or_die(path);
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(a); INSERT INTO t VALUES(1)"));
    // Checked while the database is open, since closing the last connection normally removes the
    // log and its index.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path file = path.string() + suffix;
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
}

}  // namespace
