// A database worker on a thread the test can join, and small helpers to
// look at the file it writes.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mivo/sqlite.hpp"
#include "mivo/task_store.hpp"

namespace store_test {

class WorkerThread {
 public:
  explicit WorkerThread(std::string db_path) : path_(std::move(db_path)) {
    auto [tx, rx] = mivo::db_channel();
    tx_ = std::move(tx);
    thread_ = std::thread([path = path_, rx = std::move(rx)]() mutable { mivo::run_db_worker(path, std::move(rx)); });
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { stop(); }

  const mivo::DbSender& tx() const { return tx_; }
  bool send(mivo::DbMsg m) const { return tx_.send(std::move(m)); }

  // The reload answer; since messages run in order, every message sent
  // before it has been applied when it returns.
  std::optional<std::vector<mivo::PersistedTask>> load(std::int64_t since = 0) const {
    auto [reply, answer] = mivo::one_shot<std::vector<mivo::PersistedTask>>();
    tx_.send(mivo::DbMsg::LoadTasks{since, std::move(reply)});
    return answer.wait();
  }
  // Waits until everything sent so far is written.
  void flush() const { (void)load(); }

  // Drops this sender and waits for the worker to drain the queue and end.
  void stop() {
    tx_ = mivo::DbSender();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string path_;
  mivo::DbSender tx_;
  std::thread thread_;
};

// Notices of a worker, collected from its thread.
struct Notices {
  std::mutex mutex;
  std::vector<mivo::StoreNotice> seen;
  mivo::StoreObserver observer() {
    return [this](const mivo::StoreNotice& n) {
      std::lock_guard lock(mutex);
      seen.push_back(n);
    };
  }
  std::vector<mivo::StoreNotice::Kind> kinds() {
    std::lock_guard lock(mutex);
    std::vector<mivo::StoreNotice::Kind> out;
    for (const auto& n : seen) out.push_back(n.kind);
    return out;
  }
  // Waits until `count` notices have come, at most `wait`; the notices then.
  std::vector<mivo::StoreNotice> wait_for(std::size_t count, std::chrono::seconds wait = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= count || std::chrono::steady_clock::now() >= until) return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// A worker with an observer and short retry pauses, on a thread the test
// joins; `options` give its holdings and its reserve.
class ObservedWorker {
 public:
  ObservedWorker(const std::filesystem::path& path, Notices& notices, mivo::StoreOptions options = {}) {
    auto [tx, rx] = mivo::db_channel();
    tx_ = std::move(tx);
    options.observer = notices.observer();
    options.retry = mivo::StoreRetry{std::chrono::milliseconds(50), std::chrono::milliseconds(200)};
    thread_ = std::thread([path = path.string(), rx = std::move(rx), options = std::move(options)]() mutable {
      mivo::run_db_worker(path, std::move(rx), std::move(options));
    });
  }
  ~ObservedWorker() { stop(); }
  void send(mivo::DbMsg m) const { tx_.send(std::move(m)); }
  std::optional<std::vector<mivo::PersistedTask>> load() const {
    auto [reply, answer] = mivo::one_shot<std::vector<mivo::PersistedTask>>();
    tx_.send(mivo::DbMsg::LoadTasks{0, std::move(reply)});
    return answer.wait_for(std::chrono::seconds(60));
  }
  // Closes the queue, as a quit does, and waits for the worker to end.
  void stop() {
    tx_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  mivo::DbSender tx_;
  std::thread thread_;
};

inline mivo::sqlite::Database open_db(const std::filesystem::path& p) {
  auto db = mivo::sqlite::Database::open(p.string());
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

// Every row of a one-column query, read as text.
inline std::vector<std::string> column(mivo::sqlite::Database& db, const std::string& sql) {
  auto s = db.prepare(sql);
  if (!s) throw std::runtime_error(s.error());
  std::vector<std::string> out;
  while (s->step().value_or(false)) {
    auto text = s->optional_text(0);
    if (text && *text) {
      out.push_back(**text);
    } else if (auto n = s->integer(0)) {
      out.push_back(std::to_string(*n));
    } else {
      out.push_back("NULL");
    }
  }
  return out;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace store_test
