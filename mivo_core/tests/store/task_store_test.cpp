/*
 * Drives the task store's database worker through its message queue against real SQLite files in a
 * sandbox folder, then checks the file, the reload answers, the history JSON and stderr. The usual
 * path is to start a worker on a thread, send messages built by the small helpers, and reach a
 * sync point before looking. That point is load() or flush(), which return once earlier messages
 * are applied, or the end of the worker's scope, which drains the queue and joins. Tests that
 * capture stderr need the sync point inside the capture, because the worker prints from its own
 * thread. Other tests check the failure paths: a worker that cannot start, a closed queue, a
 * damaged file and a lock held by another connection.
 */
#include "mivo/task_store.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo/fault.hpp"
#include "mivo_test/sandbox.hpp"
#include "store_fixture.hpp"

namespace {

using mivo::DbMsg;
using mivo::PersistedTask;
using store_test::column;
using store_test::mode_of;
using store_test::open_db;
using store_test::WorkerThread;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Only the id, status and updated_at vary. Progress is fixed at 0.5, there is no file path, and
// created_at is 10 whatever updated_at says, so a test about those fields has to build its own
// message.
DbMsg::UpsertTask task(std::string id, std::string status, std::int64_t updated_at) {
  return {id,        R"({"kind":"Url","url":"https://a.test/)" + id + R"("})", std::move(status), 0.5, std::nullopt, 10,
          updated_at};
}

// Leaves page_url and error empty and fixes the size at 1000, the number that shows up in the
// expected JSON of rows made here.
DbMsg::InsertHistory history_row(std::string task_id, std::string url, std::string path, std::int64_t finished_at) {
  return {std::move(task_id), std::move(url), std::nullopt, std::move(path), 1000, finished_at, std::nullopt};
}

// Keeps the order of the reload answer. Callers expecting more than one row compare without order,
// so no test here relies on how a reload sorts.
std::vector<std::string> ids_of(const std::vector<PersistedTask>& tasks) {
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  return ids;
}

// The "id" of every entry of a history answer, in order.
std::vector<std::string> history_ids(const std::string& db, const std::optional<std::string>& filter) {
  // These ids are the task_id values of the rows, not the table's own integer key. A failed read
  // throws, so it cannot pass for an empty history.
  auto text = mivo::history_json(db, filter);
  if (!text) throw std::runtime_error(text.error());
  std::vector<std::string> ids;
  const auto parsed = nlohmann::json::parse(*text);
  for (const auto& e : parsed.at("entries")) ids.push_back(e.at("id").get<std::string>());
  return ids;
}

// One column as SQLite describes it. The default is its SQL text, "" when there is none, and
// primary_key is the column's place in the key, 0 when it is not part of it. The comparison
// operator lets whole tables be matched in one ElementsAre.
struct TableColumn {
  std::string name, type;
  int not_null;
  std::string default_value;
  int primary_key;
  bool operator==(const TableColumn&) const = default;
};

std::vector<TableColumn> table_info(mivo::sqlite::Database& db, const std::string& table) {
  auto s = db.prepare("SELECT name, type, \"notnull\", IFNULL(dflt_value, ''), pk FROM pragma_table_info(?)");
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->bind(1, table));
  std::vector<TableColumn> cols;
  // A failed step ends the loop like the last row does, so an error shows up as missing columns in
  // the caller's comparison.
  while (s->step().value_or(false)) {
    cols.push_back({s->text(0).value(), s->text(1).value(), static_cast<int>(s->integer(2).value()), s->text(3).value(),
                    static_cast<int>(s->integer(4).value())});
  }
  return cols;
}

TEST(TaskStore, fresh_file_gets_the_schema_in_wal_mode_and_an_empty_reload) {
  mivo_test::Sandbox box;
  // Neither "new" nor "deeper" exists yet, so the worker has to make both folders before SQLite
  // can create the file.
  const auto path = box.path() / "new" / "deeper" / "mivo.db";
  WorkerThread worker(path.string());
  // The answer comes only after the worker has set up its schema, so the second connection below
  // finds the tables in place.
  auto loaded = worker.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());

  auto db = open_db(path);
  // WAL mode is recorded in the database file, which is why a separate connection can see what the
  // worker chose.
  EXPECT_THAT(column(db, "PRAGMA journal_mode"), ElementsAre("wal"));
  // The TEXT primary key has an automatic index of its own. SQLite stores no SQL text for that
  // one, so the last condition leaves just the index created by name.
  EXPECT_THAT(column(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='tasks' AND sql IS NOT NULL"),
              ElementsAre("idx_tasks_status"));
  EXPECT_THAT(column(db, "SELECT name FROM pragma_index_info('idx_tasks_status')"), ElementsAre("status"));
  EXPECT_THAT(table_info(db, "history"),
              ElementsAre(TableColumn{"id", "INTEGER", 0, "", 1}, TableColumn{"task_id", "TEXT", 0, "", 0},
                          TableColumn{"url", "TEXT", 0, "", 0}, TableColumn{"page_url", "TEXT", 0, "", 0},
                          TableColumn{"path", "TEXT", 0, "", 0}, TableColumn{"size", "INTEGER", 0, "", 0},
                          TableColumn{"finished_at", "INTEGER", 0, "", 0}, TableColumn{"error", "TEXT", 0, "", 0}));
  // The column listing does not tell AUTOINCREMENT apart from a plain integer key, so the stored
  // CREATE statement is searched for it. With it, SQLite does not hand out the key of a deleted
  // row again.
  EXPECT_THAT(column(db, "SELECT sql FROM sqlite_master WHERE name='history'"),
              ElementsAre(testing::HasSubstr("id INTEGER PRIMARY KEY AUTOINCREMENT")));
  // The id has not_null 0 although it is the key: SQLite does not imply NOT NULL for a TEXT
  // primary key. The last four columns are the ones a table made by make_first_tasks_table lacks
  // and has to gain.
  EXPECT_THAT(table_info(db, "tasks"),
              ElementsAre(TableColumn{"id", "TEXT", 0, "", 1}, TableColumn{"spec_json", "TEXT", 1, "", 0},
                          TableColumn{"status", "TEXT", 1, "", 0}, TableColumn{"progress", "REAL", 0, "0.0", 0},
                          TableColumn{"file_path", "TEXT", 0, "", 0}, TableColumn{"created_at", "INTEGER", 1, "", 0},
                          TableColumn{"updated_at", "INTEGER", 1, "", 0}, TableColumn{"paused", "INTEGER", 1, "0", 0},
                          TableColumn{"size", "INTEGER", 1, "0", 0}, TableColumn{"downloaded", "INTEGER", 1, "0", 0},
                          TableColumn{"error", "TEXT", 0, "", 0}));
  EXPECT_THAT(
      table_info(db, "diagnostic_packs"),
      ElementsAre(TableColumn{"id", "TEXT", 0, "", 1}, TableColumn{"created_at", "INTEGER", 1, "", 0},
                  TableColumn{"platform", "TEXT", 1, "", 0}, TableColumn{"url", "TEXT", 1, "", 0},
                  TableColumn{"error_domain", "TEXT", 1, "", 0}, TableColumn{"error_kind", "TEXT", 1, "", 0},
                  TableColumn{"error_code", "INTEGER", 1, "", 0}, TableColumn{"error_message", "TEXT", 1, "", 0},
                  TableColumn{"http_status", "INTEGER", 0, "", 0}, TableColumn{"engine", "TEXT", 1, "", 0},
                  TableColumn{"os_type", "TEXT", 1, "", 0}, TableColumn{"headers_json", "TEXT", 0, "", 0}));
}

