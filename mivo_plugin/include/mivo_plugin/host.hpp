// What the command layer needs of the desktop application it runs in. The
// shell adapts its framework to this interface; the command layer itself
// never touches a toolkit, so it runs (and is tested) without a display.
//
// Every member may be called from any thread. Work that the desktop only
// allows on the main thread (the badge, attention, activation, the file
// manager) is queued to it by the implementation, in call order.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "mivo/result.hpp"

namespace mivo::plugin {

// The label of the application's one window.
inline constexpr const char* kMainWindow = "main";

class Host {
 public:
  virtual ~Host() = default;

  // Sends the application event `event` with `payload` to every web view
  // and listener; events sent from one thread arrive in call order.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

  // Like emit(), with the payload as one valid JSON value's text, delivered
  // as it is so a written record keeps its key order.
  virtual void emit_json(const std::string& event, std::string payload_json) = 0;

  // Queues `work` to the main thread; queued work runs in call order.
  virtual void run_on_main(std::function<void()> work) = 0;

  // Whether the window `label` exists and is shown (minimised counts as
  // shown, hidden does not).
  virtual bool is_window_visible(const std::string& label) const = 0;

  // Sets the application's badge text; the empty text removes the badge.
  virtual void set_badge(const std::string& text) = 0;

  // Asks the desktop for the user's attention (informational) on the window
  // `label`.
  virtual void request_attention(const std::string& label) = 0;

  // Shows, unminimises and focuses the window `label`, in that order, then
  // activates the application; a missing window only skips the window steps.
  virtual void focus_window(const std::string& label) = 0;

  // Shows the existing `path` selected in the file manager.
  virtual void reveal_path(const std::string& path) = 0;

  // Opens `url` with the system's default handler.
  virtual Status open_url(const std::string& url) = 0;
};

}  // namespace mivo::plugin
