// The engine's durable state in one SQLite file: the task list, the
// download history and the diagnostic packs. All writes go through one
// plain thread, the database worker, which owns the only write connection
// and applies DbMsg messages strictly in queue order; senders never wait.
// Reads run on the caller's thread with a connection of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mivo/disk_room.hpp"
#include "mivo/json_record.hpp"
#include "mivo/result.hpp"
#include "mivo/sync.hpp"

namespace mivo {

// One row of `tasks`: what an upsert writes and what the reload hands to
// the task core.
struct PersistedTask {
  std::string id;
  std::string spec_json;
  std::string status;
  double progress = 0.0;
  std::optional<std::string> file_path;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool paused = false;           // the user paused the task and has not resumed it
  std::uint64_t size = 0;        // the download's size in bytes; 0 while not known
  std::uint64_t downloaded = 0;  // the bytes its card showed
  // Why a "Failed" task failed: its error report as JSON text.
  std::optional<std::string> error = std::nullopt;

  bool operator==(const PersistedTask&) const = default;
};

// One diagnostic pack, one row of `diagnostic_packs` (the columns carry
// the field names).
struct DiagnosticPack {
  std::string id;
  std::int64_t created_at = 0;
  std::string platform;
  std::string url;
  std::string error_domain;
  std::string error_kind;
  std::int32_t error_code = 0;
  std::string error_message;
  std::optional<std::int32_t> http_status;
  std::string engine;
  std::string os_type;
  std::optional<std::string> headers_json;

  bool operator==(const DiagnosticPack&) const = default;
};

// A message for the database worker. Fields are listed in the order they
// are bound to the statement's parameters.
struct DbMsg {
  struct InsertHistory {
    std::string task_id;
    std::string url;
    std::optional<std::string> page_url;
    std::string path;
    std::int64_t size = 0;
    std::int64_t finished_at = 0;
    std::optional<std::string> error;
  };
  // Inserts a task row, or updates every column but created_at of an existing one.
  using UpsertTask = PersistedTask;
  // A new status; a failure's report as JSON text comes with "Failed",
  // and any other status clears the one stored.
  struct UpdateTaskStatus {
    std::string status;
    double progress = 0.0;
    std::optional<std::string> file_path;
    std::int64_t updated_at = 0;
    std::string id;
    std::optional<std::string> error = std::nullopt;
  };
  // Stores or clears the user's pause of a task.
  struct SetTaskPaused {
    bool paused = false;
    std::string id;
  };
  // How far an unfinished task got: its progress, the bytes its card
  // showed and, when known (not 0), its size. A completed row keeps its own.
  struct SetTaskBytes {
    double progress = 0.0;
    std::uint64_t size = 0;
    std::uint64_t downloaded = 0;
    std::string id;
  };
  // A finished download in one transaction: the task row becomes
  // "Completed" with the final path, and the history row is inserted;
  // neither is written without the other.
  struct CompleteTask {
    std::optional<std::string> file_path;
    std::int64_t updated_at = 0;
    std::string id;
    InsertHistory history;
  };
  // The final file of a download that has finished but whose completion
  // is not stored yet; a start-up that finds it in place records it.
  struct RecordOutput {
    std::string file_path;
    std::string id;
  };
  struct DeleteTask {
    std::string id;
  };
  // A history row written back after the store was made afresh: inserted
  // unless the task already has a row for that path.
  struct RestoreHistory {
    InsertHistory row;
  };
  // Removes every history row of the task.
  struct DeleteHistory {
    std::string task_id;
  };
  // Removes history rows with finished_at <= cutoff.
  struct DeleteHistoryBefore {
    std::int64_t cutoff = 0;
  };
  // Answers, exactly once, every unfinished task and every "Completed" one
  // updated at or after `since`.
  struct LoadTasks {
    std::int64_t since = 0;
    OneShotSender<std::vector<PersistedTask>> reply;
  };
  // Inserts a pack unless its id exists, then keeps only the five newest.
  using InsertDiagnosticPack = DiagnosticPack;
  struct DeleteDiagnosticPack {
    std::string id;
  };
  // Removes packs with created_at <= cutoff.
  struct DeleteDiagnosticPacksBefore {
    std::int64_t cutoff = 0;
  };

  using Variant = std::variant<InsertHistory, UpsertTask, UpdateTaskStatus, SetTaskPaused, SetTaskBytes, CompleteTask,
                               RecordOutput, DeleteTask, RestoreHistory, DeleteHistory, DeleteHistoryBefore, LoadTasks,
                               InsertDiagnosticPack, DeleteDiagnosticPack, DeleteDiagnosticPacksBefore>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  DbMsg(T&& message) : value(std::forward<T>(message)) {}  // NOLINT: implicit on purpose

  Variant value;
};

// The worker's queue: many senders, one receiver (the worker). Copies of a
// sender share one link; when the last copy is gone, or close() is called
// on any of them, the queue closes and the worker ends after draining it.
// A send after that, or after the worker is gone, fails: the message is
// dropped, with a line on standard error and in the debug log, so that it
// is never lost in silence (a pending reload reply is released at once).
using DbReceiver = ChannelReceiver<DbMsg>;

class DbSender {
 public:
  // Queues `message` without waiting; false when the store takes no more.
  bool send(DbMsg message) const;

  // Closes the queue for every copy: later sends fail.
  void close() const;