TEST(TaskStore, database_folder_and_files_are_owner_only) {
  mivo_test::Sandbox box;
  const auto path = box.path() / "a" / "b" / "mivo.db";
  {
    WorkerThread worker(path.string());
    worker.send(task("t1", "Pending", 1));
    worker.flush();
    // Checked while the worker is still running, since SQLite normally removes the -wal and -shm
    // files when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
    }
  }
  EXPECT_EQ(mode_of(box.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(box.path() / "a" / "b"), 0700u);

  // A folder that exists already keeps its mode.
  const auto shared = box.path() / "shared";
  // The mode given by create_directory depends on the process umask, so it is set to 0755
  // explicitly before being compared.
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  // Takes the path of the database file and makes the folders above it. Only "x" is new here, so
  // only "x" gets 0700.
  ASSERT_TRUE(mivo::create_database_folder((shared / "x" / "mivo.db").string()));
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "x"), 0700u);
  // A bare file name has no folder to make, and that counts as success.
  EXPECT_TRUE(mivo::create_database_folder("mivo.db"));
}

TEST(TaskStore, old_history_table_gains_page_url_and_later_starts_go_on_quietly) {
  mivo_test::Sandbox box;
  const auto path = box.path() / "mivo.db";
  {
    // The table is made by hand without page_url, before any worker has seen the file. Its row
    // must survive the added column and read back with a null page_url.
    auto db = open_db(path);
    ASSERT_TRUE(db.exec(
        "CREATE TABLE history(id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT, url TEXT, path TEXT, "
        "size INTEGER, finished_at INTEGER, error TEXT);"
        "INSERT INTO history(task_id, url, path, size, finished_at) VALUES('old', 'https://a.test/o', '/d/o.mp4', 5, 7)"));
  }
  {
    WorkerThread worker(path.string());
    // Storing a page_url proves that the column was added before the first message was applied.
    // The end of the scope then drains the insert.
    DbMsg::InsertHistory row = history_row("new", "https://a.test/n", "/d/n.mp4", 8);
    row.page_url = "https://a.test/page";
    worker.send(std::move(row));
  }
  // The second start finds page_url already there. Trying to add it again would make SQLite report
  // a duplicate column, and the capture would show any line printed about it.
  testing::internal::CaptureStderr();
  {
    WorkerThread again(path.string());
    again.flush();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  auto text = mivo::history_json(path.string(), std::nullopt);
  ASSERT_TRUE(text) << text.error();
  // Compared as exact text, so this also pins the key order, the nulls and the row order: the row
  // inserted last comes first. The name is not stored but taken from the path, as in /d/n.mp4
  // giving n.mp4.
  EXPECT_EQ(*text,
            R"({"entries":[{"completed_at":8,"error":null,"id":"new","name":"n.mp4","page_url":"https://a.test/page",)"
            R"("path":"/d/n.mp4","size":1000,"url":"https://a.test/n"},)"
            R"({"completed_at":7,"error":null,"id":"old","name":"o.mp4","page_url":null,"path":"/d/o.mp4","size":5,)"
            R"("url":"https://a.test/o"}]})");
}

TEST(TaskStore, reload_answers_unfinished_tasks_and_completed_ones_since_the_cutoff) {
  mivo_test::Sandbox box;
  WorkerThread worker((box.path() / "mivo.db").string());
  // The status doubles as the id. These rows have updated_at 1, far below the cutoff of 100 used
  // later, so they can only be answered because they are unfinished.
  for (const char* status : {"Pending", "Running", "Stopped", "Failed"}) worker.send(task(status, status, 1));
  worker.send(task("done-at-cutoff", "Completed", 100));
  worker.send(task("done-after", "Completed", 101));
  worker.send(task("done-before", "Completed", 99));
  DbMsg::UpsertTask full{"full", R"({"kind":"Custom","json":"{}"})", "Stopped", 0.75, "/d/out.mp4", 3, 4};
  worker.send(full);

  // The cutoff is inclusive and applies to completed rows alone: 100 and 101 are answered, 99 is
  // not.
  auto since = worker.load(100);
  ASSERT_TRUE(since);
  EXPECT_THAT(ids_of(*since),
              UnorderedElementsAre("Pending", "Running", "Stopped", "Failed", "done-at-cutoff", "done-after", "full"));
  // A cutoff of 0 lets every completed row in: four unfinished ones, three completed ones and
  // "full" make 8.
  auto everything = worker.load(0);
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 8u);

  const auto found = std::find_if(since->begin(), since->end(), [](const auto& t) { return t.id == "full"; });
  ASSERT_NE(found, since->end());
  // Members not listed here, such as paused and error, are compared at their defaults, so a row
  // that was never paused and never failed must read back that way.
  EXPECT_EQ(*found, (PersistedTask{"full", full.spec_json, "Stopped", 0.75, "/d/out.mp4", 3, 4}));
}

TEST(TaskStore, task_rows_follow_upsert_update_and_delete) {
  mivo_test::Sandbox box;
  WorkerThread worker((box.path() / "mivo.db").string());
  worker.send(DbMsg::UpsertTask{"t", "{\"a\":1}", "Pending", 0.0, std::nullopt, 100, 100});
  // An upsert on an existing id replaces the spec, status, progress, path and updated_at but keeps
  // the first created_at: the row stays at 100 and the 999 is dropped.
  worker.send(DbMsg::UpsertTask{"t", "{\"a\":2}", "Running", 0.25, "/d/f", 999, 200});
  auto after_upserts = worker.load();
  ASSERT_TRUE(after_upserts);
  EXPECT_THAT(*after_upserts, ElementsAre(PersistedTask{"t", "{\"a\":2}", "Running", 0.25, "/d/f", 100, 200}));

  // An empty path is a value too: it clears the stored "/d/f" instead of leaving it.
  worker.send(DbMsg::UpdateTaskStatus{"Failed", 0.5, std::nullopt, 300, "t"});
  // An update for an id without a row changes nothing and creates nothing, so the next reload
  // still holds just "t".
  worker.send(DbMsg::UpdateTaskStatus{"Failed", 0.9, "/x", 400, "unknown-id"});
  auto after_update = worker.load();
  ASSERT_TRUE(after_update);
  EXPECT_THAT(*after_update, ElementsAre(PersistedTask{"t", "{\"a\":2}", "Failed", 0.5, std::nullopt, 100, 300}));

  worker.send(DbMsg::DeleteTask{"t"});
  auto after_delete = worker.load();
  ASSERT_TRUE(after_delete);
  EXPECT_TRUE(after_delete->empty());
}

TEST(TaskStore, reload_skips_rows_it_cannot_read) {
  mivo_test::Sandbox box;
  const auto path = box.path() / "mivo.db";
  WorkerThread worker(path.string());
  worker.send(task("good", "Stopped", 1));
  worker.flush();
  {
    // The message types cannot carry wrongly typed values, so the rows are put in through a second
    // connection. SQLite keeps text or a blob in a REAL, INTEGER or TEXT column when it cannot
    // convert it, while the integer 1 in the REAL column becomes 1.0, so "int-progress" stays
    // readable.
    auto db = open_db(path);
    ASSERT_TRUE(db.exec(
        "INSERT INTO tasks(id, spec_json, status, progress, file_path, created_at, updated_at) VALUES('text-progress', '{}', 'Stopped', 'half', NULL, 1, 1);"
        "INSERT INTO tasks(id, spec_json, status, progress, file_path, created_at, updated_at) VALUES('text-time', '{}', 'Failed', 0.1, NULL, 'yesterday', 1);"
        "INSERT INTO tasks(id, spec_json, status, progress, file_path, created_at, updated_at) VALUES('blob-path', '{}', 'Failed', 0.1, x'00', 1, 1);"
        "INSERT INTO tasks(id, spec_json, status, progress, file_path, created_at, updated_at) VALUES('int-progress', '{}', 'Pending', 1, NULL, 1, 1);"));
  }
  testing::internal::CaptureStderr();
  auto loaded = worker.load();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_THAT(ids_of(*loaded), UnorderedElementsAre("good", "int-progress"));
  // Columns are counted from 0, so column 3 is progress, after id, spec_json and status. One bad
  // row costs only itself: the readable rows are still answered.
  EXPECT_THAT(err, testing::HasSubstr("[db] LoadTasks skipped a row: column 3: text is not real"));
}

TEST(TaskStore, history_deletions_by_task_and_by_cutoff) {
  mivo_test::Sandbox box;
  const std::string path = (box.path() / "mivo.db").string();
  WorkerThread worker(path);
  worker.send(history_row("job", "https://a.test/1", "/d/1", 10));
  worker.send(history_row("job", "https://a.test/2", "/d/2", 20));
  worker.send(history_row("other", "https://a.test/3", "/d/3", 30));
  worker.send(history_row("late", "https://a.test/4", "/d/4", 40));
  // Goes by task id, not by row, so both "job" rows go with one message.
  worker.send(DbMsg::DeleteHistory{"job"});
  worker.flush();
  EXPECT_THAT(history_ids(path, std::nullopt), ElementsAre("late", "other"));

  // The cutoff itself is deleted as well: "other", finished at exactly 30, goes, and "late" at 40
  // stays.
  worker.send(DbMsg::DeleteHistoryBefore{30});
  worker.flush();
  EXPECT_THAT(history_ids(path, std::nullopt), ElementsAre("late"));
}

TEST(TaskStore, history_filter_picks_one_rule_and_matches_with_like) {
  mivo_test::Sandbox box;
  const std::string path = (box.path() / "mivo.db").string();
  {
    WorkerThread worker(path);
    worker.send(history_row("cdn", "https://cdn.test/a.mp4", "/home/u/Downloads/a.mp4", 1));
    worker.send(history_row("video", "https://v.test/video/1", "/home/u/Movies/b.mp4", 2));
    worker.send(history_row("pct", "https://p.test/50percent", "/home/u/Movies/c.mp4", 3));
    worker.send(history_row("axb", "https://q.test/axb", "/home/u/Movies/d.mp4", 4));
    worker.send(history_row("emptypath", "https://n.test/x", "", 5));
  }
  // The reverse of the insertion order, which is how a history listing without a filter comes
  // back.
  const std::vector<std::string> everything = {"emptypath", "axb", "pct", "video", "cdn"};
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> ids;
  };
  // A filter that is not a JSON object, or holds no known key, means no filter. When both are
  // given, "search" wins over "url_contains", but a search that is not a string is passed over, so
  // 42 falls through to "cdn". % and _ keep their LIKE meaning: "50%" finds "50percent" and "a_b"
  // finds "axb". "filename_contains" looks at the whole path, folders included, and not at the
  // URL.
  const Case cases[] = {
      {std::nullopt, everything},
      {"", everything},
      {"not json", everything},
      {"[1,2]", everything},
      {"null", everything},
      {R"({"limit":100})", everything},
      {R"({"url_contains":"cdn","search":"video"})", {"video"}},
      {R"({"search":42,"url_contains":"cdn"})", {"cdn"}},
      {R"({"url_contains":""})", everything},
      {R"({"search":""})", everything},
      {R"({"filename_contains":""})", everything},
      {R"({"search":"50%"})", {"pct"}},
      {R"({"search":"a_b"})", {"axb"}},
      {R"({"search":"MOVIES"})", {"axb", "pct", "video"}},
      {R"({"filename_contains":"downloads"})", {"cdn"}},
      {R"({"filename_contains":"cdn"})", {}},
      {R"({"url_contains":"x'); DROP TABLE history; --"})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history_ids(path, c.filter), c.ids) << c.filter.value_or("(none)");
  }
  EXPECT_EQ(history_ids(path, std::nullopt).size(), 5u);  // the hostile filter changed nothing

  // LIKE never matches NULL: a filter on the path skips a row without one,
  // while a listing that has to read that row reports it instead of hiding it.
  {
    auto db = open_db(path);
    // No message can store a NULL path, since an insert always carries a string, so the row is
    // changed through a second connection.
    ASSERT_TRUE(db.exec("UPDATE history SET path=NULL WHERE task_id='emptypath'"));
  }
  // The empty text becomes a pattern that matches any path, even an empty one, but not NULL, so
  // this one row drops out.
  EXPECT_EQ(history_ids(path, R"({"filename_contains":""})"), (std::vector<std::string>{"axb", "pct", "video", "cdn"}));
  // "search" also looks at the URL, so the row still matches and its path has to be read. That
  // fails the whole answer, where a task reload would have skipped the row.
  auto unreadable = mivo::history_json(path, R"({"search":""})");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "read history: column 2: null is not text");
}

