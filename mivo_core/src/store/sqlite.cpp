/*
 * Wraps SQLite's C interface so that errors come back as Result or Status values carrying SQLite's
 * message. A Database opens the connection and prepares Statements; a Statement is bound, stepped
 * row by row, read by column, and reset before it is bound again. A Transaction borrows its
 * Database and rolls back on destruction unless its commit succeeded. Column readers check the
 * stored type first instead of letting SQLite convert silently. The last part checks a write-ahead
 * log header from its bytes alone, without a connection.
 */
#include "mivo/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace mivo::sqlite {

namespace {

// SQLite's column types by their codes, SQLITE_INTEGER (1) to SQLITE_NULL (5).
constexpr const char* kTypeNames[] = {"null", "integer", "real", "text", "blob", "null"};

// The database holds task headers and URLs: strip group and other access
// from the main file and from the WAL companions, which SQLite creates with
// the main file's mode.
void keep_owner_only(const char* main_file) {
  // SQLite gives a null or empty name for in-memory and temporary databases, which have no file to
  // protect.
  if (main_file == nullptr || *main_file == '\0') return;
  const std::string base(main_file);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = base + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Only the owner's bits survive: 0644 has 044 in the masked part, so it becomes 0600. A
    // failing chmod does not stop the opening.
    if ((st.st_mode & 077) != 0) ::chmod(file.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

// ---- Statement ---------------------------------------------------------

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// The index serves only the message; SQLite counts parameters from 1, while columns count from 0.
Status Statement::check_bind(int rc, int index) {
  if (rc == SQLITE_OK) return {};
  return fail(fmt::format("bind parameter {}: {}", index, sqlite3_errmsg(db_)));
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value), index);
}

Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value), index);
}

Status Statement::bind(int index, std::string_view value) {
  // SQLite binds NULL for a null pointer; an empty view may carry one.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may go away before
  // the step. The explicit size means it needs no terminating zero.
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index), index); }

Status Statement::bind(int index, const Value& value) {
  struct Binder {
    Statement& s;
    int index;
    Status operator()(std::monostate) const { return s.bind_null(index); }
    Status operator()(std::int64_t v) const { return s.bind(index, v); }
    Status operator()(double v) const { return s.bind(index, v); }
    // The explicit view picks the text overload, since a std::string could convert to Value as
    // well.
    Status operator()(const std::string& v) const { return s.bind(index, std::string_view(v)); }
    // An empty blob stays a blob of length 0 and does not turn into NULL, because the data pointer
    // of a std::string is not null.
    Status operator()(const Blob& v) const {
      return s.check_bind(sqlite3_bind_blob64(s.stmt_.get(), index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT),
                          index);
    }
  };
  return std::visit(Binder{*this, index}, value);
}

// True means a row is ready to be read, false that the statement has finished; a failure is
// neither, so callers test the Result before its value.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string(sqlite3_errmsg(db_)));
}

// Discards rows until the statement is done, as one that returns rows has not finished at its
// first step. It does not reset: call reset() before binding again, or SQLite refuses the bind.
Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
  }
}

// The result of sqlite3_reset only repeats the error of the last step, so it is dropped. Resetting
// alone would keep the old values; once cleared, a parameter that is not bound again reads as
// NULL.
void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

Result<int> Statement::column_type(int column) const {
  // SQLite leaves the result undefined for a column outside the row, so the range is checked
  // before asking.
  if (column < 0 || column >= sqlite3_column_count(stmt_.get())) {
    return fail(fmt::format("column {}: out of range", column));
  }
  return sqlite3_column_type(stmt_.get(), column);
}

Status Statement::check_type(int column, int wanted) const {
  auto type = column_type(column);
  if (!type) return fail(std::move(type).error());
  // An integer passes as a real, so 3 reads as 3.0, but not the other way: 3.5 asked for as an
  // integer fails instead of being cut to 3. Text in column 1 read as an integer gives "column 1:
  // text is not integer".
  if (*type == wanted || (wanted == SQLITE_FLOAT && *type == SQLITE_INTEGER)) return {};
  return fail(fmt::format("column {}: {} is not {}", column, kTypeNames[*type], kTypeNames[wanted]));
}

// A column out of range is no NULL: its reader then says what is wrong.
bool Statement::holds_null(int column) const { return column_type(column).value_or(0) == SQLITE_NULL; }

Result<std::string> Statement::text(int column) const {
  if (auto typed = check_type(column, SQLITE_TEXT); !typed) return fail(std::move(typed).error());
  // The text must be fetched before its size: fetching may convert it to UTF-8, and the byte count
  // has to be that of the converted form. Using the size also keeps zero bytes inside the text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

// NULL is a success holding an empty optional; any other type than text still fails.
Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (holds_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (auto typed = check_type(column, SQLITE_INTEGER); !typed) return fail(std::move(typed).error());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (holds_null(column)) return std::optional<std::int64_t>();
  auto value = integer(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::int64_t>(*value);
}

Result<double> Statement::real(int column) const {
  if (auto typed = check_type(column, SQLITE_FLOAT); !typed) return fail(std::move(typed).error());
  return sqlite3_column_double(stmt_.get(), column);
}

// Takes the type from the stored value rather than from the caller, so a row can be copied without
// knowing its schema; NULL ends in the default case.
Result<Value> Statement::value(int column) const {
  auto type = column_type(column);
  if (!type) return fail(std::move(type).error());
  switch (*type) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_.get(), column));
    case SQLITE_TEXT: {
      auto text = this->text(column);
      if (!text) return fail(std::move(text).error());
      return Value(std::move(*text));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column));
      // SQLite returns a null pointer for a blob of length 0, from which a std::string must not be
      // built.
      return Value(Blob{data != nullptr ? std::string(data, size) : std::string()});
    }
    default:
      return Value();
  }
}

