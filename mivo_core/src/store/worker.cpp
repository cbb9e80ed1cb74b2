#include "mivo/task_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "mivo/debug_log.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/fault.hpp"
#include "mivo/sqlite.hpp"
#include "mivo/files.hpp"
#include "salvage.hpp"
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

// The name of each message, in the order of DbMsg::Variant, for the lines
// about its failures.
constexpr std::string_view kMessageNames[] = {
    "InsertHistory",        "UpsertTask",           "UpdateTaskStatus",
    "SetTaskPaused",        "SetTaskBytes",         "CompleteTask",
    "RecordOutput",         "DeleteTask",           "RestoreHistory",
    "DeleteHistory",        "DeleteHistoryBefore",  "LoadTasks",
    "InsertDiagnosticPack", "DeleteDiagnosticPack", "DeleteDiagnosticPacksBefore",
};
static_assert(std::size(kMessageNames) == std::variant_size_v<DbMsg::Variant>);

std::string_view message_name(const DbMsg& message) { return kMessageNames[message.value.index()]; }

// Returns a cached statement to its idle state (and lets go of the bound
// values) when the message is done with it.
using ResetAfterUse = std::unique_ptr<sqlite::Statement, decltype([](sqlite::Statement* s) { s->reset(); })>;

enum class Outcome {
  Done,     // applied, or failed for good (logged)
  Refused,  // failed for a passing cause: keep it and try again
  Damaged,  // the file turned out damaged: keep it for a fresh store
};

// Causes that go away by themselves or by the user's hand (space freed, the
// other process gone): the write is kept rather than dropped.
bool is_passing_failure(int code) {
  constexpr int kPassing[] = {SQLITE_BUSY,     SQLITE_LOCKED,   SQLITE_FULL,     SQLITE_IOERR,
                              SQLITE_READONLY, SQLITE_CANTOPEN, SQLITE_PROTOCOL, SQLITE_NOMEM};
  return std::ranges::find(kPassing, code & 0xff) != std::end(kPassing);
}

bool is_damage(int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }

// What one message may add to the database and its log: a few pages.
constexpr std::uint64_t kWriteBytes = 4 * (4096 + 24);

// Room for `bytes` more on the disk of the store's `folder`, leaving
// `reserve` free; else a DiskFull failure that says the disk is full.
Status store_room(const fs::path& folder, std::uint64_t reserve, std::uint64_t bytes) {
  if (auto room = DiskRoom(folder, reserve).take(bytes); !room) return fail("the disk is full: " + room.error());
  return {};
}

// Applies messages on the worker's one connection, which it owns; the
// connection is closed and replaced when the file is made afresh.
class Worker {
 public:
  // `room`: the store's folder, whose disk keeps `reserve` bytes free; none
  // for a store that is no plain file.
  Worker(sqlite::Database db, std::optional<fs::path> room, std::uint64_t reserve)
      : db_(std::move(db)), room_(std::move(room)), reserve_(reserve) {}

  // SQLite's message when the last message was refused or found damage.
  const std::string& refusal() const { return refusal_; }

  Status checkpoint() { return db_->checkpoint_truncate(); }

