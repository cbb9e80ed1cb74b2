#include "mivo/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

namespace mivo::sqlite {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// The database holds task headers and URLs: strip group and other access
// from the main file and from the WAL companions, which SQLite creates with
// the main file's mode.
void keep_owner_only(const char* main_file) {
  if (main_file == nullptr || *main_file == '\0') return;
  const std::string base(main_file);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = base + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) ::chmod(file.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

// ---- Statement ---------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
  other.stmt_ = nullptr;
  other.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
    other.db_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::check_bind(int rc, int index) {
  if (rc == SQLITE_OK) return {};
  return fail(fmt::format("bind parameter {}: {}", index, sqlite3_errmsg(db_)));
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), index);
}

Status Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value), index); }

Status Statement::bind(int index, std::string_view value) {
  // SQLite binds NULL for a null pointer; an empty view may carry one.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index), index); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string(sqlite3_errmsg(db_)));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<int> Statement::column_type(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) {
    return fail(fmt::format("column {}: out of range", column));
  }
  return sqlite3_column_type(stmt_, column);
}

Result<std::string> Statement::text(int column) const {
  auto type = column_type(column);
  if (!type) return fail(std::move(type).error());
  if (*type != SQLITE_TEXT) return fail(fmt::format("column {}: {} is not text", column, type_name(*type)));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  auto type = column_type(column);
  if (!type) return fail(std::move(type).error());
  if (*type == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int column) const {
  auto type = column_type(column);
  if (!type) return fail(std::move(type).error());
  if (*type != SQLITE_INTEGER) {
    return fail(fmt::format("column {}: {} is not integer", column, type_name(*type)));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  auto type = column_type(column);
  if (!type) return fail(std::move(type).error());
  if (*type == SQLITE_NULL) return std::optional<std::int64_t>();
  auto value = integer(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::int64_t>(*value);
}

Result<double> Statement::real(int column) const {
  auto type = column_type(column);
  if (!type) return fail(std::move(type).error());
  if (*type != SQLITE_FLOAT && *type != SQLITE_INTEGER) {
    return fail(fmt::format("column {}: {} is not real", column, type_name(*type)));
  }
  return sqlite3_column_double(stmt_, column);
}

// ---- Database ----------------------------------------------------------

Database::Database(Database&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  cache_.clear();  // statements first: a connection with live statements stays open
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Database> Database::open(const std::string& path) {
  sqlite3* handle = nullptr;
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return fail(std::move(why));
  }
  Database db(handle);
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, 5000);
  keep_owner_only(sqlite3_db_filename(handle, "main"));
  return db;
}

Status Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return fail(std::move(why));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_)));
  Statement statement(stmt, db_);
  if (stmt == nullptr) return fail("empty statement");
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return fail("more than one statement");
  }
  return statement;
}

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

Result<Transaction> Database::transaction() {
  if (auto begun = exec("BEGIN"); !begun) return fail(std::move(begun).error());
  return Transaction(this);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::last_error_code() const { return db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }

std::string Database::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection"; }

// ---- Transaction -------------------------------------------------------

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  if (db_ == nullptr) return fail("transaction already finished");
  Database* db = db_;
  auto done = db->exec("COMMIT");
  if (done) db_ = nullptr;
  return done;
}

}  // namespace mivo::sqlite