// ---- Database ----------------------------------------------------------

void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// Creates a missing file, and takes a path starting with "file:" as a URI. Without SQLite's own
// mutex, one connection must not be used by two threads at once.
Result<Database> Database::open(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Database> Database::open_read_only(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Result<Database> Database::open_with(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // A failed open usually still yields a handle, which holds the message and must be closed;
  // closing a null one does nothing.
  if (rc != SQLITE_OK) {
    std::string why = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return fail(std::move(why));
  }
  Database db(handle);
  sqlite3_extended_result_codes(handle, 1);
  // Wait up to 5000 ms for another connection's lock before a call fails as busy.
  sqlite3_busy_timeout(handle, 5000);
  if ((flags & SQLITE_OPEN_READONLY) == 0) keep_owner_only(sqlite3_db_filename(handle, "main"));
  return db;
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view does not promise. It may run several
  // statements; those before a failing one keep their effect unless a transaction encloses them.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string why = message != nullptr ? message : sqlite3_errmsg(db_.get());
  sqlite3_free(message);
  return fail(std::move(why));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_.get())));
  // Owned from here on, so the failures below also finalize it. Text of only blanks or comments
  // prepares without error but yields a null statement.
  Statement statement(stmt, db_.get());
  if (stmt == nullptr) return fail("empty statement");
  // What follows the first statement may only be blanks and semicolons: "SELECT 1; " passes, while
  // "SELECT 1; SELECT 2" and even a trailing comment are refused.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return fail("more than one statement");
  }
  return statement;
}

// Users of the same SQL text share one statement: asking for it again resets it, ending any
// reading still under way and clearing its bindings.
Result<Statement*> Database::cached(std::string_view sql) {
  if (auto found = cache_.find(sql); found != cache_.end()) {
    found->second.reset();
    return &found->second;
  }
  auto prepared = prepare(sql);
  if (!prepared) return fail(std::move(prepared).error());
  auto slot = cache_.emplace(std::string(sql), std::move(*prepared)).first;
  return &slot->second;
}

// The Transaction keeps this object's address, so the Database must neither move nor go away
// before it ends. SQLite does not nest BEGIN; a second one fails.
Result<Transaction> Database::transaction() {
  if (auto begun = exec("BEGIN"); !begun) return fail(std::move(begun).error());
  return Transaction(this);
}

// Success leaves the log file cut to zero bytes. A database not in WAL mode answers 0, -1, -1 and
// so succeeds too.
Status Database::checkpoint_truncate() {
  auto statement = prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement) return fail(std::move(statement).error());
  auto row = statement->step();
  if (!row) return fail(std::move(row).error());
  // The answer is (busy, log pages, pages checkpointed); busy 1 means another
  // connection kept the checkpoint from finishing.
  if (*row && statement->integer(0).value_or(0) != 0)
    return fail("a reader or writer kept the checkpoint from finishing");
  return {};
}

// An INSERT OR IGNORE that skips its row counts 0, which lets copied rows be summed from this.
std::int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

int Database::last_error_code() const { return db_ ? sqlite3_extended_errcode(db_.get()) : SQLITE_MISUSE; }

// ---- Transaction -------------------------------------------------------

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself after a severe error; this ROLLBACK then fails,
  // and that is ignored.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  if (db_ == nullptr) return fail("transaction already finished");
  auto done = db_->exec("COMMIT");
  // Cleared only on success: after a failed COMMIT, such as a busy one, the caller may try again
  // or leave the rollback to the destructor.
  if (done) db_ = nullptr;
  return done;
}

// ---- write-ahead log ---------------------------------------------------

namespace {

constexpr std::uint32_t kWalMagicLittleEndian = 0x377f0682;  // checksums over little-endian words
constexpr std::uint32_t kWalMagicBigEndian = 0x377f0683;
constexpr std::uint32_t kWalFormatVersion = 3007000;

// The 32-bit word at `at`, its bytes in big- or little-endian order.
std::uint32_t word_at(std::string_view bytes, std::size_t at, bool big_endian = true) {
  std::uint32_t word = 0;
  // The bytes 01 02 03 04 give 0x01020304 in big-endian order and 0x04030201 in little-endian. The
  // caller makes sure that four bytes exist at `at`; the unsigned cast keeps bytes from 0x80 up
  // from extending their sign.
  for (std::size_t i = 0; i < 4; ++i)
    word = (word << 8) | static_cast<unsigned char>(bytes[at + (big_endian ? i : 3 - i)]);
  return word;
}

}  // namespace

bool wal_header_is_sound(std::string_view header) {
  if (header.size() < kWalHeaderSize) return false;
  const std::uint32_t magic = word_at(header, 0);
  if (magic != kWalMagicLittleEndian && magic != kWalMagicBigEndian) return false;
  if (word_at(header, 4) != kWalFormatVersion) return false;
  const std::uint32_t page_size = word_at(header, 8);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 1536 & 1535 is
  // 1024.
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return false;
  // SQLite's checksum over the first 24 bytes, in the word order the magic names.
  const bool big_endian = magic == kWalMagicBigEndian;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
  // Each sum feeds the other, so the order counts, and overflow wraps at 32 bits as the format
  // expects. The word pairs (1, 2) and (3, 4) give s0 = 1, s1 = 3, then s0 = 7, s1 = 14.
  for (std::size_t at = 0; at < 24; at += 8) {
    s0 += word_at(header, at, big_endian) + s1;
    s1 += word_at(header, at + 4, big_endian) + s0;
  }
  // The stored sums are big-endian whatever the magic says; only the summed words follow its
  // order.
  return s0 == word_at(header, 24) && s1 == word_at(header, 28);
}

}  // namespace mivo::sqlite
