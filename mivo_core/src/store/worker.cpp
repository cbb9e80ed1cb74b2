#include "mivo/task_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mivo/debug_log.hpp"
#include "mivo/fault.hpp"
#include "mivo/sqlite.hpp"
#include "mivo/files.hpp"
#include "mivo/text.hpp"
#include "statements.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

// A failed statement is not silent: one line to standard error and the
// same line to the debug log.
void log_failure(std::string_view what, std::string_view why) {
  const std::string line = fmt::format("[db] {}: {}", what, why);
  std::fputs((line + "\n").c_str(), stderr);
  debug_log(line);
}

void report_write_failure(std::string_view what, std::string_view why) {
  log_failure(fmt::format("{} failed", what), why);
}

// Returns a cached statement to its idle state (and lets go of the bound
// values) when the message is done with it.
class ResetAfterUse {
 public:
  explicit ResetAfterUse(sqlite::Statement& s) : s_(s) {}
  ~ResetAfterUse() { s_.reset(); }
  ResetAfterUse(const ResetAfterUse&) = delete;
  ResetAfterUse& operator=(const ResetAfterUse&) = delete;
  sqlite::Statement& operator*() const { return s_; }
  sqlite::Statement* operator->() const { return &s_; }

 private:
  sqlite::Statement& s_;
};

enum class Outcome {
  Done,     // applied, or failed for good (logged)
  Refused,  // failed for a passing cause: keep it and try again
  Damaged,  // the file turned out damaged: keep it for a fresh store
};

