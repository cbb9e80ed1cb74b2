// The callbacks the HLS engine calls for one task, the user's cut switch
// and the table of preview servers kept after a download.
#include "mivo/core.hpp"

#include <cstdio>
#include <iomanip>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "mivo/app_binary.hpp"
#include "mivo/url.hpp"
#include "state.hpp"

namespace mivo {

namespace {

// Writes one line to standard error in a single call.
void error_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The path in double quotes, with quotes and backslashes escaped.
std::string quoted(const std::string& path) {
  std::ostringstream out;
  out << std::quoted(path);
  return out.str();
}

void send_ad_state(const Core& core, const std::string& id, std::uint64_t groups, bool cut, bool locked) {
  core.emit_event(event::TaskAdState{id, groups, cut, locked});
}

}  // namespace

SharedAdState Core::task_ad_state(std::string_view id) const {
  return read_entry(*state_, id, SharedAdState(), [](const TaskEntry& entry) { return entry.record.ad; });
}

std::optional<m3u8::AdHooks> Core::build_m3u8_ad_hooks(std::string_view id) const {
  std::optional<std::string_view> app_id;
  if (state_->config.bundle_id) app_id = *state_->config.bundle_id;
  std::optional<std::filesystem::path> ffprobe = find_app_binary(app_id, "ffprobe");
  if (!ffprobe) {
    error_line("[ad] ffprobe NOT found — ad detection disabled");
    return std::nullopt;
  }
  error_line(fmt::format("[ad] ffprobe found at {}", quoted(ffprobe->string())));

  m3u8::AdHooks hooks;
  hooks.ffprobe_path = ffprobe->string();
  hooks.on_ad_ranges = [core = *this, task = std::string(id)](const std::vector<AdRange>& ranges) {
    SharedAdState ad = core.task_ad_state(task);
    if (!ad || ad->locked.load(std::memory_order_acquire)) return;
    {
      std::lock_guard lock(ad->ranges_mutex);
      ad->ranges = ranges;
    }
    ad->groups_detected.store(ranges.size(), std::memory_order_release);
    send_ad_state(core, task, ranges.size(), ad->cut.load(std::memory_order_acquire), false);
  };
  hooks.take_cut_decision = [core = *this, task = std::string(id)]() -> std::pair<bool, std::vector<AdRange>> {
    SharedAdState ad = core.task_ad_state(task);
    if (!ad) return {false, {}};
    ad->locked.store(true, std::memory_order_release);
    const bool cut = ad->cut.load(std::memory_order_acquire);
    std::vector<AdRange> ranges = ad->ranges_copy();
    send_ad_state(core, task, ranges.size(), cut, true);
    return {cut, std::move(ranges)};
  };
  return hooks;
}

Status Core::set_task_ad_cut(std::string_view id, bool cut) const {
  SharedAdState ad = task_ad_state(id);
  if (!ad) return fail("task not found");
  if (ad->locked.load(std::memory_order_acquire)) return {};
  ad->cut.store(cut, std::memory_order_release);
  const std::uint64_t groups = ad->groups_detected.load(std::memory_order_acquire);
  // When the engine took its decision meanwhile, the report is of what it took.
  const bool locked = ad->locked.load(std::memory_order_acquire);
  send_ad_state(*this, std::string(id), groups, locked ? ad->cut.load(std::memory_order_acquire) : cut, locked);
  return {};
}

m3u8::PreviewHook Core::build_m3u8_preview_hook(std::string_view id) const {
  return [events = state_->events, task = std::string(id)](const std::string& url) {
    // The address carries the server's access token in its query: keep it out of the log.
    error_line(fmt::format("[preview] task {} ready at {}", task, redact_query(url)));
    events.send(event::M3u8PreviewReady{task, url});
  };
}

void Core::store_preview_server(std::string_view id, m3u8::HlsPreviewServer server) {
  // Registry first, then the table, as remove takes them: a task removed
  // while it merged finds no server kept for it afterwards. The server
  // itself is dropped, and so stopped, once both locks are released.
  std::shared_lock tasks(state_->tasks_mutex);
  if (state_->tasks.find(id) == state_->tasks.end()) return;
  std::lock_guard lock(state_->preview_mutex);
  // The earlier server is dropped, and so stopped, before the new one goes in.
  if (auto it = state_->previews.find(id); it != state_->previews.end()) state_->previews.erase(it);
  state_->previews.emplace(std::string(id), std::move(server));
}

void Core::remove_preview_server(std::string_view id) {
  std::lock_guard lock(state_->preview_mutex);
  if (auto it = state_->previews.find(id); it != state_->previews.end()) state_->previews.erase(it);
}

bool Core::has_preview_server(std::string_view id) const {
  std::lock_guard lock(state_->preview_mutex);
  return state_->previews.find(id) != state_->previews.end();
}

}  // namespace mivo
