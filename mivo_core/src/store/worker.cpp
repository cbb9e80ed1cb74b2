#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "mivo/debug_log.hpp"
#include "mivo/fault.hpp"
#include "mivo/sqlite.hpp"
#include "mivo/task_store.hpp"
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

class Worker {
 public:
  explicit Worker(sqlite::Database& db) : db_(db) {}

  void operator()(const DbMsg::InsertHistory& m) {
    write("InsertHistory", store_sql::kInsertHistory, m.task_id, m.url, m.page_url, m.path, m.size,
          m.finished_at, m.error);
  }
  void operator()(const DbMsg::UpsertTask& m) {
    write("UpsertTask", store_sql::kUpsertTask, m.id, m.spec_json, m.status, m.progress, m.file_path,
          m.created_at, m.updated_at);
  }
  void operator()(const DbMsg::UpdateTaskStatus& m) {
    write("UpdateTaskStatus", store_sql::kUpdateTaskStatus, m.status, m.progress, m.file_path, m.updated_at,
          m.id);
  }
  void operator()(const DbMsg::DeleteTask& m) { write("DeleteTask", store_sql::kDeleteTask, m.id); }
  void operator()(const DbMsg::DeleteHistory& m) { write("DeleteHistory", store_sql::kDeleteHistory, m.task_id); }
  void operator()(const DbMsg::DeleteHistoryBefore& m) {
    write("DeleteHistoryBefore", store_sql::kDeleteHistoryBefore, m.cutoff);
  }
  void operator()(DbMsg::LoadTasks& m) { m.reply.send(load_tasks(m.since)); }
  void operator()(const DbMsg::InsertDiagnosticPack& m) {
    write("InsertDiagnosticPack", store_sql::kInsertDiagnosticPack, m.id, m.created_at, m.platform, m.url,
          m.error_domain, m.error_kind, m.error_code, m.error_message, m.http_status, m.engine, m.os_type,
          m.headers_json);
    // Whether or not the insert went in, at most five packs remain.
    write("InsertDiagnosticPack", store_sql::kKeepNewestPacks);
  }
  void operator()(const DbMsg::DeleteDiagnosticPack& m) {
    write("DeleteDiagnosticPack", store_sql::kDeleteDiagnosticPack, m.id);
  }
  void operator()(const DbMsg::DeleteDiagnosticPacksBefore& m) {
    write("DeleteDiagnosticPacksBefore", store_sql::kDeleteDiagnosticPacksBefore, m.cutoff);
  }

 private:
  template <class... Args>
  void write(std::string_view what, const char* sql, const Args&... values) {
    auto statement = db_.cached(sql);
    if (!statement) return report_write_failure(what, statement.error());
    ResetAfterUse s(**statement);
    if (auto bound = s->bind_all(values...); !bound) return report_write_failure(what, bound.error());
    if (auto done = s->run(); !done) report_write_failure(what, done.error());
  }

  // Unreadable rows are skipped, a stepping failure ends the list early, and
  // a statement that cannot be prepared gives an empty list: the core always
  // gets an answer.
  std::vector<PersistedTask> load_tasks(std::int64_t since) {
    std::vector<PersistedTask> tasks;
    auto statement = db_.cached(store_sql::kLoadTasks);
    if (!statement) {
      report_write_failure("LoadTasks", statement.error());
      return tasks;
    }
    ResetAfterUse s(**statement);
    if (auto bound = s->bind(1, since); !bound) {
      report_write_failure("LoadTasks", bound.error());
      return tasks;
    }
    for (;;) {
      auto row = s->step();
      if (!row) {
        report_write_failure("LoadTasks", row.error());
        break;
      }
      if (!*row) break;
      auto task = read_task(*s);
      if (task) {
        tasks.push_back(std::move(*task));
      } else {
        log_failure("LoadTasks skipped a row", task.error());
      }
    }
    return tasks;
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
    return PersistedTask{std::move(*id),        std::move(*spec), std::move(*status), *progress,
                         std::move(*file_path), *created,         *updated};
  }

  sqlite::Database& db_;
};

bool is_plain_file_path(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

}  // namespace

Status create_database_folder(const std::string& db_path) {
  const fs::path parent = fs::path(db_path).parent_path();
  if (parent.empty() || parent == parent.root_path()) return {};
  if (auto made = create_private_folders(parent); !made) {
    return fail(fmt::format("create database folder: {}", made.error()));
  }
  return {};
}

void run_db_worker(const std::string& db_path, DbReceiver receiver) {
  if (is_plain_file_path(db_path)) (void)create_database_folder(db_path);
  auto db = sqlite::Database::open(db_path);
  if (!db) {
    report_unexpected_fault(fmt::format("open sqlite: {}", db.error()), fault_site());
    return;
  }
  if (auto schema = db->exec(store_sql::kSchema); !schema) {
    report_unexpected_fault(fmt::format("setup db: {}", schema.error()), fault_site());
    return;
  }
  if (auto added = db->exec(store_sql::kAddPageUrl); !added && !added.error().starts_with("duplicate column name")) {
    report_write_failure("add history.page_url", added.error());
  }

  Worker worker(*db);
  while (auto message = receiver.receive()) std::visit(worker, message->value);
}

void spawn_db_worker(std::string db_path, DbReceiver receiver) {
  // std::function needs a copyable callable: park the receiver in a shared slot.
  auto slot = std::make_shared<DbReceiver>(std::move(receiver));
  spawn_detached([path = std::move(db_path), slot] { run_db_worker(path, std::move(*slot)); });
}

}  // namespace mivo
