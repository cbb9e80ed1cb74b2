#include "event_forwarder.hpp"

#include <cstdio>
#include <pthread.h>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mivo/fault.hpp"
#include "mivo/prompts.hpp"
#include "mivo/task_records.hpp"
#include "mivo/ws.hpp"

namespace mivo::plugin::detail {
namespace {

bool is_lifecycle(const Event& event) {
  return std::holds_alternative<event::TaskAdded>(event) || std::holds_alternative<event::TaskStarted>(event) ||
         std::holds_alternative<event::TaskResuming>(event) || std::holds_alternative<event::TaskCompleted>(event) ||
         std::holds_alternative<event::TaskFailed>(event) || std::holds_alternative<event::TaskStopped>(event);
}

void desktop_effects(Host& host, const Event& event) {
  if (const auto* added = std::get_if<event::TaskAdded>(&event)) {
    // Only the URL downloads the user or the browser started; job tasks
    // are left alone.
    if ((added->kind == task_kind::kM3u8 || added->kind == task_kind::kYtdlp) && !host.is_window_visible(kMainWindow))
      host.request_attention(kMainWindow);
  } else if (const auto* request = std::get_if<event::Request>(&event)) {
    if (std::holds_alternative<BrowserDownloadPrompt>(request->prompt)) host.focus_window(kMainWindow);
  }
}

void emit(Host& host, const Event& event) {
  try {
    // The written text goes out as it is: "type" first, then the fields in
    // their declared order.
    host.emit_json(kCoreEvent, event_json(event));
  } catch (const std::exception& e) {
    // One event that cannot be sent must not end the forwarder.
    fmt::print(stderr, "[event→frontend] EMIT ERROR: {}\n", e.what());
  }
}

}  // namespace

std::string event_summary(const Event& event) {
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::TaskAdded>) {
          return fmt::format("TaskAdded({}:{})", e.task_id, e.kind);
        } else if constexpr (std::is_same_v<T, event::TaskMetaUpdated>) {
          return fmt::format("TaskMetaUpdated({}:{}:{})", e.task_id, e.name.value_or("?"), e.size);
        } else if constexpr (std::is_same_v<T, event::Progress>) {
          return fmt::format("Progress({}:{:.1f}%)", e.task_id, e.progress * 100.0);
        } else if constexpr (std::is_same_v<T, event::TaskCompleted>) {
          return fmt::format("TaskCompleted({}:{}b)", e.task_id, e.size);
        } else if constexpr (std::is_same_v<T, event::TaskFailed>) {
          return fmt::format("TaskFailed({}:{})", e.task_id, e.message);
        } else if constexpr (std::is_same_v<T, event::Request>) {
          return fmt::format("Request({}:{})", e.id, e.prompt.name());
        } else if constexpr (std::is_same_v<T, event::BrowserRequest>) {
          return fmt::format("BrowserRequest({})", e.job_id);
        } else {
          return fmt::format("Discriminant({})", event.index());
        }
      },
      static_cast<const EventVariant&>(event));
}

std::string badge_text(std::uint32_t running) { return running == 0 ? std::string() : std::to_string(running); }

void relay_to_extensions(const MivoState& state, const Event& event) {
  if (!std::holds_alternative<event::OpenUrl>(event) && !std::holds_alternative<event::FailRetry>(event)) return;
  // The read lock is held for the broadcast, so the server cannot be
  // stopped in its middle; the broadcast only queues and never waits.
  state.ws_handle.with_shared([&](WsHandle& handle) {
    if (const auto* open = std::get_if<event::OpenUrl>(&event)) {
      handle.broadcast_json(ws::BrowserResponse::open(open->url));
    } else if (const auto* retry = std::get_if<event::FailRetry>(&event)) {
      handle.broadcast_json(ws::BrowserResponse::fail_retry(retry->task_id, retry->url, retry->incognito));
    }
  });
}

void forward_event(Host* host, const Core& core, const MivoState& state, const Event& event) {
  if (host != nullptr && is_lifecycle(event)) {
    // Counted at once: every lifecycle step records the task's status
    // before it sends its event, so nothing is left to wait for. A yield to
    // the system scheduler here gave the processor away to every other
    // runnable thread, tens of milliseconds per event on a busy machine,
    // and held up every event queued behind it.
    host->set_badge(badge_text(core.active_task_count()));
  }
  if (host != nullptr) desktop_effects(*host, event);
  relay_to_extensions(state, event);
  fmt::print(stderr, "[event→frontend] {}\n", event_summary(event));
  if (host != nullptr) emit(*host, event);
}

void start_event_forwarder(std::shared_ptr<Host> host, Core core, std::shared_ptr<const MivoState> state,
                           EventReceiver events) {
  // The receiver moves into the thread; std::function needs a copyable body.
  auto receiver = std::make_shared<EventReceiver>(std::move(events));
  spawn_detached(fault_site(), [host = std::move(host), core = std::move(core), state = std::move(state), receiver] {
    pthread_setname_np(pthread_self(), "mivo-events");  // findable in top, perf and the tests
    while (auto event = receiver->receive()) forward_event(host.get(), core, *state, *event);
  });
}

}  // namespace mivo::plugin::detail
