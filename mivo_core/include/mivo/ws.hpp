// The browser bridge's transport: a plain WebSocket server on the loopback
// interface that the packaged browser extension connects to. One server per
// process; the command layer keeps its WsHandle and broadcasts through it.
//
// Threads: each server runs its accept loop, its connections' readers and
// writers on one I/O thread of its own; every "request" or "retry" message
// then gets a detached request thread (mivo/ws_request.hpp). Queueing a
// frame for a client never waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mivo/core.hpp"
#include "mivo/result.hpp"
#include "mivo/rules.hpp"
#include "mivo/ws_protocol.hpp"
#include "mivo/ws_request.hpp"

namespace mivo::ws {

// What start_ws_server hands every connection, unchanged for the server's life.
struct WsConfig {
  std::string app_version;                               // "version" of every ack
  std::string device_id;                                 // "device" of every ack
  std::optional<std::string> bundled_extension_version;  // only in the handshake's ack
};

// The ports tried, in rising order, both ends included.
struct PortRange {
  std::uint16_t first = 39527;
  std::uint16_t last = 39557;
};

// The range a server tries when its options name none: 39527-39557 unless
// replaced (tests point the command layer at ports of their own).
PortRange default_port_range();
void set_default_port_range(PortRange range);

// Limits and surroundings of one server; tests narrow them.
struct ServerOptions {
  PortRange ports = default_port_range();
  // Largest incoming message; a longer one ends the connection.
  std::size_t max_message_bytes = 16u << 20;
  // Most bytes waiting in one client's outgoing queue; a client that lets
  // more pile up is not reading and is dropped.
  std::size_t max_queued_bytes = 64u << 20;
  // Longest a peer may take over the opening request and handshake, over
  // answering the server's challenge, or over the closing handshake (a peer
  // that sends its close frame and then keeps the socket open is cut off
  // after this).
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  // The exact Origin admitted; empty: "chrome-extension://" followed by the
  // packaged extension's id.
  std::string allowed_origin;
  // The application's bridge secret (mivo/bridge_secret.hpp) that the
  // server answers challenges with and checks the clients' answers against,
  // read at each use; empty: the application's own file. Without the file
  // no challenge is answered and no client is admitted.
  std::filesystem::path secret_file;
  RequestEnvironment requests;
};

// The origin of the packaged extension, "chrome-extension://{id}".
std::string packaged_extension_origin();

class ClientQueue;

// The registry of connected extensions of one server and what the request
// threads remember for the server's life. A connection is registered when
// its WebSocket handshake ends and counts as the extension only once it has
// answered the server's challenge. Every member takes the registry's
// reader-writer lock itself and holds it only for the map operation.
class WsState {
 public:
  // Registers a connection's queue under the next id (0, 1, 2, ...), not
  // yet proved.
  std::uint64_t add_client(std::shared_ptr<ClientQueue> queue);
  // The client has answered the server's challenge; an unknown id does nothing.
  void mark_proved(std::uint64_t id);
  bool is_proved(std::uint64_t id) const;
  // Forgets the client and closes its queue; an unknown id does nothing.
  void remove_client(std::uint64_t id);
  // Forgets and closes every client; album answers and the id counter stay.
  void drop_all_clients();
  // Queues the text to every proved client; a client that cannot take it is
  // skipped.
  void broadcast(const std::string& text) const;
  // Queues the text to one client; an unknown id does nothing.
  void send_to_client(std::uint64_t id, std::string text) const;
  std::size_t client_count() const;

  // The remembered album answer of a session: none when never asked; an
  // empty inner value when the user declined or did not answer.
  std::optional<std::optional<std::string>> album_folder(const std::string& session_id) const;
  void remember_album_folder(const std::string& session_id, std::optional<std::string> folder);

  // Retries are taken only for tasks whose "failRetry" this server sent.
  void offer_retry(const std::string& task_id);
  // True (and the offer used up) when a retry of the task was offered.
  bool take_retry_offer(const std::string& task_id);

 private:
  mutable std::shared_mutex mutex_;
  struct Client {
    std::shared_ptr<ClientQueue> queue;
    bool proved = false;
  };
  std::map<std::uint64_t, Client> clients_;
  std::map<std::string, std::optional<std::string>> album_folders_;
  std::set<std::string> retry_offers_;
  std::uint64_t next_client_id_ = 0;
};

class Server;

}  // namespace mivo::ws

namespace mivo {

// The command layer's grip on a running server. Dropping it stops the
// server as shutdown() does.
class WsHandle {
 public:
  WsHandle(std::shared_ptr<ws::Server> server, std::shared_ptr<ws::WsState> state, std::uint16_t port);
  ~WsHandle();
  WsHandle(const WsHandle&) = delete;
  WsHandle& operator=(const WsHandle&) = delete;

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<ws::WsState>& state() const { return state_; }

  // Sends the response to every connected extension. A "failRetry" also
  // records that Mivo offered that task's retry.
  void broadcast_json(const ws::BrowserResponse& response) const;
  // Sends {"rules":[...],"type":"rules_update"} to every connected extension.
  void broadcast_rules(const std::vector<Rule>& rules) const;
  // Stops the server and waits until it has stopped: the listening port
  // closed, every connection closed (one still in its handshake or its
  // challenge at once, a registered client after its queued frames are
  // written, or after 2 s for a peer that does not take them) and freed,
  // and the server's thread ended. Called on that thread, it cannot wait.
  void shutdown();

 private:
  std::shared_ptr<ws::Server> server_;
  std::shared_ptr<ws::WsState> state_;
  std::uint16_t port_;
};

}  // namespace mivo

namespace mivo::ws {

// Binds 127.0.0.1 on the first free port of the range and starts serving.
// Error: "failed to bind WS server on ports {first}-{last}: {last port's error}".
Result<std::unique_ptr<WsHandle>> start_ws_server(Core core, WsConfig config, ServerOptions options = {});

}  // namespace mivo::ws