// Causes that go away by themselves or by the user's hand (space freed, the
// other process gone): the write is kept rather than dropped.
bool is_passing_failure(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

bool is_damage(int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }

// Applies messages on the worker's one connection, which it owns; the
// connection is closed and replaced when the file is made afresh.
class Worker {
 public:
  explicit Worker(sqlite::Database db) : db_(std::move(db)) {}

  // SQLite's message when the last message was refused or found damage.
  const std::string& refusal() const { return refusal_; }

  void close() { db_.reset(); }
  void reopen(sqlite::Database db) { db_.emplace(std::move(db)); }

  Outcome operator()(const DbMsg::InsertHistory& m) {
    return write("InsertHistory", store_sql::kInsertHistory, m.task_id, m.url, m.page_url, m.path, m.size,
                 m.finished_at, m.error);
  }
  Outcome operator()(const DbMsg::UpsertTask& m) {
    return write("UpsertTask", store_sql::kUpsertTask, m.id, m.spec_json, m.status, m.progress, m.file_path,
                 m.created_at, m.updated_at, static_cast<std::int64_t>(m.paused), static_cast<std::int64_t>(m.size),
                 static_cast<std::int64_t>(m.downloaded), m.error);
  }
  Outcome operator()(const DbMsg::UpdateTaskStatus& m) {
    return write("UpdateTaskStatus", store_sql::kUpdateTaskStatus, m.status, m.progress, m.file_path, m.updated_at,
                 m.id, m.error);
  }
  Outcome operator()(const DbMsg::SetTaskPaused& m) {
    return write("SetTaskPaused", store_sql::kSetTaskPaused, static_cast<std::int64_t>(m.paused), m.id);
  }
  Outcome operator()(const DbMsg::SetTaskBytes& m) {
    return write("SetTaskBytes", store_sql::kSetTaskBytes, m.progress, static_cast<std::int64_t>(m.size),
                 static_cast<std::int64_t>(m.downloaded), m.id);
  }
  Outcome operator()(const DbMsg::CompleteTask& m) {
    constexpr std::string_view what = "CompleteTask";
    auto transaction = db_->transaction();
    if (!transaction) return failed(what, transaction.error());
    if (auto done = write(what, store_sql::kCompleteTask, m.file_path, m.updated_at, m.id);
        done != Outcome::Done || failed_) {
      return done;
    }
    const DbMsg::InsertHistory& h = m.history;
    if (auto done = write(what, store_sql::kInsertHistory, h.task_id, h.url, h.page_url, h.path, h.size, h.finished_at,
                          h.error);
        done != Outcome::Done || failed_) {
      return done;
    }
    if (auto committed = transaction->commit(); !committed) return failed(what, committed.error());
    return Outcome::Done;
  }
  Outcome operator()(const DbMsg::RecordOutput& m) {
    return write("RecordOutput", store_sql::kRecordOutput, m.file_path, m.id);
  }
  Outcome operator()(const DbMsg::DeleteTask& m) { return write("DeleteTask", store_sql::kDeleteTask, m.id); }
  Outcome operator()(const DbMsg::RestoreHistory& m) {
    const DbMsg::InsertHistory& h = m.row;
    return write("RestoreHistory", store_sql::kRestoreHistory, h.task_id, h.url, h.page_url, h.path, h.size,
                 h.finished_at, h.error);
  }
  Outcome operator()(const DbMsg::DeleteHistory& m) {
    return write("DeleteHistory", store_sql::kDeleteHistory, m.task_id);
  }
  Outcome operator()(const DbMsg::DeleteHistoryBefore& m) {
    return write("DeleteHistoryBefore", store_sql::kDeleteHistoryBefore, m.cutoff);
  }
  // A reload that cannot read for a passing cause or finds damage is kept
  // and answered later, by a store that can.
  Outcome operator()(DbMsg::LoadTasks& m) {
    std::vector<PersistedTask> tasks;
    if (auto done = load_tasks(m.since, tasks); done != Outcome::Done) return done;
    m.reply.send(std::move(tasks));
    return Outcome::Done;
  }
  Outcome operator()(const DbMsg::InsertDiagnosticPack& m) {
    if (auto done = write("InsertDiagnosticPack", store_sql::kInsertDiagnosticPack, m.id, m.created_at, m.platform,
                          m.url, m.error_domain, m.error_kind, m.error_code, m.error_message, m.http_status, m.engine,
                          m.os_type, m.headers_json);
        done != Outcome::Done) {
      return done;
    }
    // Whether or not the insert went in, at most five packs remain.
    return write("InsertDiagnosticPack", store_sql::kKeepNewestPacks);
  }
  Outcome operator()(const DbMsg::DeleteDiagnosticPack& m) {
    return write("DeleteDiagnosticPack", store_sql::kDeleteDiagnosticPack, m.id);
  }
  Outcome operator()(const DbMsg::DeleteDiagnosticPacksBefore& m) {
    return write("DeleteDiagnosticPacksBefore", store_sql::kDeleteDiagnosticPacksBefore, m.cutoff);
  }

  // Applies one message; clears the state a previous one left.
  Outcome apply(DbMsg& message) {
    refusal_.clear();
    failed_ = false;
    return std::visit(*this, message.value);
  }

 private:
  template <class... Args>
  Outcome write(std::string_view what, const char* sql, const Args&... values) {
    auto statement = db_->cached(sql);
    if (!statement) return failed(what, statement.error());
    ResetAfterUse s(**statement);
    if (auto bound = s->bind_all(values...); !bound) return failed(what, bound.error());
    if (auto done = s->run(); !done) return failed(what, done.error());
    return Outcome::Done;
  }

  // A refusal or damage is handled by the caller's loop; any other failure
  // is logged here and the message dropped.
  Outcome failed(std::string_view what, const std::string& why) {
    const int code = db_->last_error_code();
    if (is_passing_failure(code) || is_damage(code)) {
      refusal_ = why;
      return is_damage(code) ? Outcome::Damaged : Outcome::Refused;
    }
    failed_ = true;
    report_write_failure(what, why);
    return Outcome::Done;
  }

  // Unreadable rows are skipped, and any other failure to read ends the
  // list with the rows read so far: the core always gets an answer.
  Outcome load_tasks(std::int64_t since, std::vector<PersistedTask>& tasks) {
    constexpr std::string_view what = "LoadTasks";
    auto statement = db_->cached(store_sql::kLoadTasks);
    if (!statement) return failed(what, statement.error());
    ResetAfterUse s(**statement);
    if (auto bound = s->bind(1, since); !bound) return failed(what, bound.error());
    for (;;) {
      auto row = s->step();
      if (!row) {
        const Outcome outcome = failed(what, row.error());
        if (outcome != Outcome::Done) tasks.clear();
        return outcome;
      }
      if (!*row) break;
      auto task = read_task(*s);
      if (task) {
        tasks.push_back(std::move(*task));
      } else {
        log_failure("LoadTasks skipped a row", task.error().text);
      }
    }
    return Outcome::Done;
  }

  static Result<PersistedTask> read_task(const sqlite::Statement& s) {
    auto id = s.text(0);
    if (!id) return fail(std::move(id).error());
    auto spec = s.text(1);
    if (!spec) return fail(std::move(spec).error());
    auto status = s.text(2);
    if (!status) return fail(std::move(status).error());
    auto progress = s.real(3);
    if (!progress) return fail(std::move(progress).error());
    auto file_path = s.optional_text(4);
    if (!file_path) return fail(std::move(file_path).error());
    auto created = s.integer(5);
    if (!created) return fail(std::move(created).error());
    auto updated = s.integer(6);
    if (!updated) return fail(std::move(updated).error());
    auto paused = s.integer(7);
    if (!paused) return fail(std::move(paused).error());
    auto size = s.integer(8);
    if (!size) return fail(std::move(size).error());
    auto downloaded = s.integer(9);
    if (!downloaded) return fail(std::move(downloaded).error());
    auto error = s.optional_text(10);
    if (!error) return fail(std::move(error).error());
    const auto count = [](std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)); };
    PersistedTask task{std::move(*id), std::move(*spec), std::move(*status), *progress, std::move(*file_path),
                       *created,       *updated};
    task.paused = *paused != 0;
    task.size = count(*size);
    task.downloaded = count(*downloaded);
    task.error = std::move(*error);
    return task;
  }

  std::optional<sqlite::Database> db_;
  std::string refusal_;  // SQLite's message when the last message was refused
  bool failed_ = false;  // a statement of the last message failed for good
};