TEST(TaskStore, history_names_come_from_the_last_ordinary_path_component) {
  mivo_test::Sandbox box;
  const std::string path = (box.path() / "mivo.db").string();
  // Trailing slashes and "." parts are passed over, so "/d/sub/." gives "sub", while a path ending
  // in ".." has no name at all. A byte that is not valid UTF-8 becomes the replacement character,
  // since JSON text must be UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"/d/file.mp4", "file.mp4"},
      {"file.mp4", "file.mp4"},
      {"", ""},
      {"/", ""},
      {"/d/..", ""},
      {"/d/sub/", "sub"},
      {"/d/sub/.", "sub"},
      {"/d/./x//", "x"},
      {".", ""},
      {"/d/\xff.mp4", "\xEF\xBF\xBD.mp4"},
  };
  {
    WorkerThread worker(path);
    // The expected name is stored as the task id, so each entry carries its own answer and can be
    // checked without knowing the order of the rows.
    for (const auto& [p, name] : cases) worker.send(history_row(name, "u", p, 1));
  }
  auto text = mivo::history_json(path, std::nullopt);
  ASSERT_TRUE(text) << text.error();
  const auto entries = nlohmann::json::parse(*text).at("entries");
  // Without the count, a listing that lost rows would still pass the loop below.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (const auto& e : entries) EXPECT_EQ(e.at("name"), e.at("id")) << e.at("path");
}

