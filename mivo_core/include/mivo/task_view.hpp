// The two read-only views of a task that the interface gets: one line of
// the task list and the full record of one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mivo/error.hpp"
#include "mivo/json_record.hpp"
#include "mivo/task_records.hpp"

namespace mivo {

// One line of list_tasks.
struct TaskSummary {
  std::string task_id;
  std::string status;
  double progress = 0.0;

  bool operator==(const TaskSummary&) const = default;
};

constexpr auto json_shape(json::Type<TaskSummary>) {
  using T = TaskSummary;
  return json::record<T>("TaskSummary", json::field("task_id", &T::task_id), json::field("status", &T::status),
                         json::field("progress", &T::progress));
}

// The answer of get_task: its keys in byte order of the key. A progress
// that is not a finite number is written as null; `error`, the report of a
// failed task's failure, is null for every other task.
struct TaskView {
  bool ad_cut = false;
  std::uint64_t ad_groups_detected = 0;
  bool ad_locked = false;
  std::optional<std::int64_t> completed_at;
  std::uint64_t downloaded = 0;
  std::optional<ErrorReport> error = std::nullopt;
  std::optional<std::string> file_path;
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> page_url;
  double progress = 0.0;
  std::uint64_t size = 0;
  std::uint64_t speed = 0;
  std::string status;
  std::string task_id;
  std::optional<std::string> thumbnail;
  std::optional<std::string> url;
  std::optional<std::string> warning;
};

constexpr auto json_shape(json::Type<TaskView>) {
  using T = TaskView;
  using json::field;
  return json::record<T>("TaskView", field("ad_cut", &T::ad_cut), field("ad_groups_detected", &T::ad_groups_detected),
                         field("ad_locked", &T::ad_locked), field("completed_at", &T::completed_at),
                         field("downloaded", &T::downloaded), field("error", &T::error),
                         field("file_path", &T::file_path), field("kind", &T::kind), field("name", &T::name),
                         field("page_url", &T::page_url), field("progress", &T::progress), field("size", &T::size),
                         field("speed", &T::speed), field("status", &T::status), field("task_id", &T::task_id),
                         field("thumbnail", &T::thumbnail), field("url", &T::url), field("warning", &T::warning));
}

// The view of a record; the advertisement atomics are read as they stand.
TaskView task_view(const TaskRecord& record);

}  // namespace mivo