bool is_plain_file_path(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

void notify(const StoreObserver& observer, StoreNotice::Kind kind, std::string detail) {
  if (observer) observer(StoreNotice{kind, std::move(detail)});
}

// Why a database cannot be used, and whether that is damage to the file.
struct SetupFailure {
  std::string what;  // "open sqlite", "setup db"
  std::string why;
  int code = 0;
  bool damaged = false;
};

// A column that later versions added to a table the first version made.
struct Migration {
  const char* table;
  const char* column;
  const char* sql;
};

constexpr Migration kMigrations[] = {
    {"history", "page_url", store_sql::kAddPageUrl}, {"tasks", "paused", store_sql::kAddTaskPaused},
    {"tasks", "size", store_sql::kAddTaskSize},      {"tasks", "downloaded", store_sql::kAddTaskDownloaded},
    {"tasks", "error", store_sql::kAddTaskError},
};

// Whether `table` has `column`, asked of the schema itself.
Result<bool> has_column(sqlite::Database& db, const char* table, const char* column) {
  auto s = db.prepare(store_sql::kHasColumn);
  if (!s) return fail(std::move(s).error());
  if (auto bound = s->bind_all(std::string_view(table), std::string_view(column)); !bound) {
    return fail(std::move(bound).error());
  }
  return s->step();
}

// "ok" from the quick check, or the first problem it names.
Result<std::string> quick_check(sqlite::Database& db) {
  auto s = db.prepare("PRAGMA quick_check(1)");
  if (!s) return fail(std::move(s).error());
  auto row = s->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::string("no answer");
  auto text = s->text(0);
  if (!text) return fail(std::move(text).error());
  return *text;
}

// Opens the database and brings its schema up to date; a file that is no
// database, or whose pages do not hold together, counts as damaged.
Expected<sqlite::Database, SetupFailure> open_store(const std::string& db_path) {
  auto db = sqlite::Database::open(db_path);
  // A file that cannot be opened at all is not retried: nothing would change that by itself.
  if (!db) return fail(SetupFailure{"open sqlite", db.error(), SQLITE_ERROR, false});
  auto setup_failure = [&](std::string why) {
    const int code = db->last_error_code();
    return SetupFailure{"setup db", std::move(why), code, is_damage(code)};
  };
  if (auto schema = db->exec(store_sql::kSchema); !schema) return fail(setup_failure(schema.error()));
  for (const Migration& m : kMigrations) {
    auto present = has_column(*db, m.table, m.column);
    if (present && *present) continue;
    Status added = present ? db->exec(m.sql) : Status(fail(present.error()));
    if (!added) {
      if (is_passing_failure(db->last_error_code()) || is_damage(db->last_error_code())) {
        return fail(setup_failure(added.error()));
      }
      report_write_failure(fmt::format("add {}.{}", m.table, m.column), added.error().text);
    }
  }
  auto check = quick_check(*db);
  if (!check) return fail(setup_failure(check.error()));
  if (*check != "ok") return fail(SetupFailure{"setup db", *check, SQLITE_CORRUPT, true});
  return std::move(*db);
}

// Moves the damaged file and its write-ahead log aside under one free name;
// the shared-memory index is only a cache of the log and goes.
Result<std::string> move_damaged_aside(const std::string& db_path) {
  const std::string base = damaged_database_name(db_path, std::chrono::system_clock::now());
  std::string target = base;
  std::error_code ec;
  for (int n = 2; fs::exists(target, ec) || fs::exists(target + "-wal", ec); ++n)
    target = fmt::format("{}-{}", base, n);
  if (::rename(db_path.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("move {} aside: {}", db_path, std::strerror(errno)));
  }
  (void)::rename((db_path + "-wal").c_str(), (target + "-wal").c_str());
  fs::remove(db_path + "-shm", ec);
  return target;
}

// Moves a damaged file aside, tells the owner once, and opens a fresh store
// in its place. Fails with the text of the unexpected fault to report.
Result<sqlite::Database> start_afresh(const std::string& db_path, std::string_view what, const std::string& why,
                                      const StoreObserver& observer) {
  auto moved = move_damaged_aside(db_path);
  if (!moved) return fail(fmt::format("{}: {}; ", what, why) + moved.error().text);
  log_failure(fmt::format("damaged database moved to {}", *moved), why);
  notify(observer, StoreNotice::Kind::Damaged, *moved);
  auto fresh = open_store(db_path);
  if (!fresh) return fail(fmt::format("{}: {}", fresh.error().what, fresh.error().why));
  return std::move(*fresh);
}

// Waits out one retry pause, taking the messages that arrive meanwhile
// into `held` behind those already there.
void collect_during(DbReceiver& receiver, std::deque<DbMsg>& held, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto message = receiver.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (message) {
      held.push_back(std::move(*message));
    } else if (receiver.senders_gone()) {
      std::this_thread::sleep_until(until);
    }
  }
}

}  // namespace