TEST(TaskStore, history_lists_the_200_newest_rows) {
  mivo_test::Sandbox box;
  const std::string path = (box.path() / "mivo.db").string();
  {
    WorkerThread worker(path);
    // finished_at runs against the insertion order, from 999 for row 1 down to 750 for row 250.
    // That shows which of the two decides what counts as newest.
    for (int i = 1; i <= 250; ++i) worker.send(history_row(std::to_string(i), "u", "/d/f", 1000 - i));
  }
  const auto ids = history_ids(path, std::nullopt);
  ASSERT_EQ(ids.size(), 200u);
  // The row inserted last leads although it has the smallest finished_at, so insertion order
  // decides. With 250 rows and a limit of 200, the last one listed is 51.
  EXPECT_EQ(ids.front(), "250");
  EXPECT_EQ(ids.back(), "51");
}

TEST(TaskStore, history_read_failures_are_errors_not_empty_lists) {
  mivo_test::Sandbox box;
  const auto no_tables = box.path() / "empty.db";
  const std::string missing = (box.path() / "no-folder" / "mivo.db").string();

  auto unopenable = mivo::history_json(missing, std::nullopt);
  ASSERT_FALSE(unopenable);
  // SQLite creates a missing file but not a missing folder, and a read does not create the folder
  // either.
  EXPECT_EQ(unopenable.error().text, "open sqlite for read: unable to open database file");

  auto tableless = mivo::history_json(no_tables.string(), R"({"search":"x"})");
  ASSERT_FALSE(tableless);
  EXPECT_EQ(tableless.error().text, "read history: no such table: history");
  EXPECT_TRUE(std::filesystem::exists(no_tables));  // a read on a missing file creates it

  const std::string path = (box.path() / "mivo.db").string();
  {
    WorkerThread worker(path);
    worker.send(history_row("ok", "u", "/d/f", 1));
    worker.send(history_row("broken", "u", "/d/f", 2));
  }
  auto db = open_db(path);
  ASSERT_TRUE(db.exec("UPDATE history SET size=NULL WHERE task_id='broken'"));
  auto partial = mivo::history_json(path, std::nullopt);
  ASSERT_FALSE(partial);
  // One unreadable row turns the whole listing into an error, although the "ok" row could be read.
  // Column 3 is the size, counted from 0.
  EXPECT_EQ(partial.error().text, "read history: column 3: null is not integer");
}

