// The extension's messages: reading frames, writing responses and the
// dispatch of each text frame of a connection.
#include "mivo/ws_protocol.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "dispatch.hpp"
#include "mivo/bridge_secret.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/text.hpp"
#include "mivo/ws.hpp"

namespace mivo::ws {

BrowserResponse BrowserResponse::ack(std::string job_id, std::string version, std::string device) {
  return {.type = "ack",
          .job_id = std::move(job_id),
          .version = std::move(version),
          .device = std::move(device),
          .status = 0};
}

BrowserResponse BrowserResponse::err(std::string job_id, std::string reason) {
  return {.type = "err", .job_id = std::move(job_id), .url = std::move(reason)};
}

BrowserResponse BrowserResponse::task_received(std::string job_id, std::string task_id) {
  return {.type = "taskReceived", .job_id = std::move(job_id), .task_id = std::move(task_id)};
}

BrowserResponse BrowserResponse::open(std::string url) { return {.type = "open", .url = std::move(url)}; }

BrowserResponse BrowserResponse::fail_retry(std::string task_id, std::string url, bool incognito) {
  return {.type = "failRetry",
          .url = std::move(url),
          .task_id = std::move(task_id),
          .incognito = incognito ? std::optional(true) : std::nullopt};
}

std::string to_text(const BrowserResponse& response) { return json::write(response); }

std::string rules_message(const std::vector<Rule>& rules, std::string_view type) {
  // A generic value: every object's keys come out sorted, "rules" first.
  nlohmann::json message = nlohmann::json::object();
  message["rules"] = json::to_value(rules);
  message["type"] = std::string(type);
  return json::write(message);
}

std::string challenge_message(std::string_view nonce) {
  return fmt::format(R"({{"type":"challenge","nonce":{}}})", json::write(std::string(nonce)));
}

Result<BrowserMessage> read_message(std::string_view text) { return json::read<BrowserMessage>(text); }

std::optional<BrowserRequestData> read_request_data(const std::optional<nlohmann::json>& data) {
  if (!data || data->is_null()) return std::nullopt;
  auto read = json::read_embedded<BrowserRequestData>(*data);
  return read ? std::optional(std::move(read).value()) : std::nullopt;
}

namespace detail {

bool admit_origin(const std::optional<std::string_view>& origin, std::string_view allowed) {
  if (!origin) return false;
  for (unsigned char c : *origin)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  if (*origin == allowed) return true;
  fmt::print(stderr, "[ws] rejected connection from origin: {}\n", *origin);
  return false;
}

namespace {

// {"type":"challengeResponse","hmac":"<hmac>"}: the answer to a challenge.
std::string challenge_response(std::string_view hmac) {
  return fmt::format(R"({{"type":"challengeResponse","hmac":{}}})", json::write(std::string(hmac)));
}

// A challenge the client sends: the server proves itself with the secret.
void answer_challenge(const BrowserMessage& message, std::uint64_t client_id, const std::shared_ptr<WsState>& state,
                      const BridgeKey& key) {
  if (!message.nonce || message.nonce->empty() || message.nonce->size() > kMaxNonceBytes) {
    fmt::print(stderr, "[ws] challenge without a usable nonce from client {}\n", client_id);
    return;
  }
  auto secret = key.secret ? key.secret() : std::nullopt;
  if (!secret) {
    // The extension leaves a server that does not answer; the user gets
    // a secret by setting the extension up in Settings.
    fmt::print(stderr, "[ws] challenge from client {} left unanswered: the extension was never set up\n", client_id);
    return;
  }
  state->send_to_client(client_id, challenge_response(bridge::challenge_answer(*secret, bridge::Role::kServer, key.port,
                                                                               *message.nonce)));
}

// The client's answer to the server's challenge: right, it is the
// extension; wrong (or no secret to check it against), it is closed.
FrameOutcome check_answer(const BrowserMessage& message, std::uint64_t client_id, std::string_view server_nonce,
                          const std::shared_ptr<WsState>& state, const BridgeKey& key) {
  auto secret = key.secret ? key.secret() : std::nullopt;
  if (!secret) {
    fmt::print(stderr, "[ws] client {} closed: no secret to check its answer, the extension was never set up\n",
               client_id);
    return FrameOutcome::kClose;
  }
  if (!message.hmac || server_nonce.empty() ||
      !bridge::is_challenge_answer(*secret, bridge::Role::kExtension, key.port, server_nonce, *message.hmac)) {
    fmt::print(stderr, "[ws] client {} closed: it answered the challenge wrongly\n", client_id);
    return FrameOutcome::kClose;
  }
  state->mark_proved(client_id);
  return FrameOutcome::kProved;
}

}  // namespace

FrameOutcome dispatch_frame(std::string text, std::uint64_t client_id, std::string_view server_nonce,
                            const std::shared_ptr<WsState>& state, const Core& core, const WsConfig& config,
                            const std::shared_ptr<const RequestEnvironment>& env, const BridgeKey& key) {
  auto message = read_message(text);
  const bool proved = state->is_proved(client_id);
  const std::string kind = message ? message->type.value_or("") : "";
  if (message && kind == "challenge") {
    answer_challenge(*message, client_id, state, key);
    return FrameOutcome::kGoOn;
  }
  if (!proved) {
    if (message && kind == "challengeResponse") return check_answer(*message, client_id, server_nonce, state, key);
    // Nothing reaches a client that has not proved it is the extension.
    fmt::print(stderr, "[ws] client {} closed: it spoke before answering the challenge\n", client_id);
    return FrameOutcome::kClose;
  }
  if (!message) {
    fmt::print(stderr, "[ws] invalid JSON from client {}: {}\n", client_id, log_escaped(message.error().text));
    return FrameOutcome::kGoOn;
  }
  if (kind == "request" || kind == "retry") {
    // The ack goes out before anything else is done with the message, so
    // it always precedes the job's "taskReceived" or "err".
    state->send_to_client(
        client_id, to_text(BrowserResponse::ack(message->id.value_or(""), config.app_version, config.device_id)));
    handle_download_request(core, state, {.frame = std::move(text), .retry = kind == "retry", .client_id = client_id},
                            env);
    return FrameOutcome::kGoOn;
  }
  if (kind == "get_rules") {
    state->send_to_client(client_id, rules_message(core.get_merged_rules(), "rules"));
    return FrameOutcome::kGoOn;
  }
  // A repeated answer changes nothing.
  if (kind == "ack" || kind == "challengeResponse") return FrameOutcome::kGoOn;
  if (kind.empty() && message->id && message->extension_version) {
    BrowserResponse ack = BrowserResponse::ack(*message->id, config.app_version, config.device_id);
    ack.bundled_extension_version = config.bundled_extension_version;
    state->send_to_client(client_id, to_text(ack));
    return FrameOutcome::kGoOn;
  }
  fmt::print(stderr, "[ws] unknown message type '{}' from client {}\n", log_escaped(kind), client_id);
  return FrameOutcome::kGoOn;
}

}  // namespace detail
}  // namespace mivo::ws