Status create_database_folder(const std::string& db_path) {
  const fs::path parent = fs::path(db_path).parent_path();
  if (parent.empty() || parent == parent.root_path()) return {};
  if (auto made = create_private_folders(parent); !made) {
    return fail("create database folder: " + made.error());
  }
  return {};
}

std::string damaged_database_name(const std::string& db_path, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return fmt::format("{}.damaged-{}", db_path, stamp);
}

void run_db_worker(const std::string& db_path, DbReceiver receiver, StoreObserver observer, StoreRetry retry,
                   StoreHoldings holdings) {
  const bool plain_file = is_plain_file_path(db_path);
  if (plain_file) (void)create_database_folder(db_path);
  std::chrono::milliseconds pause = retry.first;
  bool refusing = false;
  std::optional<sqlite::Database> db;
  while (!db) {
    auto opened = open_store(db_path);
    if (opened) {
      db = std::move(*opened);
      break;
    }
    SetupFailure failure = std::move(opened).error();
    if (failure.damaged && plain_file) {
      auto fresh = start_afresh(db_path, failure.what, failure.why, observer);
      if (!fresh) {
        report_unexpected_fault(fresh.error(), fault_site());
        return;
      }
      db = std::move(*fresh);
      break;
    }
    if (!is_passing_failure(failure.code)) {
      report_unexpected_fault(fmt::format("{}: {}", failure.what, failure.why), fault_site());
      return;
    }
    // Messages wait in the queue meanwhile, in their order.
    if (!refusing) {
      refusing = true;
      log_failure(fmt::format("{} refused, retrying", failure.what), failure.why);
      notify(observer, StoreNotice::Kind::Refusing, failure.why);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, retry.longest);
  }

  Worker worker(std::move(*db));
  db.reset();
  std::deque<DbMsg> held;
  bool damaged_again = false;  // the fresh store has not taken a message yet
  for (;;) {
    if (held.empty()) {
      auto message = receiver.receive();
      if (!message) break;
      held.push_back(std::move(*message));
    }
    Outcome outcome = Outcome::Done;
    while (!held.empty() && (outcome = worker.apply(held.front())) == Outcome::Done) {
      held.pop_front();
      damaged_again = false;
      if (refusing) {
        refusing = false;
        log_failure("store", "accepting writes again");
        notify(observer, StoreNotice::Kind::Accepting, {});
      }
      pause = retry.first;
    }
    if (held.empty()) continue;
    if (outcome == Outcome::Damaged) {
      if (!plain_file || damaged_again) {
        // Nothing to move aside, or a fresh file at once damaged too: this
        // message cannot be stored.
        log_failure("write dropped on a damaged database", worker.refusal());
        held.pop_front();
        continue;
      }
      // The message that found the damage and everything queued behind it
      // go into the fresh store, after what the application still holds.
      worker.close();
      auto fresh = start_afresh(db_path, "setup db", worker.refusal(), observer);
      if (!fresh) {
        report_unexpected_fault(fresh.error(), fault_site());
        return;
      }
      worker.reopen(std::move(*fresh));
      damaged_again = true;
      while (auto message = receiver.try_receive()) held.push_back(std::move(*message));
      if (holdings) {
        for (DbMsg& message : holdings()) held.push_back(std::move(message));
      }
      continue;
    }
    if (!refusing) {
      refusing = true;
      log_failure("write refused, kept for a retry", worker.refusal());
      notify(observer, StoreNotice::Kind::Refusing, worker.refusal());
    }
    collect_during(receiver, held, pause);
    pause = std::min(pause * 2, retry.longest);
  }
}

void spawn_db_worker(std::string db_path, DbReceiver receiver, StoreObserver observer, StoreHoldings holdings) {
  // std::function needs a copyable callable: park the receiver in a shared slot.
  auto slot = std::make_shared<DbReceiver>(std::move(receiver));
  spawn_detached([path = std::move(db_path), slot, observer = std::move(observer), holdings = std::move(holdings)] {
    run_db_worker(path, std::move(*slot), observer, {}, holdings);
  });
}

}  // namespace mivo