 private:
  friend std::pair<DbSender, DbReceiver> db_channel();
  struct Link;
  std::shared_ptr<Link> link_;
};

std::pair<DbSender, DbReceiver> db_channel();

// Creates the database's parent folder with all missing parents, owner-only
// (0700). Folders that already exist keep their mode.
Status create_database_folder(const std::string& db_path);

// What the worker tells its owner about the store, each once when it happens.
struct StoreNotice {
  enum class Kind {
    Damaged,     // the file was no database, or a damaged one: moved aside, a fresh one made
    Refusing,    // writes fail (disk full, locked by another process, a damaged file that
                 // cannot be replaced yet): they are kept and retried
    Accepting,   // after Refusing: the kept writes went in
    LogDamaged,  // the write-ahead log had a header SQLite cannot read: moved aside unread
  };
  Kind kind = Kind::Refusing;
  std::string detail;  // Damaged, LogDamaged: where the old file now is; Refusing: the reason
};
using StoreObserver = std::function<void(const StoreNotice&)>;

// What the application still holds of the store, as writes: called when a
// database found damaged while running has been replaced by a fresh one,
// whose content it then becomes.
using StoreHoldings = std::function<std::vector<DbMsg>()>;

// How long the worker waits before it tries a refused write again: `first`,
// doubled after each refusal up to `longest`.
struct StoreRetry {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds longest{8000};
};

struct StoreOptions {
  StoreObserver observer;
  StoreHoldings holdings;
  StoreRetry retry;
  // Left free on the store's disk: a write that would leave less is refused
  // like one the disk refused.
  std::uint64_t reserve = kDiskReserve;
};

// The worker body: opens `db_path`, applies the schema and the migrations,
// then applies every message until the queue closes; then checkpoints the
// write-ahead log into the database file and closes the connection, so that
// the file alone holds everything.
//
// Before the first open, a write-ahead log whose header SQLite cannot read
// moves aside unread ("{damaged name}-wal", LogDamaged). A file that is no
// database or fails its integrity check is replaced by a fresh one that
// holds every row of its `history` and `tasks` that can still be read; the
// damaged file (with its -wal file) then moves to "{db}.damaged-{UTC time}",
// the time as YYYYMMDDTHHMMSSZ (Damaged). When the damage is found while
// running, the message that found it and every later one are kept, and the
// fresh store first gets what `holdings` gives. While no fresh store can be made (a full disk, a folder
// that takes no new file, a move that fails) the damaged file stays where
// it is, every message is kept in order, and it is tried again (Refusing);
// so also a write refused for a passing cause (busy past the busy timeout,
// disk full or short of the reserve, an I/O error, read-only), so that
// nothing is lost and nothing overtakes it. Other failed statements are
// written to standard error and the debug log and dropped. Once the queue
// has closed, what still cannot be written is tried once more and then
// given up with a line on standard error. A database that cannot be opened
// ("open sqlite") or set up ("setup db") otherwise is reported as an
// unexpected fault and ends the worker.
void run_db_worker(const std::string& db_path, DbReceiver receiver, StoreOptions options = {});

// The worker's thread as its owner holds it.
class StoreWorker {
 public:
  // Waits until the worker has ended (its queue closed and drained, the
  // connection closed) and joins it; false when `wait` passed first or
  // there is no worker.
  bool wait_ended(std::chrono::milliseconds wait) const;

 private:
  friend StoreWorker spawn_db_worker(std::string db_path, DbReceiver receiver, StoreOptions options);
  struct Thread;
  std::shared_ptr<Thread> thread_;
};

// Starts run_db_worker on a thread of its own and returns at once. A
// thread left without a StoreWorker ends on its own.
StoreWorker spawn_db_worker(std::string db_path, DbReceiver receiver, StoreOptions options = {});

// One row of the history as the interface lists it: `name` is the last
// component of `path`.
struct HistoryEntry {
  std::int64_t completed_at = 0;
  std::optional<std::string> error;
  std::string id;
  std::string name;
  std::optional<std::string> page_url;
  std::string path;
  std::int64_t size = 0;
  std::string url;
};

// Keys in alphabetical order, absent texts as null.
constexpr auto json_shape(json::Type<HistoryEntry>) {
  using json::field;
  using E = HistoryEntry;
  return json::record<E>("HistoryEntry", field("completed_at", &E::completed_at), field("error", &E::error),
                         field("id", &E::id), field("name", &E::name), field("page_url", &E::page_url),
                         field("path", &E::path), field("size", &E::size), field("url", &E::url));
}

// The answer of `history`.
struct HistoryList {
  std::vector<HistoryEntry> entries;
};

constexpr auto json_shape(json::Type<HistoryList>) {
  return json::record<HistoryList>("HistoryList", json::field("entries", &HistoryList::entries));
}

// The history as the compact JSON text of a HistoryList {"entries": [...]}, newest first, at
// most 200. `filter` is the JSON text of an object whose string members
// "search" (url or path), "url_contains" or "filename_contains" (first one
// present wins) restrict the rows with LIKE "%text%"; anything else means no
// filter. Fails with "open sqlite for read: {}" or "read history: {}" when
// the database cannot be read, never with a partial list.
Result<std::string> history_json(const std::string& db_path, const std::optional<std::string>& filter);

// Number of "Completed" tasks with since < updated_at <= until; 0 when the
// database cannot be read.
std::uint32_t count_aged_completed(const std::string& db_path, std::int64_t since, std::int64_t until);

}  // namespace mivo