TEST(TaskStore, count_aged_completed_excludes_since_and_includes_until) {
  mivo_test::Sandbox box;
  const std::string path = (box.path() / "mivo.db").string();
  {
    WorkerThread worker(path);
    // Timestamps on both bounds and one step beyond each, for a range from 100 to 200.
    for (std::int64_t t : {100, 101, 150, 200, 201}) worker.send(task("c" + std::to_string(t), "Completed", t));
    // These two lie in the middle of the range, so they would raise the count if the status were
    // not checked.
    worker.send(task("failed", "Failed", 150));
    worker.send(task("stopped", "Stopped", 150));
  }
  // 101, 150 and 200 count, 100 and 201 do not. Because the lower bound is left out and the upper
  // one taken in, back-to-back ranges count no task twice.
  EXPECT_EQ(mivo::count_aged_completed(path, 100, 200), 3u);
  EXPECT_EQ(mivo::count_aged_completed(path, 0, 1000), 5u);
  EXPECT_EQ(mivo::count_aged_completed(path, 200, 100), 0u);
  // A count has no way to report an error: a file without tables and a folder that does not exist
  // both give 0, unlike history_json.
  EXPECT_EQ(mivo::count_aged_completed((box.path() / "empty.db").string(), 0, 1000), 0u);
  EXPECT_EQ(mivo::count_aged_completed((box.path() / "nope" / "x.db").string(), 0, 1000), 0u);
}

TEST(TaskStore, messages_keep_each_senders_order_and_are_drained_after_the_last_sender_goes) {
  mivo_test::Sandbox box;
  const std::string path = (box.path() / "mivo.db").string();
  WorkerThread worker(path);
  std::vector<std::thread> senders;
  for (int k = 0; k < 4; ++k) {
    // Each thread owns a copy of the sender, and the queue stays open as long as one of them
    // lives. The copy goes with its thread, so after the joins the worker's own sender is the
    // last.
    senders.emplace_back([tx = worker.tx(), k] {
      for (int i = 1; i <= 200; ++i) tx.send(task("t" + std::to_string(k), "Running", i));
      // Sent last by each thread. If one of its 200 upserts were applied after it, the row would
      // end as "Running" with an updated_at of at most 200.
      tx.send(DbMsg::UpdateTaskStatus{"Stopped", 1.0, std::nullopt, 1000 + k, "t" + std::to_string(k)});
    });
  }
  for (auto& t : senders) t.join();
  worker.stop();  // returns only after the worker drained the queue and ended

  auto db = open_db(path);
  // The threads may interleave in the queue in whatever way they like; each row depends only on
  // the order within its own sender.
  EXPECT_THAT(column(db, "SELECT id || ':' || status || ':' || updated_at FROM tasks ORDER BY id"),
              ElementsAre("t0:Stopped:1000", "t1:Stopped:1001", "t2:Stopped:1002", "t3:Stopped:1003"));
}

TEST(TaskStore, reload_that_nobody_waits_for_any_more_does_not_hold_up_later_messages) {
  mivo_test::Sandbox box;
  WorkerThread worker((box.path() / "mivo.db").string());
  worker.send(task("before", "Stopped", 1));
  {
    auto [reply, answer] = mivo::one_shot<std::vector<PersistedTask>>();
    { auto gave_up = std::move(answer); }  // the waiter is gone before the worker answers
    // The send succeeds because the queue takes the message regardless; that nobody is waiting can
    // only matter once the worker tries to answer.
    ASSERT_TRUE(worker.send(DbMsg::LoadTasks{0, std::move(reply)}));
  }
  worker.send(task("after", "Stopped", 1));
  // Both tasks must be there, so the abandoned reload neither ended the worker nor cost the
  // messages around it.
  auto loaded = worker.load();
  ASSERT_TRUE(loaded);
  EXPECT_THAT(ids_of(*loaded), UnorderedElementsAre("before", "after"));
}

TEST(TaskStore, detached_worker_serves_the_reload) {
  mivo_test::Sandbox box;
  auto [tx, rx] = mivo::db_channel();
  mivo::spawn_db_worker((box.path() / "mivo.db").string(), std::move(rx));
  ASSERT_TRUE(tx.send(task("t", "Stopped", 1)));
  auto [reply, answer] = mivo::one_shot<std::vector<PersistedTask>>();
  ASSERT_TRUE(tx.send(DbMsg::LoadTasks{0, std::move(reply)}));
  // There is no thread to join here, so the wait has a limit: a worker that never answers fails
  // the test instead of hanging it.
  auto loaded = answer.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(loaded);
  EXPECT_THAT(ids_of(*loaded), ElementsAre("t"));
}

// Collects fault messages for as long as it lives. The hook holds a pointer to this object, so the
// destructor has to take it out again. The vector has no lock, which is enough because the worker
// under test runs on the same thread as the test.
class FaultCapture {
 public:
  FaultCapture() {
    mivo::set_fault_hook([this](const mivo::FaultReport& r) { messages.push_back(r.message); });
  }
  ~FaultCapture() { mivo::set_fault_hook({}); }
  std::vector<std::string> messages;
};

