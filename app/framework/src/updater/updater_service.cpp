// The "updater" service: the page's commands over the Updater.
//   check                 {}                 -> null | {rid, version, currentVersion, date, body}
//   download              {rid, onEvent?}    -> null, the verified archive kept for install
//   install               {rid}              -> null, after a download of that rid
//   download_and_install  {rid, onEvent?}    -> null once installed
// Progress goes out as application events on the name given as `onEvent`:
// {event: "Started", data: {contentLength}}, {event: "Progress", data:
// {chunkLength}}, {event: "Finished"}.
#include "mivo_shell/services.hpp"

#include <map>
#include <mutex>

#include "../app_impl.hpp"
#include "../services/service_args.hpp"
#include "updater.hpp"

namespace mivo_shell {
namespace {

using updater::DownloadEvent;
using updater::UpdateOffer;
using updater::Updater;

// What a rid stands for: the offer a check found and, after a separate download, the archive that
// a later install will use.
struct Pending {
  UpdateOffer offer;
  std::optional<std::string> archive;  // verified, after a download
};

// The state the commands share. The mutex covers pending_, last_rid_ and busy_; updater_ is
// reached only as const and outside the lock, so a long download does not hold up a call that
// merely looks up a rid.
class UpdaterState {
 public:
  explicit UpdaterState(updater::UpdaterSettings settings) : updater_(std::move(settings)) {}

  const Updater& updater() const { return updater_; }

  // The counter rises before use, so the first offer gets 1 and the next 2. Numbers are not reused
  // after forget(), so a stale rid misses rather than naming a newer offer.
  int remember(UpdateOffer offer) {
    std::lock_guard lock(mutex_);
    int rid = ++last_rid_;
    pending_[rid] = Pending{std::move(offer), std::nullopt};
    return rid;
  }
  // Hands out a copy, so the caller can work on it without the lock while the map changes. Changes
  // to the copy do not reach the map; keep_archive() is the way back.
  std::optional<Pending> find(int rid) const {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return std::nullopt;
    return it->second;
  }
  // A second download of the same rid replaces the archive; a rid no longer in the map is ignored
  // and the archive dropped.
  void keep_archive(int rid, std::string archive) {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(rid); it != pending_.end()) it->second.archive = std::move(archive);
  }
  void forget(int rid) {
    std::lock_guard lock(mutex_);
    pending_.erase(rid);
  }
  // One download or install at a time.
  bool begin() {
    // Test and set happen under one lock, so of two simultaneous callers only one gets true. That
    // caller owes an end().
    std::lock_guard lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }

 private:
  Updater updater_;
  mutable std::mutex mutex_;
  std::map<int, Pending> pending_;
  int last_rid_ = 0;
  bool busy_ = false;
};

std::shared_ptr<UpdaterState> state_of(const Reply& reply) { return reply.app()->state<UpdaterState>(); }

// The rid argument, or the call is rejected.
std::optional<int> read_rid(const nlohmann::json& args, const Reply& reply) {
  // Arguments that are not an object are treated like an object without the key.
  auto it = args.is_object() ? args.find("rid") : args.end();
  if (!args.is_object() || it == args.end() || it->is_null()) {
    services::reject_arg(reply, "rid", fmt::format("command {} missing required key rid", services::short_name(reply)));
    return std::nullopt;
  }
  // 3 passes; 3.0 and "3" are rejected, as neither is stored as a JSON integer.
  if (!it->is_number_integer()) {
    services::reject_arg(reply, "rid", fmt::format("invalid type: {}, expected an integer", it->type_name()));
    return std::nullopt;
  }
  return it->get<int>();
}

// Without a channel name the listener does nothing, so run_update() can call it unconditionally.
// Otherwise it holds the application and the name by value and does not depend on the reply's
// lifetime.
updater::DownloadListener listener_for(const Reply& reply, std::optional<std::string> channel) {
  if (!channel || channel->empty()) return [](const DownloadEvent&) {};
  auto app = reply.app();
  return [app, name = *channel](const DownloadEvent& e) {
    nlohmann::json payload;
    switch (e.kind) {
      case DownloadEvent::Kind::Started:
        payload = {{"event", "Started"},
                   {"data", {{"contentLength", e.content_length ? nlohmann::json(*e.content_length) : nullptr}}}};
        break;
      case DownloadEvent::Kind::Progress:
        payload = {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
        break;
      case DownloadEvent::Kind::Finished:
        payload = {{"event", "Finished"}};
        break;
    }
    app->emit(name, payload);
  };
}

// Runs a download and/or install of `rid` as one busy stretch.
void run_update(const nlohmann::json& args, const Reply& reply, bool download, bool install) {
  auto state = state_of(reply);
  if (!state) return reply.fail("the updater is not set up");
  auto rid = read_rid(args, reply);
  if (!rid) return;
  std::optional<std::string> channel;
  // A plain install does not read onEvent, so its channel stays empty and its events go nowhere.
  if (download && !services::read_text(args, "onEvent", reply, channel, false)) return;
  // A rid that was never given out, or was forgotten after its install, ends here.
  auto pending = state->find(*rid);
  if (!pending) return reply.fail("No update available");
  if (!state->begin()) return reply.fail("an update is already being downloaded or installed");
  // Clears the busy flag on every way out below, exceptions included. It is declared only after
  // begin() succeeded, so a refused call cannot clear the flag of the one still running.
  struct EndBusy {
    UpdaterState* s;
    ~EndBusy() { s->end(); }
  } end_busy{state.get()};

  auto listener = listener_for(reply, channel);
  if (download) {
    auto archive = state->updater().download(pending->offer, listener);
    if (!archive) return reply.fail(archive.error());
    pending->archive = std::move(*archive);
    // Only a separate download stores a copy for later; download_and_install goes on with the
    // local archive.
    if (!install) state->keep_archive(*rid, *pending->archive);
  }
  if (install) {
    if (!pending->archive) return reply.fail("the update has not been downloaded");
    if (auto installed = state->updater().install(pending->offer, *pending->archive); !installed)
      return reply.fail(installed.error());
    // Reached only on success: after a failed install the entry stays, and the same rid can be
    // tried again.
    state->forget(*rid);
  }
  // Sent before the reply and only when the whole stretch succeeded; the failure returns above
  // skip it.
  listener(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
  reply.ok();
}

}  // namespace

Plugin updater_service() {
  Plugin p;
  p.name = "updater";
  p.commands = json_commands({
      {"check",
       [](const nlohmann::json&, Reply reply) {
         auto state = state_of(reply);
         if (!state) return reply.fail("the updater is not set up");
         auto offer = state->updater().check();
         // Two layers: the outer one is empty when the check failed, the inner one when it
         // succeeded but found no update, which is answered with null.
         if (!offer) return reply.fail(offer.error());
         if (!*offer) return reply.ok(nullptr);
         const UpdateOffer& o = **offer;
         nlohmann::json answer = {{"version", o.version},
                                  {"currentVersion", o.current_version},
                                  {"date", o.date ? nlohmann::json(*o.date) : nullptr},
                                  {"body", o.body ? nlohmann::json(*o.body) : nullptr}};
         answer["rid"] = state->remember(o);
         reply.ok(answer);
       }},
      {"download", [](const nlohmann::json& args, Reply reply) { run_update(args, reply, true, false); }},
      {"install", [](const nlohmann::json& args, Reply reply) { run_update(args, reply, false, true); }},
      {"download_and_install", [](const nlohmann::json& args, Reply reply) { run_update(args, reply, true, true); }},
  });
  p.setup = [](const std::shared_ptr<AppHandle>& handle) {
    auto app = std::dynamic_pointer_cast<AppImpl>(handle);
    // With any other kind of handle no state is managed, and each updater command then answers
    // that the updater is not set up.
    if (!app) return;
    const AppConfig& config = app->context().config;
    updater::UpdaterSettings settings{
        .current_version = config.version,
        .endpoints = config.updater.endpoints,
        .public_key = config.updater.public_key,
        .allow_loopback_http = config.updater.allow_loopback_http,
        .tree = updater::installed_tree_of(app->executable()),
    };
    app->manage(std::make_shared<UpdaterState>(std::move(settings)));
  };
  return p;
}

}  // namespace mivo_shell
