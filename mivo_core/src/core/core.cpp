// Core start-up, the process-wide core slot and the settings services.
#include "mivo/core.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <filesystem>
#include <shared_mutex>

#include <sys/stat.h>

#include "mivo/files.hpp"
#include "mivo/rate_limiter.hpp"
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

void tell_damaged(const EventSender& events, std::string kind, const fs::path& kept) {
  events.send(event::StorageNotice{std::move(kind), kept.string()});
}

// The store's notices, as the user sees them. The worker and the start-up
// reload both tell of a store that does not answer: the user hears of it
// once, and once that it answers again.
StoreObserver store_observer(EventSender events) {
  struct Gate {
    std::mutex mutex;
    bool refusing = false;
  };
  return [events = std::move(events), gate = std::make_shared<Gate>()](const StoreNotice& notice) {
    const char* kind = "database_damaged";
    switch (notice.kind) {
      case StoreNotice::Kind::Damaged:
        break;
      case StoreNotice::Kind::LogDamaged:
        kind = "database_log_damaged";
        break;
      case StoreNotice::Kind::Refusing:
      case StoreNotice::Kind::Accepting: {
        const bool refusing = notice.kind == StoreNotice::Kind::Refusing;
        std::lock_guard lock(gate->mutex);
        if (std::exchange(gate->refusing, refusing) == refusing) return;
        kind = refusing ? "database_refusing" : "database_accepting";
        break;
      }
    }
    events.send(event::StorageNotice{kind, notice.detail});
  };
}

// The settings and rules files name trusted sites and folders: owner-only,
// also when an earlier version left them readable. The data folder itself
// too, when it is the folder that holds them.
void keep_private(const fs::path& folder, const std::string& data_dir) {
  auto strip = [](const fs::path& path, mode_t keep) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & keep);
  };
  for (const char* name : {"settings.json", "rules.json"}) strip(folder / name, 0600);
  std::error_code ec;
  if (!data_dir.empty() && fs::equivalent(folder, data_dir, ec)) strip(folder, 0700);
}

// The parent folder of a database path. Only an empty path and a root have
// none; a bare file name's folder is the empty path, so files beside it
// resolve against the working directory.
std::optional<fs::path> database_folder(const std::string& db_path) {
  const fs::path path(db_path);
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// The bytes per second of a bandwidthLimit in MB/s (0: none).
constexpr std::uint64_t bandwidth_bytes(std::uint64_t megabytes_per_second) {
  return megabytes_per_second * 1'000'000ULL;
}

// update_settings, once the caller holds settings_update_mutex.
Status apply_settings(Core::State& s, const AppSettings& old, AppSettings next) {
  if (s.settings_folder) {
    if (auto saved = save_settings(*s.settings_folder, next); !saved) return saved;
  }
  if (next.concurrent_limit != old.concurrent_limit) {
    auto replacement = Semaphore::create(permits_for(next.concurrent_limit));
    std::unique_lock lock(s.semaphore_mutex);
    s.semaphore = std::move(replacement);
  }
  if (next.bandwidth_limit != old.bandwidth_limit) s.speed_limit->set(bandwidth_bytes(next.bandwidth_limit));
  std::unique_lock lock(s.settings_mutex);
  s.settings = std::move(next);
  return {};
}

// The user rules; a damaged file is kept aside and the user told, once,
// since the file is gone from its place afterwards.
std::vector<Rule> read_user_rules(const Core::State& state) {
  LoadedRules loaded = load_user_rules_keeping_damaged(*state.settings_folder);
  if (loaded.damaged) tell_damaged(state.events, "rules_damaged", *loaded.damaged);
  return std::move(loaded.rules);
}

}  // namespace

Core::State::State(CoreConfig cfg, EventSender ev, CoreTimeouts t)
    : config(std::move(cfg)),
      timeouts(t),
      settings_folder(database_folder(config.db_path)),
      events(std::move(ev)),
      thumbnails(fs::path(config.data_dir) / "thumbnails") {}

void reload_stored_tasks(const std::shared_ptr<Core::State>& state);  // reload.cpp

Core Core::create(CoreConfig config, EventSender events, CoreTimeouts timeouts) {
  auto state = std::make_shared<State>(std::move(config), std::move(events), timeouts);
  const CoreConfig& cfg = state->config;

  // Folder errors are ignored: later file operations report their own.
  if (state->settings_folder) (void)create_database_folder(cfg.db_path);
  // The data folder holds thumbnails and the core's own downloads: owner-only.
  if (!cfg.data_dir.empty()) (void)create_private_folders(cfg.data_dir);
  if (state->settings_folder) keep_private(*state->settings_folder, cfg.data_dir);

  if (state->settings_folder) {
    LoadedSettings loaded = load_settings_keeping_damaged(*state->settings_folder);
    state->settings = std::move(loaded.settings);
    if (loaded.damaged) tell_damaged(state->events, "settings_damaged", *loaded.damaged);
  }

  auto [db_sender, db_receiver] = db_channel();
  state->db = std::move(db_sender);
  state->store_notices = store_observer(state->events);
  StoreOptions store;
  store.observer = state->store_notices;
  store.holdings = [weak = std::weak_ptr<State>(state)] {
    auto alive = weak.lock();
    return alive ? store_holdings(*alive) : std::vector<DbMsg>{};
  };
  state->store_worker = spawn_db_worker(cfg.db_path, std::move(db_receiver), std::move(store));

  state->speed_limit->set(bandwidth_bytes(state->settings.bandwidth_limit));
  state->semaphore = Semaphore::create(permits_for(state->settings.concurrent_limit));

  Core core(state);
  {
    CoreSlot& slot = core_slot();
    std::unique_lock lock(slot.mutex);
    slot.core = core;
  }
  reload_stored_tasks(state);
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

Status Core::update_settings(AppSettings next) {
  std::lock_guard update(state_->settings_update_mutex);
  return apply_settings(*state_, get_settings(), std::move(next));
}

std::uint32_t Core::retry_count() const {
  std::shared_lock lock(state_->settings_mutex);
  return state_->settings.download_fail_retries;
}

SharedSpeedLimit Core::speed_limit() const { return state_->speed_limit; }

std::shared_ptr<SetupGate> Core::runtime_setup() const { return state_->runtime_setup; }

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

bool Core::close_store(std::chrono::milliseconds wait) const {
  state_->db.close();
  return state_->store_worker.wait_ended(wait);
}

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
  return mivo::count_aged_completed(state_->config.db_path, since, until);
}

std::vector<DiagnosticPack> Core::list_diagnostic_packs() const {
  return mivo::list_diagnostic_packs(state_->config.db_path);
}

void Core::delete_diagnostic_pack(std::string id) const { store(DbMsg::DeleteDiagnosticPack{std::move(id)}); }

void Core::cleanup_expired_diagnostic_packs() const { mivo::cleanup_expired_diagnostic_packs(state_->db); }

// ---- URL rules beside the database ---------------------------------------

std::vector<Rule> Core::get_user_rules() const {
  if (!state_->settings_folder) return {};
  return read_user_rules(*state_);
}

Status Core::save_user_rules(const std::vector<Rule>& rules) const {
  if (!state_->settings_folder) return fail("no data directory");
  return mivo::save_user_rules(*state_->settings_folder, rules);
}

std::vector<Rule> Core::get_merged_rules() const {
  if (!state_->settings_folder) return default_rules();
  return merged_rules(read_user_rules(*state_));
}

}  // namespace mivo
