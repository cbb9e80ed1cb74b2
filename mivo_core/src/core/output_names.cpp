// Output names: one per task, never shared, never one that is on disk.
#include "mivo/core.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "mivo/file_names.hpp"
#include "mivo/file_tags.hpp"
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

bool file_on_disk(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / name, ec));
}

// A file name's stem and extension (with its dot); no extension for a
// name whose only dot begins it.
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Holds the first of `candidate(1)`, `candidate(2)`, ... that no other
// task holds and `taken_on_disk` does not find, for task `id`.
Result<std::string> reserve(Core::State& s, std::string_view id, const std::string& base,
                            const std::function<std::string(unsigned)>& candidate,
                            const std::function<bool(const std::string&)>& taken_on_disk) {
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
  unsigned n = 1;
  for (unsigned tries = 0; tries < kNameTries; ++tries, ++n) {
    std::string name;
    {
      std::lock_guard lock(s.names_mutex);
      if (auto held = s.output_names.find(id); held != s.output_names.end()) return held->second;
      for (const auto& [task_id, held_name] : s.output_names) taken.insert(held_name);
      while (taken.contains(candidate(n))) ++n;
      name = candidate(n);
      s.output_names.emplace(std::string(id), name);
    }
    if (!taken_on_disk(name)) return name;
    taken.insert(name);
    std::lock_guard lock(s.names_mutex);
    if (auto held = s.output_names.find(id); held != s.output_names.end() && held->second == name) {
      s.output_names.erase(held);
    }
  }
  return fail(fmt::format("no free output name for {} after {} tries", base, kNameTries));
}

}  // namespace

void release_output_name(Core::State& state, std::string_view id) {
  std::lock_guard lock(state.names_mutex);
  if (auto it = state.output_names.find(id); it != state.output_names.end()) state.output_names.erase(it);
}

Result<std::string> Core::reserve_output_name(std::string_view id, std::string_view folder, std::string_view wanted) {
  std::string base = sanitize_filename(wanted);
  if (base.empty()) base = std::string(kDefaultName);
  const fs::path dir(folder);
  return reserve(
      *state_, id, base, [&](unsigned n) { return n == 1 ? base : numbered_name(base, n); },
      [&](const std::string& name) { return on_disk(dir, name); });
}

Result<std::string> Core::reserve_file_name(std::string_view id, std::string_view folder, std::string_view wanted) {
  std::string base = sanitize_filename(wanted);
  if (base.empty()) base = std::string(kDefaultName);
  const auto [stem, extension] = stem_and_extension(base);
  const fs::path dir(folder);
  return reserve(
      *state_, id, base, [&](unsigned n) { return n == 1 ? base : numbered_name(stem, n, extension); },
      [&](const std::string& name) { return file_on_disk(dir, name); });
}

}  // namespace mivo
