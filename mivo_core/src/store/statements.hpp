// The SQL of the task store, in one place. Values are always bound as
// parameters, never written into these texts.
#pragma once

namespace mivo::store_sql {

inline constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS history("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT, url TEXT, page_url TEXT, path TEXT, "
    "size INTEGER, finished_at INTEGER, error TEXT);"
    "CREATE TABLE IF NOT EXISTS tasks("
    "id TEXT PRIMARY KEY, spec_json TEXT NOT NULL, status TEXT NOT NULL, progress REAL DEFAULT 0.0, "
    "file_path TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);"
    "CREATE TABLE IF NOT EXISTS diagnostic_packs("
    "id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, platform TEXT NOT NULL, url TEXT NOT NULL, "
    "error_domain TEXT NOT NULL, error_kind TEXT NOT NULL, error_code INTEGER NOT NULL, "
    "error_message TEXT NOT NULL, http_status INTEGER, engine TEXT NOT NULL, os_type TEXT NOT NULL, "
    "headers_json TEXT);";

// Columns that later versions added, each run only on a table that lacks
// it. Old rows read as not paused, of size and bytes 0 (not known), and
// failed without an error report.
inline constexpr const char* kAddPageUrl = "ALTER TABLE history ADD COLUMN page_url TEXT";
inline constexpr const char* kAddTaskPaused = "ALTER TABLE tasks ADD COLUMN paused INTEGER NOT NULL DEFAULT 0";
inline constexpr const char* kAddTaskSize = "ALTER TABLE tasks ADD COLUMN size INTEGER NOT NULL DEFAULT 0";
inline constexpr const char* kAddTaskDownloaded = "ALTER TABLE tasks ADD COLUMN downloaded INTEGER NOT NULL DEFAULT 0";
inline constexpr const char* kAddTaskError = "ALTER TABLE tasks ADD COLUMN error TEXT";

// Whether a table has a column: a migration adds only what is missing.
inline constexpr const char* kHasColumn = "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2";

inline constexpr const char* kInsertHistory =
    "INSERT INTO history(task_id, url, page_url, path, size, finished_at, error) VALUES(?,?,?,?,?,?,?)";

inline constexpr const char* kUpsertTask =
    "INSERT INTO tasks(id, spec_json, status, progress, file_path, created_at, updated_at, paused, size, downloaded, "
    "error) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET spec_json=excluded.spec_json, status=excluded.status, "
    "progress=excluded.progress, file_path=excluded.file_path, updated_at=excluded.updated_at, "
    "paused=excluded.paused, size=excluded.size, downloaded=excluded.downloaded, error=excluded.error";

inline constexpr const char* kUpdateTaskStatus =
    "UPDATE tasks SET status=?1, progress=?2, file_path=?3, updated_at=?4, error=?6 WHERE id=?5";

inline constexpr const char* kSetTaskPaused = "UPDATE tasks SET paused=? WHERE id=?";

// How far an unfinished download got, so a restarted card shows its bytes;
// a size of 0 (not known) keeps the stored one.
inline constexpr const char* kSetTaskBytes =
    "UPDATE tasks SET progress=?1, size=CASE WHEN ?2 > 0 THEN ?2 ELSE size END, downloaded=?3 "
    "WHERE id=?4 AND status <> 'Completed'";

// The task row of a finished download, written together with its history row.
inline constexpr const char* kCompleteTask =
    "UPDATE tasks SET status='Completed', progress=1.0, file_path=?, updated_at=?, paused=0 WHERE id=?";

// A finished download's file, while its completion is still to be stored;
// a completed row keeps its own.
inline constexpr const char* kRecordOutput = "UPDATE tasks SET file_path=? WHERE id=? AND status <> 'Completed'";

// Written back into a fresh store: the same task's row for the same path
// may already have been replayed into it.
inline constexpr const char* kRestoreHistory =
    "INSERT INTO history(task_id, url, page_url, path, size, finished_at, error) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE NOT EXISTS (SELECT 1 FROM history WHERE task_id IS ?1 AND path IS ?4)";

inline constexpr const char* kDeleteTask = "DELETE FROM tasks WHERE id=?";
inline constexpr const char* kDeleteHistory = "DELETE FROM history WHERE task_id=?";
inline constexpr const char* kDeleteHistoryBefore = "DELETE FROM history WHERE finished_at <= ?";

inline constexpr const char* kLoadTasks =
    "SELECT id, spec_json, status, progress, file_path, created_at, updated_at, paused, size, downloaded, error "
    "FROM tasks "
    "WHERE status IN ('Pending', 'Running', 'Stopped', 'Failed') "
    "OR (status = 'Completed' AND updated_at >= ?1) "
    // In the order the tasks were added (rowid: within one second).
    "ORDER BY created_at, rowid";

inline constexpr const char* kInsertDiagnosticPack =
    "INSERT OR IGNORE INTO diagnostic_packs(id, created_at, platform, url, error_domain, error_kind, "
    "error_code, error_message, http_status, engine, os_type, headers_json) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)";

inline constexpr const char* kKeepNewestPacks =
    "DELETE FROM diagnostic_packs WHERE rowid NOT IN "
    "(SELECT rowid FROM diagnostic_packs ORDER BY created_at DESC LIMIT 5)";

inline constexpr const char* kDeleteDiagnosticPack = "DELETE FROM diagnostic_packs WHERE id=?";
inline constexpr const char* kDeleteDiagnosticPacksBefore = "DELETE FROM diagnostic_packs WHERE created_at <= ?";

inline constexpr const char* kHistoryAll =
    "SELECT task_id,url,path,size,finished_at,error,page_url FROM history ORDER BY id DESC LIMIT 200";
inline constexpr const char* kHistorySearch =
    "SELECT task_id,url,path,size,finished_at,error,page_url FROM history "
    "WHERE url LIKE ?1 OR path LIKE ?1 ORDER BY id DESC LIMIT 200";
inline constexpr const char* kHistoryUrl =
    "SELECT task_id,url,path,size,finished_at,error,page_url FROM history "
    "WHERE url LIKE ? ORDER BY id DESC LIMIT 200";
inline constexpr const char* kHistoryPath =
    "SELECT task_id,url,path,size,finished_at,error,page_url FROM history "
    "WHERE path LIKE ? ORDER BY id DESC LIMIT 200";

inline constexpr const char* kCountAgedCompleted =
    "SELECT COUNT(*) FROM tasks WHERE status = 'Completed' AND updated_at > ?1 AND updated_at <= ?2";

}  // namespace mivo::store_sql