  Outcome operator()(const DbMsg::InsertHistory& m) { return insert_history(store_sql::kInsertHistory, m); }
  Outcome operator()(const DbMsg::UpsertTask& m) {
    return write(store_sql::kUpsertTask, m.id, m.spec_json, m.status, m.progress, m.file_path, m.created_at,
                 m.updated_at, static_cast<std::int64_t>(m.paused), static_cast<std::int64_t>(m.size),
                 static_cast<std::int64_t>(m.downloaded), m.error);
  }
  Outcome operator()(const DbMsg::UpdateTaskStatus& m) {
    return write(store_sql::kUpdateTaskStatus, m.status, m.progress, m.file_path, m.updated_at, m.id, m.error);
  }
  Outcome operator()(const DbMsg::SetTaskPaused& m) {
    return write(store_sql::kSetTaskPaused, static_cast<std::int64_t>(m.paused), m.id);
  }
  Outcome operator()(const DbMsg::SetTaskBytes& m) {
    return write(store_sql::kSetTaskBytes, m.progress, static_cast<std::int64_t>(m.size),
                 static_cast<std::int64_t>(m.downloaded), m.id);
  }
  Outcome operator()(const DbMsg::CompleteTask& m) {
    auto transaction = db_->transaction();
    if (!transaction) return failed(transaction.error());
    if (auto done = write(store_sql::kCompleteTask, m.file_path, m.updated_at, m.id); done != Outcome::Done || failed_)
      return done;
    if (auto done = insert_history(store_sql::kInsertHistory, m.history); done != Outcome::Done || failed_) return done;
    if (auto committed = transaction->commit(); !committed) return failed(committed.error());
    return Outcome::Done;
  }
  Outcome operator()(const DbMsg::RecordOutput& m) { return write(store_sql::kRecordOutput, m.file_path, m.id); }
  Outcome operator()(const DbMsg::DeleteTask& m) { return write(store_sql::kDeleteTask, m.id); }
  Outcome operator()(const DbMsg::RestoreHistory& m) { return insert_history(store_sql::kRestoreHistory, m.row); }
  Outcome operator()(const DbMsg::DeleteHistory& m) { return write(store_sql::kDeleteHistory, m.task_id); }
  Outcome operator()(const DbMsg::DeleteHistoryBefore& m) { return write(store_sql::kDeleteHistoryBefore, m.cutoff); }
  // A reload that cannot read for a passing cause or finds damage is kept
  // and answered later, by a store that can.
  Outcome operator()(DbMsg::LoadTasks& m) {
    std::vector<PersistedTask> tasks;
    if (auto done = load_tasks(m.since, tasks); done != Outcome::Done) return done;
    m.reply.send(std::move(tasks));
    return Outcome::Done;
  }
  Outcome operator()(const DbMsg::InsertDiagnosticPack& m) {
    if (auto done =
            write(store_sql::kInsertDiagnosticPack, m.id, m.created_at, m.platform, m.url, m.error_domain, m.error_kind,
                  m.error_code, m.error_message, m.http_status, m.engine, m.os_type, m.headers_json);
        done != Outcome::Done) {
      return done;
    }
    // Whether or not the insert went in, at most five packs remain.
    return write(store_sql::kKeepNewestPacks);
  }
  Outcome operator()(const DbMsg::DeleteDiagnosticPack& m) { return write(store_sql::kDeleteDiagnosticPack, m.id); }
  Outcome operator()(const DbMsg::DeleteDiagnosticPacksBefore& m) {
    return write(store_sql::kDeleteDiagnosticPacksBefore, m.cutoff);
  }

  // Applies one message; clears the state a previous one left.
  Outcome apply(DbMsg& message) {
    what_ = message_name(message);
    refusal_.clear();
    failed_ = false;
    // A write that would leave the disk less than the reserve is refused like
    // one the disk refused. The store's writes are few and small: the disk is
    // asked at each one; a reload writes nothing.
    const bool writes = room_ && !std::holds_alternative<DbMsg::LoadTasks>(message.value);
    if (auto room = writes ? store_room(*room_, reserve_, kWriteBytes) : Status(); !room) {
      refusal_ = room.error().text;
      return Outcome::Refused;
    }
    return std::visit(*this, message.value);
  }

 private:
  template <class... Args>
  Outcome write(const char* sql, const Args&... values) {
    auto statement = db_->cached(sql);
    if (!statement) return failed(statement.error());
    ResetAfterUse s(*statement);
    if (auto bound = s->bind_all(values...); !bound) return failed(bound.error());
    if (auto done = s->run(); !done) return failed(done.error());
    return Outcome::Done;
  }

  Outcome insert_history(const char* sql, const DbMsg::InsertHistory& h) {
    return write(sql, h.task_id, h.url, h.page_url, h.path, h.size, h.finished_at, h.error);
  }

  // A refusal or damage is handled by the caller's loop; any other failure
  // is logged here and the message dropped.
  Outcome failed(const std::string& why) {
    const int code = db_->last_error_code();
    if (is_passing_failure(code) || is_damage(code)) {
      refusal_ = why;
      return is_damage(code) ? Outcome::Damaged : Outcome::Refused;
    }
    failed_ = true;
    log_failure(fmt::format("{} failed", what_), why);
    return Outcome::Done;
  }

