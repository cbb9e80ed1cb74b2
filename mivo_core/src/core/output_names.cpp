// Output names: one per task, never shared, never one that is on disk.
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "mivo/file_tags.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/text.hpp"
#include "state.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultName = "download";

// Whether a download named `name` already left something in `folder`.
bool on_disk(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (const char* suffix : {".mp4", ".ts", ".mp4.mvd"}) {
    if (fs::exists(folder / (name + suffix), ec)) return true;
  }
  return false;
}

}  // namespace

std::string sanitize_filename(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return std::string(trim_unicode(out));
}

void release_output_name(Core::State& state, std::string_view id) {
  std::lock_guard lock(state.names_mutex);
  if (auto it = state.output_names.find(id); it != state.output_names.end()) state.output_names.erase(it);
}

std::string Core::reserve_output_name(std::string_view id, std::string_view folder, std::string_view wanted) {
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
      if (auto name = spec_meta_str(entry.record.spec, "name")) taken.insert(*name);
    }
  }

  std::lock_guard lock(s.names_mutex);
  if (auto held = s.output_names.find(id); held != s.output_names.end()) return held->second;
  for (const auto& [task_id, name] : s.output_names) taken.insert(name);
  const fs::path dir(folder);
  std::string name = base;
  for (unsigned n = 2; taken.contains(name) || on_disk(dir, name); ++n) name = fmt::format("{} ({})", base, n);
  s.output_names.emplace(std::string(id), name);
  return name;
}

}  // namespace mivo
