// Core start-up, the process-wide core slot and the settings services.
#include <algorithm>
#include <limits>
#include <filesystem>
#include <shared_mutex>

#include "mivo/core.hpp"
#include "mivo/files.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/sqlite.hpp"
#include "mivo/time.hpp"
#include "state.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

struct CoreSlot {
  std::shared_mutex mutex;
  std::optional<Core> core;
};

// Never destroyed: cores live until the process ends, and tearing one down
// during static destruction would race with threads still using it.
CoreSlot& core_slot() {
  static CoreSlot* slot = new CoreSlot;
  return *slot;
}

std::size_t permits_for(std::uint64_t concurrent_limit) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(concurrent_limit, 1));
}

}  // namespace

std::optional<fs::path> database_folder(const std::string& db_path) {
  // Only an empty path and a root have no folder. A bare file name's folder
  // is the empty path: files beside it resolve against the working directory.
  const fs::path path(db_path);
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

SharedRateLimiter limiter_for(std::uint64_t megabytes_per_second) {
  if (megabytes_per_second == 0) return nullptr;
  return make_rate_limiter(megabytes_per_second * 1'000'000ULL);
}

Core::State::State(CoreConfig cfg, EventSender ev, CoreTimeouts t)
    : config(std::move(cfg)),
      timeouts(t),
      settings_folder(database_folder(config.db_path)),
      events(std::move(ev)),
      thumbnails(fs::path(config.data_dir) / "thumbnails") {}

void reload_stored_tasks(Core::State& state);  // reload.cpp

Core Core::create(CoreConfig config, EventSender events, CoreTimeouts timeouts) {
  auto state = std::make_shared<State>(std::move(config), std::move(events), timeouts);
  const CoreConfig& cfg = state->config;

  // Folder errors are ignored: later file operations report their own.
  if (state->settings_folder) (void)create_database_folder(cfg.db_path);
  // The data folder holds thumbnails and the core's own downloads: owner-only.
  if (!cfg.data_dir.empty()) (void)create_private_folders(cfg.data_dir);

  state->settings = state->settings_folder ? load_settings(*state->settings_folder) : AppSettings{};
  const std::size_t permits = state->settings_folder ? permits_for(state->settings.concurrent_limit) : 3;

  auto [db_sender, db_receiver] = db_channel();
  state->db = std::move(db_sender);
  spawn_db_worker(cfg.db_path, std::move(db_receiver));

  update_global_limiter_static(limiter_for(state->settings.bandwidth_limit));
  state->semaphore = Semaphore::create(permits);

  Core core(state);
  {
    CoreSlot& slot = core_slot();
    std::unique_lock lock(slot.mutex);
    slot.core = core;
  }
  reload_stored_tasks(*state);
  return core;
}

std::optional<Core> core_handle() {
  CoreSlot& slot = core_slot();
  std::shared_lock lock(slot.mutex);
  return slot.core;
}

const CoreConfig& Core::config() const { return state_->config; }

AppSettings Core::get_settings() const {
  std::shared_lock lock(state_->settings_mutex);
  return state_->settings;
}

namespace {

// Saves `next`, and only when that worked swaps in a new semaphore and speed
// limit where their keys changed, then the record; so a failed save leaves
// everything as it was. The caller holds settings_update_mutex.
Status apply_settings(Core::State& s, const AppSettings& old, AppSettings next) {
  if (s.settings_folder) {
    if (auto saved = save_settings(*s.settings_folder, next); !saved) return saved;
  }
  if (next.concurrent_limit != old.concurrent_limit) {
    auto replacement = Semaphore::create(permits_for(next.concurrent_limit));
    std::unique_lock lock(s.semaphore_mutex);
    s.semaphore = std::move(replacement);
  }
  if (next.bandwidth_limit != old.bandwidth_limit) update_global_limiter_static(limiter_for(next.bandwidth_limit));
  std::unique_lock lock(s.settings_mutex);
  s.settings = std::move(next);
  return {};
}

}  // namespace

Status Core::update_settings(AppSettings next) {
  std::lock_guard update(state_->settings_update_mutex);
  return apply_settings(*state_, get_settings(), std::move(next));
}

std::uint32_t Core::retry_count() const {
  std::shared_lock lock(state_->settings_mutex);
  return state_->settings.download_fail_retries;
}

std::shared_ptr<Semaphore> Core::download_sema() const {
  std::shared_lock lock(state_->semaphore_mutex);
  return state_->semaphore;
}

std::string Core::effective_download_dir() const {
  std::shared_lock lock(state_->settings_mutex);
  return state_->settings.download_dir.empty() ? state_->config.data_dir : state_->settings.download_dir;
}

bool Core::is_trusted_site(std::string_view domain) const {
  std::shared_lock lock(state_->settings_mutex);
  const auto& sites = state_->settings.trusted_sites;
  return std::find(sites.begin(), sites.end(), domain) != sites.end();
}

Status Core::add_trusted_site(std::string domain) {
  // Read, append and save as one update, so that sites added at the same
  // time are all kept.
  std::lock_guard update(state_->settings_update_mutex);
  const AppSettings old = get_settings();
  if (std::find(old.trusted_sites.begin(), old.trusted_sites.end(), domain) != old.trusted_sites.end()) return {};
  AppSettings next = old;
  next.trusted_sites.push_back(std::move(domain));
  return apply_settings(*state_, old, std::move(next));
}

// ---- events and the store ------------------------------------------------

void Core::emit_event(Event event) const { state_->events.send(std::move(event)); }

void Core::open_url(std::string url) const { emit_event(event::OpenUrl{std::move(url)}); }

void Core::fail_retry(std::string task_id, std::string url, bool incognito) const {
  emit_event(event::FailRetry{std::move(task_id), std::move(url), incognito});
}

bool Core::store(DbMsg message) const { return state_->db.send(std::move(message)); }

const DbSender& Core::db_sender() const { return state_->db; }

Result<std::string> Core::history_json(const std::optional<std::string>& filter) const {
  return mivo::history_json(state_->config.db_path, filter);
}

void Core::delete_history(std::string task_id) const { store(DbMsg::DeleteHistory{std::move(task_id)}); }

void Core::delete_history_before(std::int64_t cutoff) const { store(DbMsg::DeleteHistoryBefore{cutoff}); }

bool Core::wait_for_store(std::chrono::milliseconds timeout) const {
  // The worker answers a load only after every message queued before it.
  auto [reply, answer] = one_shot<std::vector<PersistedTask>>();
  if (!store(DbMsg::LoadTasks{std::numeric_limits<std::int64_t>::max(), std::move(reply)})) return false;
  return answer.wait_for(timeout).has_value();
}

std::uint32_t Core::count_aged_completed(std::int64_t since, std::int64_t until) const {
  if (since >= until) return 0;
  auto db = sqlite::Database::open(state_->config.db_path);
  if (!db) return 0;
  auto s = db->prepare("SELECT COUNT(*) FROM history WHERE finished_at > ?1 AND finished_at <= ?2");
  if (!s || !s->bind_all(since, until)) return 0;
  auto row = s->step();
  if (!row || !*row) return 0;
  auto count = s->integer(0);
  if (!count || *count < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<DiagnosticPack> Core::list_diagnostic_packs() const {
  return mivo::list_diagnostic_packs(state_->config.db_path);
}

void Core::delete_diagnostic_pack(std::string id) const { store(DbMsg::DeleteDiagnosticPack{std::move(id)}); }

void Core::cleanup_expired_diagnostic_packs() const { mivo::cleanup_expired_diagnostic_packs(state_->db); }

// ---- URL rules beside the database ---------------------------------------

std::vector<Rule> Core::get_user_rules() const {
  if (!state_->settings_folder) return {};
  return load_user_rules(*state_->settings_folder);
}

Status Core::save_user_rules(const std::vector<Rule>& rules) const {
  if (!state_->settings_folder) return fail("no data directory");
  return mivo::save_user_rules(*state_->settings_folder, rules);
}

std::vector<Rule> Core::get_merged_rules() const {
  if (!state_->settings_folder) return default_rules();
  return merged_rules(*state_->settings_folder);
}

}  // namespace mivo
