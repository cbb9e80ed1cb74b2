// A thin RAII layer over the SQLite C API: one Database per connection, a
// Statement per prepared query, values only ever travel as bound
// parameters. Every failure comes back as a Result with SQLite's own message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "mivo/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace mivo::sqlite {

// A stored value of any type, for copying rows whose columns are not known
// in advance: NULL, integer, real, text, or a blob's bytes.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  // Binds one value to parameter `index`; an empty optional binds NULL.
  Status bind(int index, std::int64_t value);
  Status bind(int index, std::int32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind_null(int index);
  Status bind(int index, const Value& value);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Binds `values` to parameters 1..N in order; stops at the first failure.
  template <class... Args>
  Status bind_all(const Args&... values) {
    Status status;
    int index = 0;
    ((status ? (status = bind(++index, values), 0) : 0), ...);
    return status;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until the statement is done, discarding any rows.
  Status run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  // Column readers. Each fails when the stored value has another type,
  // so a caller can skip a row it cannot read; `real` also takes integers.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  Result<double> real(int column) const;
  // The value as stored, whatever its type.
  Result<Value> value(int column) const;

  // Reads columns 0..N-1 into `out`, each with the reader of its type
  // (std::string, std::int64_t, double, or an optional of the first two);
  // stops at the first failure.
  template <class... T>
  Status read_all(T&... out) const {
    Status status;
    int column = 0;
    ((status ? (status = read_into(column++, out), 0) : 0), ...);
    return status;
  }

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status check_bind(int rc, int index);
  Result<int> column_type(int column) const;
  Status check_type(int column, int wanted) const;
  bool holds_null(int column) const;

  template <class T>
  Status read_into(int column, T& out) const {
    auto read = [&] {
      if constexpr (std::is_same_v<T, std::string>)
        return text(column);
      else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return optional_text(column);
      else if constexpr (std::is_same_v<T, std::int64_t>)
        return integer(column);
      else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
        return optional_integer(column);
      else if constexpr (std::is_same_v<T, double>)
        return real(column);
    }();
    if (!read) return fail(std::move(read).error());
    out = std::move(*read);
    return {};
  }

  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  sqlite3* db_ = nullptr;
};

class Transaction;

// One connection. Opened read-write, creating a missing file, URI names
// allowed, without SQLite's own connection mutex (a connection belongs to
// one thread at a time), extended result codes on and a 5000 ms busy timeout.
// The database file and its -wal/-shm companions are kept owner-only.
class Database {
 public:
  // Opens `path`; the error is SQLite's message.
  static Result<Database> open(const std::string& path);
  // Opens an existing file for reading only: nothing on the connection
  // writes to it, nor checkpoints its write-ahead log.
  static Result<Database> open_read_only(const std::string& path);

  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  // Prepares one statement owned by the caller.
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection and kept for reuse: it comes
  // back reset, with no bindings. Valid until the Database is destroyed.
  Result<Statement*> cached(std::string_view sql);
  // Number of statements held by the cache.
  std::size_t cached_count() const { return cache_.size(); }

  // Starts a transaction that rolls back unless committed.
  Result<Transaction> transaction();

  // Copies every page of the write-ahead log into the database file and
  // empties the log, waiting (busy timeout) for readers of older pages.
  // Fails when a reader or writer kept it from finishing.
  Status checkpoint_truncate();

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // SQLite's extended result code for the most recent failure.
  int last_error_code() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  static Result<Database> open_with(const std::string& path, int flags);

  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
  };

  std::unique_ptr<sqlite3, Close> db_;
  // Destroyed before the connection: one with live statements stays open.
  std::unordered_map<std::string, Statement, SqlHash, std::equal_to<>> cache_;
};

// RAII transaction: BEGIN on creation, ROLLBACK at destruction unless
// `commit` succeeded.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// Whether the 32-byte header of a write-ahead log is one SQLite replays:
// its magic number, format version, a page size it can have, and the
// header's checksum. A log whose header fails is ignored whole by the next
// connection, and deleted when that connection closes.
bool wal_header_is_sound(std::string_view header);

// Bytes of a write-ahead log's header.
inline constexpr std::size_t kWalHeaderSize = 32;

}  // namespace mivo::sqlite
