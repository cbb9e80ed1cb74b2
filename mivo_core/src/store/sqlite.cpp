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

Status Statement::bind(int index, const Value& value) {
  struct Binder {
    Statement& s;
    int index;
    Status operator()(std::monostate) const { return s.bind_null(index); }
    Status operator()(std::int64_t v) const { return s.bind(index, v); }
    Status operator()(double v) const { return s.bind(index, v); }
    Status operator()(const std::string& v) const { return s.bind(index, std::string_view(v)); }
    Status operator()(const Blob& v) const {
      const char* data = v.bytes.data() != nullptr ? v.bytes.data() : "";
      return s.check_bind(sqlite3_bind_blob64(s.stmt_, index, data, v.bytes.size(), SQLITE_TRANSIENT), index);
    }
  };
  return std::visit(Binder{*this, index}, value);
}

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

Result<Value> Statement::value(int column) const {
  auto type = column_type(column);
  if (!type) return fail(std::move(type).error());
  switch (*type) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, column));
    case SQLITE_TEXT: {
      auto text = this->text(column);
      if (!text) return fail(std::move(text).error());
      return Value(std::move(*text));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
      return Value(Blob{data != nullptr ? std::string(data, size) : std::string()});
    }
    default:
      return Value();
  }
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
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Database> Database::open_read_only(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Result<Database> Database::open_with(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return fail(std::move(why));
  }
  Database db(handle);
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, 5000);
  if ((flags & SQLITE_OPEN_READONLY) == 0) keep_owner_only(sqlite3_db_filename(handle, "main"));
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

// ---- write-ahead log ---------------------------------------------------

namespace {

constexpr std::uint32_t kWalMagicLittleEndian = 0x377f0682;  // checksums over little-endian words
constexpr std::uint32_t kWalMagicBigEndian = 0x377f0683;
constexpr std::uint32_t kWalFormatVersion = 3007000;

std::uint32_t big_endian_word(std::string_view bytes, std::size_t at) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word = (word << 8) | static_cast<unsigned char>(bytes[at + i]);
  return word;
}

std::uint32_t little_endian_word(std::string_view bytes, std::size_t at) {
  std::uint32_t word = 0;
  for (std::size_t i = 4; i-- > 0;) word = (word << 8) | static_cast<unsigned char>(bytes[at + i]);
  return word;
}

}  // namespace

bool wal_header_is_sound(std::string_view header) {
  if (header.size() < kWalHeaderSize) return false;
  const std::uint32_t magic = big_endian_word(header, 0);
  if (magic != kWalMagicLittleEndian && magic != kWalMagicBigEndian) return false;
  if (big_endian_word(header, 4) != kWalFormatVersion) return false;
  const std::uint32_t page_size = big_endian_word(header, 8);
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return false;
  // SQLite's checksum over the first 24 bytes, in the word order the magic names.
  const bool big_endian = magic == kWalMagicBigEndian;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
  for (std::size_t at = 0; at < 24; at += 8) {
    const std::uint32_t x0 = big_endian ? big_endian_word(header, at) : little_endian_word(header, at);
    const std::uint32_t x1 = big_endian ? big_endian_word(header, at + 4) : little_endian_word(header, at + 4);
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  return s0 == big_endian_word(header, 24) && s1 == big_endian_word(header, 28);
}

}  // namespace mivo::sqlite