  // Unreadable rows are skipped, and any other failure to read ends the
  // list with the rows read so far: the core always gets an answer.
  Outcome load_tasks(std::int64_t since, std::vector<PersistedTask>& tasks) {
    auto statement = db_->cached(store_sql::kLoadTasks);
    if (!statement) return failed(statement.error());
    ResetAfterUse s(*statement);
    if (auto bound = s->bind(1, since); !bound) return failed(bound.error());
    for (;;) {
      auto row = s->step();
      if (!row) return failed(row.error());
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
    PersistedTask task;
    std::int64_t paused = 0;
    std::int64_t size = 0;
    std::int64_t downloaded = 0;
    if (auto read = s.read_all(task.id, task.spec_json, task.status, task.progress, task.file_path, task.created_at,
                               task.updated_at, paused, size, downloaded, task.error);
        !read) {
      return fail(std::move(read).error());
    }
    const auto count = [](std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)); };
    task.paused = paused != 0;
    task.size = count(size);
    task.downloaded = count(downloaded);
    return task;
  }

  std::optional<sqlite::Database> db_;
  std::optional<fs::path> room_;
  std::uint64_t reserve_ = 0;
  std::string_view what_;  // the name of the message being applied
  std::string refusal_;    // SQLite's message when the last message was refused
  bool failed_ = false;    // a statement of the last message failed for good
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
  if (auto bound = s->bind_all(table, column); !bound) return fail(std::move(bound).error());
  return s->step();
}

// "ok" from the quick check, or the first problem it names.
Result<std::string> quick_check(sqlite::Database& db) {
  auto s = db.prepare("PRAGMA quick_check(1)");
  if (!s) return fail(std::move(s).error());
  auto row = s->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::string("no answer");
  return s->text(0);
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
      log_failure(fmt::format("add {}.{} failed", m.table, m.column), added.error().text);
    }
  }
  auto check = quick_check(*db);
  if (!check) return fail(setup_failure(check.error()));
  if (*check != "ok") return fail(SetupFailure{"setup db", *check, SQLITE_CORRUPT, true});
  return std::move(*db);
}