TEST(TaskStore, worker_that_cannot_start_reports_a_fault_and_refuses_messages) {
  mivo_test::Sandbox box;
  const auto not_a_database = box.write("garbage.db", std::string(4096, 'x'));
  const auto a_folder = box.path() / "folder.db";
  // A folder in the place of the file cannot be opened as a database, so this case fails at the
  // open, while the one with 4096 letters opens and fails in the setup that follows.
  std::filesystem::create_directory(a_folder);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {a_folder, "open sqlite: unable to open database file"},
      // A URI name is no file that could be moved aside.
      {"file:" + not_a_database.string(), "setup db: file is not a database"},
  };
  for (const auto& [path, message] : cases) {
    FaultCapture faults;
    auto [tx, rx] = mivo::db_channel();
    auto [reply, answer] = mivo::one_shot<std::vector<PersistedTask>>();
    // Queued before the worker runs, to have a waiting caller at the moment the start fails.
    ASSERT_TRUE(tx.send(DbMsg::LoadTasks{0, std::move(reply)}));
    testing::internal::CaptureStderr();
    // Called directly, not on a thread: a failed start returns, so the fault and the stderr line
    // are there when it does.
    mivo::run_db_worker(path.string(), std::move(rx));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(faults.messages, ElementsAre(message));
    EXPECT_THAT(err, testing::StartsWith("[mivo] PANIC: " + message + " at "));
    EXPECT_EQ(answer.wait(), std::nullopt);  // the queued reload is released, not left hanging
    // The receiving end went away with the worker, so a sender learns from the result that its
    // message was not taken.
    EXPECT_FALSE(tx.send(DbMsg::DeleteTask{"t"}));
  }
}

TEST(TaskStore, a_message_the_store_no_longer_takes_is_named_in_its_line) {
  std::pair<DbMsg, std::string> cases[] = {
      {DbMsg::InsertHistory{}, "InsertHistory"},
      {DbMsg::UpsertTask{}, "UpsertTask"},
      {DbMsg::UpdateTaskStatus{}, "UpdateTaskStatus"},
      {DbMsg::SetTaskPaused{}, "SetTaskPaused"},
      {DbMsg::SetTaskBytes{}, "SetTaskBytes"},
      {DbMsg::CompleteTask{}, "CompleteTask"},
      {DbMsg::RecordOutput{}, "RecordOutput"},
      {DbMsg::DeleteTask{}, "DeleteTask"},
      {DbMsg::RestoreHistory{}, "RestoreHistory"},
      {DbMsg::DeleteHistory{}, "DeleteHistory"},
      {DbMsg::DeleteHistoryBefore{}, "DeleteHistoryBefore"},
      {DbMsg::LoadTasks{}, "LoadTasks"},
      {DbMsg::InsertDiagnosticPack{}, "InsertDiagnosticPack"},
      {DbMsg::DeleteDiagnosticPack{}, "DeleteDiagnosticPack"},
      {DbMsg::DeleteDiagnosticPacksBefore{}, "DeleteDiagnosticPacksBefore"},
  };
  // Ties the table to the message variant: a new message type without a line here fails the test
  // before the loop starts.
  ASSERT_EQ(std::size(cases), std::variant_size_v<DbMsg::Variant>);
  auto [tx, rx] = mivo::db_channel();
  tx.close();
  std::string expected;
  testing::internal::CaptureStderr();
  for (auto& [message, name] : cases) {
    // A refused message is reported by the send itself, on the caller's thread, so the capture
    // needs no worker and no waiting. The array is not const because each message is moved out of
    // it.
    EXPECT_FALSE(tx.send(std::move(message)));
    expected += "[db] the store takes no more messages: " + name + " not stored\n";
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

TEST(TaskStore, failed_statement_is_reported_and_the_worker_goes_on) {
  mivo_test::Sandbox box;
  const auto data = box.path() / "data";
  std::filesystem::create_directories(data / "app.corvalent.mivo");
  ::setenv("MIVO_APP_DATA_DIR", data.c_str(), 1);
  ::setenv("MIVO_DEBUG_LOG", "1", 1);
  const auto path = box.path() / "mivo.db";
  {
    WorkerThread worker(path.string());
    // The trigger needs the history table, so the worker must have finished its setup before the
    // second connection creates it.
    worker.flush();
    auto db = open_db(path);
    // Makes each history insert fail with an error of its own. Other tables are untouched, so the
    // task sent afterwards shows whether the worker went on.
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER frozen BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'history is frozen'); END"));
    testing::internal::CaptureStderr();
    worker.send(history_row("t", "u", "/p", 1));
    worker.send(task("after", "Stopped", 1));
    auto loaded = worker.load();
    const std::string err = testing::internal::GetCapturedStderr();
    // Equality, not a substring: the failure gives exactly one line, and the task stored after it
    // gives none.
    EXPECT_EQ(err, "[db] InsertHistory failed: history is frozen\n");
    ASSERT_TRUE(loaded);
    EXPECT_THAT(ids_of(*loaded), ElementsAre("after"));
  }
  const std::string log = mivo_test::Sandbox::read(data / "app.corvalent.mivo" / "mivo-debug.log");
  // The debug log ends with the same line that went to stderr. Only the end is compared, so what
  // stands in front of it in the log is left open.
  EXPECT_THAT(log, testing::EndsWith(" [db] InsertHistory failed: history is frozen\n"));
  ::unsetenv("MIVO_DEBUG_LOG");
  ::unsetenv("MIVO_APP_DATA_DIR");
}

using store_test::Notices;
using store_test::ObservedWorker;

TEST(TaskStore, a_finished_download_marks_its_row_completed_and_adds_its_history_row_together) {
  mivo_test::Sandbox box;
  const auto path = box.path() / "mivo.db";
  WorkerThread worker(path.string());
  worker.send(task("t", "Pending", 10));
  // One message carries both changes: the task's path and time, and the complete history row.
  worker.send(DbMsg::CompleteTask{"/d/clip.mp4", 20, "t", history_row("t", "https://a.test/t", "/d/clip.mp4", 20)});
  worker.flush();
  auto db = open_db(path);
  EXPECT_THAT(column(db, "SELECT status || ' ' || file_path || ' ' || updated_at FROM tasks"),
              ElementsAre("Completed /d/clip.mp4 20"));
  EXPECT_THAT(column(db, "SELECT task_id || ' ' || path FROM history"), ElementsAre("t /d/clip.mp4"));
  // The lower bound is left out of the count, so 19 to 20 finds the task only if its updated_at
  // became 20.
  EXPECT_EQ(mivo::count_aged_completed(path.string(), 19, 20), 1u);

  // A history row refused for good takes the row's change back with it.
  ASSERT_TRUE(db.exec("CREATE TRIGGER frozen BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'frozen'); END"));
  worker.send(task("u", "Pending", 10));
  testing::internal::CaptureStderr();
  // Both changes share one transaction. The insert into history fails, so the change to
  // "Completed" is undone with it and "u" is still "Pending" afterwards.
  worker.send(DbMsg::CompleteTask{"/d/u.mp4", 30, "u", history_row("u", "https://a.test/u", "/d/u.mp4", 30)});
  worker.flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[db] CompleteTask failed: frozen\n");
  EXPECT_THAT(column(db, "SELECT status FROM tasks WHERE id = 'u'"), ElementsAre("Pending"));
}

// The tasks table as the first version made it, with one row "old" of
// `status`.
void make_first_tasks_table(const std::filesystem::path& path, const std::string& status) {
  auto db = open_db(path);
  // The table has seven columns and lacks paused, size, downloaded and error. The status is pasted
  // into the SQL, so it must not contain a quote. An ASSERT leaves only this function, which is
  // why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(
      db.exec("CREATE TABLE tasks(id TEXT PRIMARY KEY, spec_json TEXT NOT NULL, status TEXT NOT NULL, progress REAL "
              "DEFAULT 0.0, file_path TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
              "INSERT INTO tasks VALUES('old', '{}', '" +
              status + "', 0.25, NULL, 1, 2)"));
}

