// The pending-reply table, the answers read from replies and the three ways
// of asking the interface.
#include "mivo/prompts.hpp"

#include <algorithm>

#include "mivo/json_reader.hpp"
#include "mivo/uuid.hpp"
#include "state.hpp"

namespace mivo {

std::pair<std::string, OneShotReceiver<nlohmann::json>> PendingReplies::open() {
  auto [sender, receiver] = one_shot<nlohmann::json>();
  std::string id = uuid_v4();
  {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(id, std::move(sender));
  }
  return {std::move(id), std::move(receiver)};
}

bool PendingReplies::respond(std::string_view id, nlohmann::json reply) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  OneShotSender<nlohmann::json> sender = std::move(it->second);
  entries_.erase(it);
  sender.send(std::move(reply));  // a waiter that just gave up loses it
  return true;
}

void PendingReplies::forget(std::string_view id) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

std::size_t PendingReplies::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::string_view Prompt::name() const { return json::tag_of(*this); }

template <class A>
A answer_of(const nlohmann::json& reply) {
  if (!reply.is_object()) return A{};
  auto read = json::read_embedded<A>(reply);
  return read ? std::move(*read) : A{};
}

template ConsentAnswer answer_of<ConsentAnswer>(const nlohmann::json&);
template BrowserDownloadAnswer answer_of<BrowserDownloadAnswer>(const nlohmann::json&);
template AlbumFolderAnswer answer_of<AlbumFolderAnswer>(const nlohmann::json&);
template FileExistsAnswer answer_of<FileExistsAnswer>(const nlohmann::json&);
template CredentialAnswer answer_of<CredentialAnswer>(const nlohmann::json&);

namespace {

// Text that is not valid JSON answers as an empty object.
nlohmann::json reply_from_text(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

// Inserts the entry, then sends Request, then waits; an entry whose wait
// ends without a value is removed so a late answer finds nothing.
Result<nlohmann::json> ask(Core::State& state, Prompt prompt, std::chrono::milliseconds wait) {
  auto [id, receiver] = state.replies.open();
  state.events.send(event::Request{id, std::move(prompt)});
  if (std::optional<nlohmann::json> reply = receiver.wait_for(wait)) return std::move(*reply);
  state.replies.forget(id);
  return fail(Failure(FailureKind::TimedOut, "timeout"));
}

}  // namespace

bool Core::request_user_consent(Prompt prompt) const {
  auto reply = ask(*state_, std::move(prompt), state_->timeouts.consent);
  return reply && answer_of<ConsentAnswer>(*reply).accepted;
}

Result<nlohmann::json> Core::request_user_consent_detailed(Prompt prompt) const {
  return ask(*state_, std::move(prompt), state_->timeouts.detailed_consent);
}

Result<nlohmann::json> Core::emit_blocking(Prompt prompt, std::uint64_t timeout_ms) const {
  // Clamped so that the deadline cannot overflow the clock.
  constexpr std::uint64_t kLongest = 30ULL * 24 * 3600 * 1000;
  const auto wait = std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 1, kLongest));
  return ask(*state_, std::move(prompt), wait);
}

bool Core::respond_event(std::string_view id, std::string_view payload_json) const {
  return state_->replies.respond(id, reply_from_text(payload_json));
}

}  // namespace mivo