// The folder whose disk holds the store.
fs::path store_folder(const std::string& db_path) {
  const fs::path parent = fs::path(db_path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The name a damaged file (and its log, with "-wal") goes to: the first of
// "{db}.damaged-{UTC time as YYYYMMDDTHHMMSSZ}" and its "-2", "-3", ... that
// nothing holds yet.
std::string free_damaged_name(const std::string& db_path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string base = fmt::format("{}.damaged-{:%Y%m%dT%H%M%SZ}", db_path, fmt::gmtime(now));
  std::string target = base;
  std::error_code ec;
  for (int n = 2; fs::exists(target, ec) || fs::exists(target + "-wal", ec); ++n)
    target = fmt::format("{}-{}", base, n);
  return target;
}

// Removes a store's file with its log and shared-memory index; what is not
// there is fine.
void remove_store_files(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

Failure os_failure(const std::string& what, int os_error, const std::string& path) {
  return disk_failure(fmt::format("{}: {}", what, std::strerror(os_error)), os_error, path);
}

// Renames `from` to `to`, beside it; the failure names `from`.
Status move_aside(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(os_failure(fmt::format("move {} aside", from), errno, from));
}

// A write-ahead log whose header SQLite cannot read would be ignored unread
// by the first connection, and deleted when it closes: before anything
// opens the store, such a log moves aside (a free damaged name with
// "-wal"), beside the store. Answers where it went; none when there is no
// log, or a sound one.
Result<std::optional<std::string>> set_aside_unreadable_log(const std::string& db_path) {
  const std::string log = db_path + "-wal";
  std::error_code ec;
  // A log no longer than its header holds no page.
  if (!fs::is_regular_file(log, ec) || fs::file_size(log, ec) <= sqlite::kWalHeaderSize || ec) {
    return std::optional<std::string>();
  }
  std::string header(sqlite::kWalHeaderSize, '\0');
  {
    std::ifstream in(log, std::ios::binary);
    // One that cannot be read is as SQLite finds it: it says so itself.
    if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return std::optional<std::string>();
  }
  if (sqlite::wal_header_is_sound(header)) return std::optional<std::string>();
  const std::string target = free_damaged_name(db_path) + "-wal";
  if (auto moved = move_aside(log, target); !moved) return fail(std::move(moved).error());
  fs::remove(db_path + "-shm", ec);
  return std::optional<std::string>(target);
}

// Moves the damaged file and its write-ahead log aside under one free name,
// the log first, so that neither goes without the other; the shared-memory
// index is only a cache of the log and goes.
Result<std::string> move_damaged_aside(const std::string& db_path) {
  const std::string target = free_damaged_name(db_path);
  const std::string log = db_path + "-wal";
  std::error_code ec;
  const bool has_log = fs::exists(log, ec);
  if (auto moved = has_log ? move_aside(log, target + "-wal") : Status(); !moved) return fail(std::move(moved).error());
  if (auto moved = move_aside(db_path, target); !moved && moved.error().kind != FailureKind::NotFound) {
    if (has_log) (void)::rename((target + "-wal").c_str(), log.c_str());
    return fail(std::move(moved).error());
  }
  fs::remove(db_path + "-shm", ec);
  return target;
}

// Puts a damaged file moved aside back where it was.
void put_back(const std::string& moved, const std::string& db_path) {
  (void)::rename((moved + "-wal").c_str(), (db_path + "-wal").c_str());
  (void)::rename(moved.c_str(), db_path.c_str());
}

// Makes the store `building` with every row that can still be read of the
// damaged `db_path`, and closes it, its log emptied into it: it is one file.
Status build_fresh_store(const std::string& building, const std::string& db_path) {
  auto fresh = open_store(building);
  if (!fresh) return fail(fmt::format("{}: {}", fresh.error().what, fresh.error().why));
  auto salvaged = store_salvage::copy_readable_rows(db_path, *fresh);
  if (!salvaged) return fail(std::move(salvaged).error());
  if (auto checkpointed = fresh->checkpoint_truncate(); !checkpointed) return checkpointed;
  log_failure("kept from the damaged database",
              fmt::format("{} history rows, {} task rows", salvaged->history, salvaged->tasks));
  return {};
}

// Builds a fresh store beside the damaged one, holding every row that can
// still be read of it, and puts it in the damaged one's place, which moves
// aside. Nothing moves before all of that has worked: while it cannot be
// done (a full disk, a folder that takes no new file, a move that fails)
// the damaged file stays where it is. Answers where the damaged file went.
Result<std::string> make_fresh_store(const std::string& db_path, std::uint64_t reserve) {
  const std::string building = db_path + ".new";
  remove_store_files(building);
  std::error_code ec;
  const auto size_of = [&](const std::string& path) -> std::uint64_t {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
  };
  // The rows copied take at most what the damaged file and its log hold.
  const std::uint64_t needed = size_of(db_path) + size_of(db_path + "-wal") + kWriteBytes;
  if (auto room = store_room(store_folder(db_path), reserve, needed); !room) return fail(room.error());
  if (auto built = build_fresh_store(building, db_path); !built) {
    remove_store_files(building);
    return fail("make a fresh store: " + built.error());
  }
  if (size_of(building + "-wal") > 0) {
    remove_store_files(building);
    return fail(fmt::format("make a fresh store: {}-wal was left behind", building));
  }
  remove_store_files(building + "-wal");
  auto moved = move_damaged_aside(db_path);
  if (!moved) {
    remove_store_files(building);
    return fail(std::move(moved).error());
  }
  if (::rename(building.c_str(), db_path.c_str()) != 0) {
    const int error = errno;
    put_back(*moved, db_path);
    remove_store_files(building);
    return fail(os_failure(fmt::format("put the fresh store in place of {}", db_path), error, db_path));
  }
  return std::move(*moved);
}

// Waits out one retry pause, taking the messages that arrive meanwhile
// into `held` behind those already there. Ends early once the queue is
// closed: nothing more will come, and nobody waits for the store.
void collect_during(DbReceiver& receiver, std::deque<DbMsg>& held, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto message = receiver.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (message) {
      held.push_back(std::move(*message));
    } else if (receiver.senders_gone()) {
      return;
    }
  }
}

void take_all_queued(DbReceiver& receiver, std::deque<DbMsg>& held) {
  while (auto message = receiver.try_receive()) held.push_back(std::move(*message));
}

// A store that refuses: the owner is told once, and once that it accepts
// again; attempts are paced, farther apart each time.
class Refusals {
 public:
  Refusals(StoreObserver observer, StoreRetry retry)
      : observer_(std::move(observer)), retry_(retry), pause_(retry.first) {}

  void refused(std::string_view what, const std::string& why) {
    why_ = why;
    if (refusing_) return;
    refusing_ = true;
    log_failure(what, why);
    notify(observer_, StoreNotice::Kind::Refusing, why);
  }

  void accepted() {
    pause_ = retry_.first;
    if (!refusing_) return;
    refusing_ = false;
    log_failure("store", "accepting writes again");
    notify(observer_, StoreNotice::Kind::Accepting, {});
  }

  // Waits out the pause before the next attempt, taking what arrives into
  // `held`. False once the queue has closed and the one attempt after that
  // has been made: a quit does not wait for a disk.
  bool wait(DbReceiver& receiver, std::deque<DbMsg>& held) {
    if (receiver.senders_gone()) {
      take_all_queued(receiver, held);
      return !std::exchange(last_attempt_made_, true);
    }
    collect_during(receiver, held, pause_);
    pause_ = std::min(pause_ * 2, retry_.longest);
    return true;
  }

  const std::string& why() const { return why_; }

 private:
  StoreObserver observer_;
  StoreRetry retry_;
  std::chrono::milliseconds pause_;
  bool refusing_ = false;
  bool last_attempt_made_ = false;
  std::string why_;
};

// The worker's life: a store to write in, the messages it could not write
// yet (in their order), and the way back from a damaged file.
class StoreLoop {
 public:
  StoreLoop(std::string db_path, DbReceiver receiver, StoreOptions options)
      : db_path_(std::move(db_path)),
        plain_file_(is_plain_file_path(db_path_)),
        receiver_(std::move(receiver)),
        options_(std::move(options)),
        refusals_(options_.observer, options_.retry),
        log_checked_(!plain_file_) {}

  void run() {
    if (plain_file_) (void)create_database_folder(db_path_);
    for (;;) {
      if (!worker_) {
        const Opening opening = open();
        if (opening == Opening::Fatal) return;
        if (opening == Opening::Refused) {
          if (!refusals_.wait(receiver_, held_)) break;
          continue;
        }
      }
      if (held_.empty()) {
        auto message = receiver_.receive();
        if (!message) break;
        held_.push_back(std::move(*message));
      }
      if (!apply_held() && !refusals_.wait(receiver_, held_)) break;
    }
    close();
  }

 private:
  enum class Opening { Open, Refused, Fatal };

  // Makes the store ready to write: a log SQLite cannot replay set aside, a
  // damaged file replaced, the file opened.
  Opening open() {
    if (!log_checked_) {
      auto kept = set_aside_unreadable_log(db_path_);
      if (!kept) {
        refusals_.refused("damaged log kept in place, retrying", kept.error().text);
        return Opening::Refused;
      }
      log_checked_ = true;
      if (*kept) {
        log_failure(fmt::format("unreadable write-ahead log moved to {}", **kept), "its header is damaged");
        notify(options_.observer, StoreNotice::Kind::LogDamaged, **kept);
      }
    }
    if (damaged_ && !replace_damaged()) return Opening::Refused;
    auto opened = open_store(db_path_);
    if (opened) {
      worker_.emplace(std::move(*opened), plain_file_ ? std::optional(store_folder(db_path_)) : std::nullopt,
                      options_.reserve);
      return Opening::Open;
    }
    SetupFailure failure = std::move(opened).error();
    if (failure.damaged && plain_file_ && !fresh_) {
      damaged_ = true;
      damage_ = failure.why;
      return open();
    }
    if (is_passing_failure(failure.code)) {
      // Messages wait meanwhile, in their order.
      refusals_.refused(fmt::format("{} refused, retrying", failure.what), failure.why);
      return Opening::Refused;
    }
    // A folder where the file should be, a name that is no file, a store
    // just made afresh and damaged at once: nothing would change by itself.
    report_unexpected_fault(fmt::format("{}: {}", failure.what, failure.why), fault_site());
    return Opening::Fatal;
  }

  // Puts a fresh store with what can still be read in the damaged one's
  // place. When the damage was found while running, the writes that went
  // into the damaged file go again: what the application holds follows the
  // messages kept so far.
  bool replace_damaged() {
    auto kept = make_fresh_store(db_path_, options_.reserve);
    if (!kept) {
      refusals_.refused("damaged database kept in place, retrying", kept.error().text);
      return false;
    }
    log_failure(fmt::format("damaged database moved to {}", *kept), damage_);
    notify(options_.observer, StoreNotice::Kind::Damaged, *kept);
    damaged_ = false;
    fresh_ = true;
    if (std::exchange(writes_lost_, false) && options_.holdings) {
      take_all_queued(receiver_, held_);
      for (DbMsg& message : options_.holdings()) held_.push_back(std::move(message));
    }
    return true;
  }

  // Applies the held messages in order; false when one was refused (it and
  // those behind it stay held for a retry).
  bool apply_held() {
    Outcome outcome = Outcome::Done;
    while (!held_.empty() && (outcome = worker_->apply(held_.front())) == Outcome::Done) {
      held_.pop_front();
      fresh_ = false;
      refusals_.accepted();
    }
    if (held_.empty()) return true;
    if (outcome == Outcome::Damaged) {
      if (!plain_file_ || fresh_) {
        // Nothing to move aside, or a fresh file at once damaged too: this
        // message cannot be stored.
        log_failure("write dropped on a damaged database", worker_->refusal());
        held_.pop_front();
        return true;
      }
      // The message that found the damage and everything behind it wait for
      // the fresh store.
      damage_ = worker_->refusal();
      worker_.reset();
      damaged_ = true;
      writes_lost_ = true;
      return true;
    }
    refusals_.refused("write refused, kept for a retry", worker_->refusal());
    return false;
  }

  // The end, once the queue has closed: the log's pages go into the
  // database file and the connection closes, so that the file alone holds
  // everything. A damaged file that could not be replaced stays where it is
  // for the next start.
  void close() {
    if (worker_) {
      if (auto checkpointed = worker_->checkpoint(); !checkpointed)
        log_failure("checkpoint at close", checkpointed.error().text);
      worker_.reset();
    }
    if (!held_.empty()) {
      log_failure(fmt::format("the store closes with {} writes not stored", held_.size()), refusals_.why());
    }
  }

  const std::string db_path_;
  const bool plain_file_;
  DbReceiver receiver_;
  StoreOptions options_;
  Refusals refusals_;
  std::deque<DbMsg> held_;
  std::optional<Worker> worker_;
  bool log_checked_;
  bool damaged_ = false;      // the file at db_path_ is damaged and waits to be replaced
  std::string damage_;        // SQLite's words on it
  bool writes_lost_ = false;  // messages went into it before the damage showed
  bool fresh_ = false;        // a fresh store that has not taken a message yet
};

}  // namespace

// ---- the queue -------------------------------------------------------------

// One link for every copy of a sender: closing it drops the one channel
// sender, which closes the queue.
struct DbSender::Link {
  std::shared_mutex mutex;
  ChannelSender<DbMsg> channel;
};

bool DbSender::send(DbMsg message) const {
  const std::string_view what = message_name(message);
  bool sent = false;
  if (link_) {
    std::shared_lock lock(link_->mutex);
    sent = link_->channel.send(std::move(message));
  }
  if (!sent) log_failure("the store takes no more messages", fmt::format("{} not stored", what));
  return sent;
}

void DbSender::close() const {
  if (!link_) return;
  ChannelSender<DbMsg> closing;  // let go of after the lock
  std::unique_lock lock(link_->mutex);
  closing = std::exchange(link_->channel, ChannelSender<DbMsg>());
}

std::pair<DbSender, DbReceiver> db_channel() {
  auto [channel, receiver] = make_channel<DbMsg>();
  DbSender sender;
  sender.link_ = std::make_shared<DbSender::Link>();
  sender.link_->channel = std::move(channel);
  return {std::move(sender), std::move(receiver)};
}

// ---- the worker ------------------------------------------------------------

Status create_database_folder(const std::string& db_path) {
  const fs::path parent = fs::path(db_path).parent_path();
  if (parent.empty() || parent == parent.root_path()) return {};
  if (auto made = create_private_folders(parent); !made) {
    return fail("create database folder: " + made.error());
  }
  return {};
}

void run_db_worker(const std::string& db_path, DbReceiver receiver, StoreOptions options) {
  StoreLoop(db_path, std::move(receiver), std::move(options)).run();
}

struct StoreWorker::Thread {
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  std::thread thread;
  // A worker that outlives its owner ends on its own.
  ~Thread() {
    if (thread.joinable()) thread.detach();
  }
};

bool StoreWorker::wait_ended(std::chrono::milliseconds wait) const {
  if (!thread_) return false;
  std::unique_lock lock(thread_->mutex);
  if (!thread_->ended_changed.wait_for(lock, wait, [&] { return thread_->ended; })) return false;
  if (thread_->thread.joinable()) thread_->thread.join();
  return true;
}

StoreWorker spawn_db_worker(std::string db_path, DbReceiver receiver, StoreOptions options) {
  StoreWorker worker;
  worker.thread_ = std::make_shared<StoreWorker::Thread>();
  const std::string where = fault_site();
  try {
    worker.thread_->thread = std::thread([where, thread = worker.thread_, path = std::move(db_path),
                                          receiver = std::move(receiver), options = std::move(options)]() mutable {
      run_guarded(where, [&] { run_db_worker(path, std::move(receiver), std::move(options)); });
      {
        std::lock_guard lock(thread->mutex);
        thread->ended = true;
      }
      thread->ended_changed.notify_all();
    });
  } catch (const std::system_error& e) {
    report_unexpected_fault(fmt::format("spawn thread: {}", e.what()), where);
  }
  return worker;
}

}  // namespace mivo
