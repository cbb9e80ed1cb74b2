// What a plugin of the desktop shell sees of the application: no GTK and no
// WebKit, only JSON text in and out. A plugin is a name, a table of commands and a
// setup step; it reaches the application through AppHandle, which any thread
// may use. Header-only, so a plugin and its tests need nothing else to link.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/result.hpp"

namespace mivo_shell {

// The running application as plugins see it. Every member may be called from
// any thread; work that needs the main thread is queued to it in call order.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the application event `event` with `payload` to every listener of
  // every web view; the events of one thread reach each page in call order.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

  // Like emit(), with the payload given as JSON text that reaches the page
  // as it is, so the key order of a written record survives. The text must
  // be one valid JSON value.
  virtual void emit_json(const std::string& event, std::string payload_json) = 0;

  // Queues `work` to run on the main thread; queued work runs in call order.
  virtual void run_on_main(std::function<void()> work) = 0;

  // Whether the window `label` exists and is shown (a minimised window counts
  // as shown; a hidden one does not).
  virtual bool is_window_visible(const std::string& label) const = 0;

  // Sets the application's badge text; an empty text removes the badge.
  virtual void set_badge(const std::string& text) = 0;

  // Asks the desktop to draw the user's attention to the window `label`.
  virtual void request_attention(const std::string& label) = 0;

  // Shows, unminimises and focuses the window `label` and activates the
  // application; nothing when there is no such window.
  virtual void focus_window(const std::string& label) = 0;

  // Shows `path` selected in the file manager (else opens its folder);
  // nothing when the path does not exist.
  virtual void reveal_path(const std::string& path) = 0;

  // Opens a web, mail or phone address, or a local path, with the user's
  // default handler. Error when no handler could be started.
  virtual mivo::Status open_url(const std::string& url) = 0;

  // Ends the process with `code` at once.
  virtual void exit(int code) = 0;

  // Registers `state` as the managed state of type T. Returns false, and
  // keeps the earlier one, when a state of that type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return put_state(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }

  // The managed state of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(typeid(T)));
  }

 protected:
  virtual bool put_state(std::type_index type, std::shared_ptr<void> state) = 0;
  virtual std::shared_ptr<void> get_state(std::type_index type) const = 0;
};

// The answer channel of one command call. Copies share one answer: the first
// ok() or fail() wins, later ones are ignored. When the last copy goes away
// unanswered, the call fails with "Command {} gave no answer", so no page
// waits forever. Any thread may answer.
class Reply {
 public:
  // Receives the one answer as JSON text: ok with the value, or not ok with
  // the failure text as a JSON string or the failure's report.
  using Sink = std::function<void(bool ok, std::string json)>;

  Reply(std::string command, std::string window, std::shared_ptr<AppHandle> app, Sink sink)
      : state_(std::make_shared<State>(std::move(command), std::move(window), std::move(app), std::move(sink))) {}

  // Resolves the call with `value` (null when the command has no result).
  void ok(const nlohmann::json& value = nullptr) const { state_->answer(true, text_of(value)); }

  // Resolves the call with the JSON text `json` as it is (a record written
  // in its own key order); the text must be one valid JSON value.
  void ok_json(std::string json) const { state_->answer(true, std::move(json)); }

  // Rejects the call with the failure text `message`.
  void fail(const std::string& message) const { state_->answer(false, text_of(message)); }

  // Rejects the call with a failure's report, the JSON object text
  // `report`, whose "message" is the failure text: the page reads its kind.
  void fail_report(std::string report) const { state_->answer(false, std::move(report)); }

  // Whether ok() or fail() has been called.
  bool answered() const { return state_->done.load(); }

  // The full command name, "plugin:{plugin}|{command}".
  const std::string& command() const { return state_->command; }

  // The label of the window whose page made the call.
  const std::string& window() const { return state_->window; }

  // The application, for commands that act on it.
  const std::shared_ptr<AppHandle>& app() const { return state_->app; }

 private:
  static std::string text_of(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  struct State {
    State(std::string c, std::string w, std::shared_ptr<AppHandle> a, Sink s)
        : command(std::move(c)), window(std::move(w)), app(std::move(a)), sink(std::move(s)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (!done.load()) answer(false, text_of("Command " + command + " gave no answer"));
    }
    void answer(bool ok, std::string json) {
      if (done.exchange(true)) return;
      if (sink) sink(ok, std::move(json));
    }
    std::string command;
    std::string window;
    std::shared_ptr<AppHandle> app;
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// A command body: the text of the call's JSON argument object as the page
// sent it ("{}" when it sent none) and its answer channel. It runs on a
// worker thread of the framework and may block; it answers through
// `reply`, now or later, from any thread.
using CommandHandler = std::function<void(std::string_view args_json, Reply reply)>;

// A command body that takes the argument object as a JSON value.
using JsonHandler = std::function<void(const nlohmann::json& args, Reply reply)>;

// Command bodies of JSON values as command handlers: text that is no JSON
// rejects the call with "invalid JSON arguments for command {command}".
inline std::vector<std::pair<std::string, CommandHandler>> json_commands(
    std::vector<std::pair<std::string, JsonHandler>> bodies) {
  std::vector<std::pair<std::string, CommandHandler>> out;
  for (auto& [name, body] : bodies) {
    out.emplace_back(std::move(name), [body = std::move(body)](std::string_view args_json, Reply reply) {
      nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
      if (args.is_discarded()) return reply.fail("invalid JSON arguments for command " + reply.command());
      body(args, std::move(reply));
    });
  }
  return out;
}

// A plugin: the page calls its commands as "plugin:{name}|{command}".
struct Plugin {
  std::string name;
  // Command name (without the plugin prefix) and body, in registration order.
  std::vector<std::pair<std::string, CommandHandler>> commands;
  // Runs once on the main thread while the application is built, in plugin
  // registration order, before any window exists. May be empty.
  std::function<void(const std::shared_ptr<AppHandle>& app)> setup;
};

}  // namespace mivo_shell
