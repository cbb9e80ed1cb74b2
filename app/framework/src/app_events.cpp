// Events to the page, batched: they wait up to one frame's time and reach
// every page of the application as one script.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_impl.hpp"
#include "bridge_script.hpp"
#include "desktop_window.hpp"

namespace mivo_shell {

void AppImpl::emit(const std::string& event, const nlohmann::json& payload) { emit_json(event, json_text(payload)); }

void AppImpl::emit_json(const std::string& event, std::string payload_json) {
  // The payload text goes into the script as it is: a JSON value is a
  // JavaScript expression, and its object keys keep their written order.
  std::string call = fmt::format(kDispatchCall, json_text(event), payload_json);
  std::lock_guard lock(events_mutex_);
  pending_events_ += call;
  if (events_due_ != nullptr) return;
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  const auto due = std::max(now + milliseconds(kEventBatchMs), events_queued_at_ + milliseconds(kEventScriptGapMs));
  events_due_ = g_timeout_source_new(static_cast<guint>(std::chrono::ceil<milliseconds>(due - now).count()));
  g_source_set_priority(events_due_, G_PRIORITY_DEFAULT);
  g_source_set_callback(events_due_, &AppImpl::on_events_due, this, nullptr);
  g_source_attach(events_due_, nullptr);
}

gboolean AppImpl::on_events_due(gpointer self) {
  auto* app = static_cast<AppImpl*>(self);
  std::lock_guard lock(app->events_mutex_);
  app->queue_pending_events();
  return G_SOURCE_REMOVE;
}

void AppImpl::queue_pending_events() {
  if (events_due_ != nullptr) {
    g_source_destroy(events_due_);
    g_source_unref(events_due_);
    events_due_ = nullptr;
  }
  if (pending_events_.empty()) return;
  events_queued_at_ = std::chrono::steady_clock::now();
  main_queue_.post([this, script = std::exchange(pending_events_, std::string())] { deliver_script(script); });
}

void AppImpl::deliver_script(const std::string& script) {
  for (auto& [label, window] : windows_) {
    WebKitWebView* view = window->view();
    if (view == nullptr || !starts_with_origin(webkit_web_view_get_uri(view))) continue;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void AppImpl::run_on_main(std::function<void()> work) {
  std::lock_guard lock(events_mutex_);
  queue_pending_events();
  main_queue_.post(std::move(work));
}

}  // namespace mivo_shell
