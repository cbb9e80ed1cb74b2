// What a task is made of: its states and kinds, what it downloads
// (TaskSpec) and the stored form of that, its advertisement state and its
// registry entry with the shared pause and cancel flags.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mivo/credential_headers.hpp"  // which header values are sealed
#include "mivo/error.hpp"
#include "mivo/secret_store.hpp"

namespace mivo {

// The five task states, stored and sent exactly as written.
namespace task_status {
inline constexpr std::string_view kPending = "Pending";
inline constexpr std::string_view kRunning = "Running";
inline constexpr std::string_view kStopped = "Stopped";
inline constexpr std::string_view kCompleted = "Completed";
inline constexpr std::string_view kFailed = "Failed";
}  // namespace task_status

// Task kinds, chosen when a task is created.
namespace task_kind {
inline constexpr std::string_view kM3u8 = "m3u8";
inline constexpr std::string_view kYtdlp = "ytdlp";
inline constexpr std::string_view kUrl = "Url";
inline constexpr std::string_view kCustom = "Custom";
}  // namespace task_kind

// What a task downloads: a URL with optional header and meta JSON texts,
// or a job manifest.
struct TaskSpec {
  struct Url {
    std::string url;
    std::optional<std::string> headers_json;
    std::optional<std::string> meta_json;
    bool operator==(const Url&) const = default;
  };
  struct Custom {
    std::string json;
    bool operator==(const Custom&) const = default;
  };

  TaskSpec() = default;
  TaskSpec(Url url) : value(std::move(url)) {}           // NOLINT(google-explicit-constructor)
  TaskSpec(Custom custom) : value(std::move(custom)) {}  // NOLINT(google-explicit-constructor)

  // The URL variant, or null for a job manifest.
  const Url* as_url() const { return std::get_if<Url>(&value); }
  // The job-manifest variant, or null for a URL.
  const Custom* as_custom() const { return std::get_if<Custom>(&value); }

  bool operator==(const TaskSpec&) const = default;

  std::variant<Url, Custom> value;
};

// The stored form of a spec: compact JSON with keys in byte order
// ({"headers_json","kind":"Url","meta_json","url"} or {"json","kind":"Custom"}).
// Values of credential headers in `headers_json` are sealed under `key`;
// with no key they are left out, never stored in clear. A header text
// without credential headers is stored unchanged.
std::string stored_spec_json(const TaskSpec& spec, const SecretKey* key);

// As above with the user's key (secret_key()), fetched only when the spec
// carries a credential header.
std::string stored_spec_json(const TaskSpec& spec);

// The spec of a stored form; none when the text is not JSON or its "kind"
// is neither "Url" nor "Custom". Sealed header values are opened with
// `key`; a header whose value cannot be opened is left out. Plain values
// from older stored forms read as they are.
std::optional<TaskSpec> spec_from_stored_json(std::string_view text, const SecretKey* key);

// As above with the user's key, fetched only when a sealed value is found.
std::optional<TaskSpec> spec_from_stored_json(std::string_view text);

// A shared atomic flag (cancel_flag, user_paused): every holder sees the
// same value, and it outlives the record it came from.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// A new flag holding `value`.
SharedFlag make_shared_flag(bool value = false);

// One advertisement range: first and last segment index.
using AdRange = std::pair<std::size_t, std::size_t>;

// The advertisement state of one task, shared with the HLS hooks.
struct AdState {
  explicit AdState(bool initial_cut) : cut(initial_cut) {}

  // A copy of the ranges last reported.
  std::vector<AdRange> ranges_copy() const {
    std::lock_guard<std::mutex> lock(ranges_mutex);
    return ranges;
  }

  mutable std::mutex ranges_mutex;  // guards `ranges`
  std::vector<AdRange> ranges;      // last reported by the HLS engine
  std::atomic<std::uint64_t> groups_detected{0};
  std::atomic<bool> cut;            // cut the ranges out when merging
  std::atomic<bool> locked{false};  // the cut decision has been taken
};

using SharedAdState = std::shared_ptr<AdState>;

// A fresh advertisement state: no ranges, count 0, not locked.
SharedAdState make_ad_state(bool initial_cut);

// One entry of the task registry. Copies share the flags and the
// advertisement state.
struct TaskRecord {
  std::string id;
  std::string status;
  double progress = 0.0;
  std::uint64_t speed = 0;
  std::optional<std::string> file_path;
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> page_url;
  std::string kind;
  std::optional<std::string> thumbnail;
  std::uint64_t size = 0;
  // The bytes a card shows: of the size when it is known, else as the last
  // Progress counted them (for a stream, the fetched bytes).
  std::uint64_t downloaded = 0;
  std::optional<std::string> warning;
  // Why the task failed, while it stands "Failed" (stored with its row).
  std::optional<ErrorReport> error = std::nullopt;
  std::optional<std::int64_t> completed_at;
  // A single file the task downloads in place and owns (its partial file
  // until it completes): removed with the task's files.
  std::optional<std::string> partial_file;
  TaskSpec spec;
  SharedFlag cancel_flag = make_shared_flag();
  SharedFlag user_paused = make_shared_flag();
  SharedAdState ad = make_ad_state(false);
};

}  // namespace mivo
