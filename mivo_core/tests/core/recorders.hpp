// Stand-ins for the parts that run downloads: a download runner and task
// bodies that record how the core called them, and a gate that holds a
// body until the test lets it end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mivo/core.hpp"

namespace core_test {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct RunnerCall {
  std::string id;
  std::string url;
  std::optional<std::string> headers_json;
  std::optional<std::string> meta_json;
  mivo::SharedFlag cancel;
  std::string status_at_call;  // the task's status when the runner ran
};

// Records every call and returns at once, as the URL-task runner does.
class RecordingRunner {
 public:
  mivo::DownloadRunner runner() {
    return [this](mivo::Core core, std::string id, mivo::TaskSpec::Url spec, mivo::SharedFlag cancel) {
      auto view = core.get_task(id);
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(id), std::move(spec.url), std::move(spec.headers_json), std::move(spec.meta_json),
                        std::move(cancel), view ? view->status : std::string("(gone)")});
    };
  }
  std::vector<RunnerCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RunnerCall> calls_;
};

struct BodyCall {
  bool direct = false;
  mivo::TaskBodyInput input;
  std::string status_at_start;
  std::size_t permits_left = 0;  // of the semaphore current when the body ran
};

// Built-in bodies that record their input; each waits on `gate` when one
// is set, so a test can hold permits.
class RecordingBodies {
 public:
  mivo::TaskBodies bodies() {
    auto record = [this](bool direct) {
      return [this, direct](mivo::Core core, const mivo::TaskBodyInput& input) {
        auto view = core.get_task(input.task_id);
        {
          std::lock_guard lock(mutex_);
          calls_.push_back(
              {direct, input, view ? view->status : std::string("(gone)"), core.download_sema()->available()});
        }
        cv_.notify_all();
        if (gate) gate->wait();
      };
    };
    return {record(true), record(false)};
  }
  std::vector<BodyCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `n` bodies have run (or two seconds passed).
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] { return calls_.size() >= n; });
  }

  Gate* gate = nullptr;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<BodyCall> calls_;
};

}  // namespace core_test