TEST(TaskStore, a_pause_and_the_bytes_reached_are_stored_and_old_task_tables_read_as_not_paused_and_unsized) {
  mivo_test::Sandbox box;
  const auto path = box.path() / "mivo.db";
  ASSERT_NO_FATAL_FAILURE(make_first_tasks_table(path, "Pending"));
  testing::internal::CaptureStderr();
  WorkerThread worker(path.string());
  worker.send(task("new", "Pending", 3));
  worker.send(DbMsg::SetTaskPaused{true, "new"});
  auto loaded = worker.load();
  // The start had to add the missing columns to the old table, and that is no reason to print
  // anything.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded);
  std::map<std::string, bool> paused;
  for (const auto& t : *loaded) paused[t.id] = t.paused;
  EXPECT_EQ(paused, (std::map<std::string, bool>{{"new", true}, {"old", false}}));
  worker.send(DbMsg::SetTaskPaused{false, "new"});
  loaded = worker.load();
  for (const auto& t : *loaded) EXPECT_FALSE(t.paused) << t.id;

  // The bytes reached: a size of 0 (not known) keeps the stored one, and a
  // completed row keeps its own.
  worker.send(DbMsg::SetTaskBytes{0.5, 4000, 2000, "new"});
  // Progress and downloaded move on to 0.75 and 3000 while the size stays at 4000 from the message
  // before.
  worker.send(DbMsg::SetTaskBytes{0.75, 0, 3000, "new"});
  worker.send(DbMsg::SetTaskBytes{0.5, 4000, 2000, "old"});
  // Completing sets the progress to 1.0 but leaves the task's size and downloaded at 4000 and
  // 2000; the 8000 belongs to the history row only.
  worker.send(DbMsg::CompleteTask{"/d/old.zip", 9, "old",
                                  DbMsg::InsertHistory{"old", "u", {}, "/d/old.zip", 8000, 9, std::nullopt}});
  // Arrives after the completion and must change nothing, so a late byte count cannot make a
  // finished task look unfinished.
  worker.send(DbMsg::SetTaskBytes{0.1, 10, 1, "old"});
  loaded = worker.load(0);
  ASSERT_TRUE(loaded);
  std::map<std::string, std::tuple<double, std::uint64_t, std::uint64_t>> reached;
  for (const auto& t : *loaded) reached[t.id] = {t.progress, t.size, t.downloaded};
  EXPECT_EQ(reached, (std::map<std::string, std::tuple<double, std::uint64_t, std::uint64_t>>{
                         {"new", {0.75, 4000, 3000}}, {"old", {1.0, 4000, 2000}}}));
}

