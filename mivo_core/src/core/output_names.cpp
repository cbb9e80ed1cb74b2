// Output names: one per task, never shared, never one that is on disk.
#include "mivo/core.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "mivo/file_names.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/m3u8.hpp"
#include "state.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultName = "download";

// How many names one reservation may find on disk before it gives up; the
// names held in memory are skipped without counting.
constexpr unsigned kNameTries = 10000;

// Whether a download named `name` already left something in `folder`.
bool on_disk(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (const char* suffix : {".mp4", ".ts", ".mp4.mvd"}) {
    if (fs::exists(folder / (name + suffix), ec)) return true;
  }
  return false;
}

std::string candidate(const std::string& base, unsigned n) { return n == 1 ? base : numbered_name(base, n); }

}  // namespace

void release_output_name(Core::State& state, std::string_view id) {
  std::lock_guard lock(state.names_mutex);
  if (auto it = state.output_names.find(id); it != state.output_names.end()) state.output_names.erase(it);
}

Result<std::string> Core::reserve_output_name(std::string_view id, std::string_view folder, std::string_view wanted) {
  State& s = *state_;
  std::string base = sanitize_filename(wanted);
  if (base.empty()) base = std::string(kDefaultName);

  // Names of the registered tasks whose meta names their output (stored
  // tasks of an earlier run among them), read before the names lock.
  std::set<std::string, std::less<>> taken;
  {
    std::shared_lock lock(s.tasks_mutex);
    for (const auto& [task_id, entry] : s.tasks) {
      if (task_id == id) continue;
      if (auto name = spec_url_meta(entry.record.spec).name) taken.insert(std::move(*name));
    }
  }

  // The lock only guards the names in memory: a candidate is held there
  // first, then looked for on disk without the lock, and let go again when
  // something of that name is there.
  const fs::path dir(folder);
  unsigned n = 1;
  for (unsigned tries = 0; tries < kNameTries; ++tries, ++n) {
    std::string name;
    {
      std::lock_guard lock(s.names_mutex);
      if (auto held = s.output_names.find(id); held != s.output_names.end()) return held->second;
      for (const auto& [task_id, held_name] : s.output_names) taken.insert(held_name);
      while (taken.contains(candidate(base, n))) ++n;
      name = candidate(base, n);
      s.output_names.emplace(std::string(id), name);
    }
    if (!on_disk(dir, name)) return name;
    taken.insert(name);
    std::lock_guard lock(s.names_mutex);
    if (auto held = s.output_names.find(id); held != s.output_names.end() && held->second == name) {
      s.output_names.erase(held);
    }
  }
  return fail(fmt::format("no free output name for {} after {} tries", base, kNameTries));
}

}  // namespace mivo