// A failed task's report is kept with its row: the reload answers it as it
// was written; any other status clears it; a table made before it was
// stored gains the column (asked of the schema, not found from an error's
// words) and its failed rows read without one.
TEST(TaskStore, a_failures_report_survives_a_reload_until_the_task_leaves_failed) {
  mivo_test::Sandbox box;
  const auto path = box.path() / "mivo.db";
  // The old row is already "Failed" but has no column for a report, so it must read as a failure
  // without one.
  ASSERT_NO_FATAL_FAILURE(make_first_tasks_table(path, "Failed"));
  const std::string report = R"({"domain":"Http","kind":"Status","code":20404,"message":"http status 404 Not Found",)"
                             R"("retryable":false,"requires_user_action":false,"transient":false,"http_status":404})";
  const std::string disk = R"({"domain":"Filesystem","kind":"NotAFolder","code":30007,"message":"m",)"
                           R"("retryable":false,"requires_user_action":false,"transient":false,"path":"/d/Downloads"})";
  std::map<std::string, std::optional<std::string>> stored;
  // An ASSERT in a lambda leaves only the lambda. The map is cleared first, so a failed reload
  // leaves it empty and the later comparison fails too.
  auto read = [&](WorkerThread& worker) {
    stored.clear();
    auto loaded = worker.load(0);
    ASSERT_TRUE(loaded);
    for (const auto& t : *loaded) stored[t.id] = t.error;
  };
  testing::internal::CaptureStderr();
  {
    WorkerThread worker(path.string());
    worker.send(task("http", "Pending", 3));
    worker.send(DbMsg::UpdateTaskStatus{"Failed", 0.5, std::nullopt, 4, "http", report});
    // The second way for a report to get in: as part of a whole row instead of a status update.
    DbMsg::UpsertTask whole = task("disk", "Failed", 5);
    whole.error = disk;
    worker.send(whole);
    worker.send(task("retried", "Pending", 3));
    worker.send(DbMsg::UpdateTaskStatus{"Failed", 0.5, std::nullopt, 4, "retried", report});
    // Carries no report and leaves "Failed", so the one stored just before is cleared.
    worker.send(DbMsg::UpdateTaskStatus{"Running", 0.0, std::nullopt, 6, "retried"});
    read(worker);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::map<std::string, std::optional<std::string>> want{
      {"old", std::nullopt}, {"http", report}, {"disk", disk}, {"retried", std::nullopt}};
  EXPECT_EQ(stored, want);
  // And so at the next start.
  WorkerThread again(path.string());
  // Nothing is kept in memory between the two workers, so these reports come from the file.
  read(again);
  EXPECT_EQ(stored, want);
}

TEST(TaskStore, a_damaged_database_is_moved_aside_and_a_fresh_one_made) {
  // A database of a few hundred pages, for the cut.
  auto full_database = [](const std::filesystem::path& path) {
    WorkerThread worker(path.string());
    for (int i = 0; i < 400; ++i) {
      worker.send(history_row(std::to_string(i), std::string(500, 'u'), "/d/" + std::to_string(i), i));
    }
    // The worker has to end first: an open connection could hold back the checkpoint below.
    worker.stop();
    auto db = open_db(path);
    // Moves what is in the WAL into the main file and empties the log, so the damage done to the
    // main file is not hidden by good pages in the WAL.
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::filesystem::path& p) {
         std::string bytes(8192, '\0');
         std::uint32_t x = 12345;
         // A small generator with a fixed start, so a failure can be repeated with the same bytes.
         // The 32-bit product wraps, which is defined for unsigned numbers, and the top byte is
         // taken because the low bits of such a generator repeat quickly.
         for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         std::ofstream(p, std::ios::binary) << bytes;
       }},
      {"broken header",
       [&](const std::filesystem::path& p) {
         full_database(p);
         // Opened for reading and writing so that the rest of the file is kept; an output-only
         // stream would empty it.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         // Writes 15 bytes over the start of the file. Only the last of them differs from SQLite's
         // own "SQLite format 3", which is enough for it to refuse the file.
         f << "SQLite format 2";
       }},
      {"cut in half",
       [&](const std::filesystem::path& p) {
         full_database(p);
         // Here the header is still good, but it describes a file twice as long, so the damage is
         // found from the missing pages.
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mivo_test::Sandbox box;
    const auto path = box.path() / "mivo.db";
    c.damage(path);
    // Read before the worker starts, to compare with the file that was set aside.
    const std::string before = mivo_test::Sandbox::read(path);
    Notices notices;
    testing::internal::CaptureStderr();
    {
      ObservedWorker worker(path, notices);
      worker.send(task("after", "Pending", 1));
      auto loaded = worker.load();
      ASSERT_TRUE(loaded);
      // The task was sent without regard to the damage and still ends up in the fresh database, so
      // callers need not send again.
      EXPECT_THAT(ids_of(*loaded), ElementsAre("after"));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(notices.kinds(), ElementsAre(mivo::StoreNotice::Kind::Damaged));
    // The vector can be read without its lock, as the worker was joined at the end of the scope
    // above.
    ASSERT_EQ(notices.seen.size(), 1u);
    const std::filesystem::path kept = notices.seen[0].detail;
    // The name keeps "mivo.db" and adds a UTC time to the second, eight digits for the day and six
    // for the clock.
    EXPECT_THAT(kept.filename().string(), testing::MatchesRegex(R"(mivo\.db\.damaged-[0-9]{8}T[0-9]{6}Z)"));
    EXPECT_EQ(mivo_test::Sandbox::read(kept), before) << "the damaged file is kept as it was";
    EXPECT_THAT(err, testing::HasSubstr("[db] damaged database moved to " + kept.string()));
    auto db = open_db(path);
    EXPECT_THAT(column(db, "SELECT id FROM tasks"), ElementsAre("after"));
  }
}

TEST(TaskStore, writes_refused_while_another_process_holds_the_lock_are_kept_and_go_in_later_in_order) {
  mivo_test::Sandbox box;
  const auto path = box.path() / "mivo.db";
  { WorkerThread(path.string()).flush(); }
  // Another connection, as another process would, holds the write lock past
  // the busy timeout.
  auto other = open_db(path);
  // BEGIN IMMEDIATE takes the write lock at once and holds it until COMMIT. In WAL mode this
  // blocks other writers but not readers.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO history(task_id) VALUES('other')"));
  // Declared before the worker and so destroyed after it: the observer holds a pointer to this
  // object and is called from the worker's thread.
  Notices notices;
  testing::internal::CaptureStderr();
  ObservedWorker worker(path, notices);
  worker.send(task("a", "Pending", 1));
  // Depends on the row of the message before it. Were it applied first, it would find no row and
  // the pause would be lost.
  worker.send(DbMsg::SetTaskPaused{true, "a"});
  worker.send(task("b", "Pending", 2));
  while (notices.kinds().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Three writes are waiting, but the start of the refusal is reported once and not once for each.
  EXPECT_THAT(notices.kinds(), ElementsAre(mivo::StoreNotice::Kind::Refusing));
  EXPECT_THAT(notices.seen[0].detail, testing::HasSubstr("locked"));
  ASSERT_TRUE(other.exec("COMMIT"));
  // Sent after the lock is free. Its answer must already hold the kept writes, so a reload does
  // not overtake them.
  auto loaded = worker.load();
  // Ends the worker before stderr and the notices are read, so nothing more can be added to
  // either.
  worker.stop();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_THAT(ids_of(*loaded), UnorderedElementsAre("a", "b"));
  // Only "a" may be paused, which shows that the kept writes went in as sent: the row, its pause,
  // then "b".
  for (const auto& t : *loaded) EXPECT_EQ(t.paused, t.id == "a") << t.id;
  // One pair for the whole stretch: Refusing when it began and Accepting once writes went through
  // again.
  EXPECT_THAT(notices.kinds(), ElementsAre(mivo::StoreNotice::Kind::Refusing, mivo::StoreNotice::Kind::Accepting));
  EXPECT_THAT(err, testing::HasSubstr("[db] write refused, kept for a retry: database is locked"));
}

}  // namespace
