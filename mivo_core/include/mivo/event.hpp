// Everything the back end tells the interface on its own initiative: one
// Event enumeration of 26 variants, its compact JSON form ({"type":...}
// first, then the fields in declared order) and the unbounded channel that
// carries it from every sender to the single forwarder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "mivo/credential_headers.hpp"
#include "mivo/error.hpp"
#include "mivo/json_record.hpp"
#include "mivo/prompts.hpp"
#include "mivo/sync.hpp"

namespace mivo {
namespace event {

// The first alternative of EventVariant, so a default-constructed Event holds a TaskAdded with
// empty strings. Like the other event structs it is an aggregate: senders fill it by position or
// by member name, and reordering members of the same type would silently swap their values in
// positional initialisers.
struct TaskAdded {
  std::string task_id;
  std::string kind;
};
// Has the same single member as TaskResuming and TaskStopped; the C++ type alone tells them apart,
// and it becomes the "type" value in the JSON. They stay separate structs because the converting
// constructor of the variant picks the alternative by type.
struct TaskStarted {
  std::string task_id;
};
// An update is written whole: a name or thumbnail that is none still appears as a null key, so the
// reader sees the same four fields each time.
struct TaskMetaUpdated {
  std::string task_id;
  std::optional<std::string> name;       // written as null when none
  std::optional<std::string> thumbnail;  // written as null when none
  // Not optional, so a size that was never filled in is sent as 0 and looks the same as a real
  // size of 0.
  std::uint64_t size = 0;
};
struct TaskResuming {
  std::string task_id;
};
struct Progress {
  std::string task_id;
  double progress = 0.0;
  std::uint64_t speed = 0;
  std::uint64_t eta = 0;
  // Differs from the null optionals of TaskMetaUpdated: when none, the key itself is missing, so a
  // reader must test for its presence and not for null.
  std::optional<std::string> file_url;  // left out when none
};
struct TaskCompleted {
  std::string task_id;
  std::uint64_t size = 0;
  // Set on a task that did complete; a failure travels as TaskFailed instead.
  std::optional<std::string> warning;  // left out when none
};
// Carries the failure in two layers: code and message are written in each such event, while the
// optional report adds the domain, the kind and the retry flags. The report has a code and message
// of its own, and nothing here keeps the two pairs equal, so the sender fills both.
struct TaskFailed {
  std::string task_id;
  // Starts at 0, unlike ErrorReport::code, which starts at -1; a sender that sets only the report
  // sends 0 here.
  std::int32_t code = 0;
  std::string message;
  std::optional<ErrorReport> error;  // left out when none
};
struct TaskStopped {
  std::string task_id;
};
// The operation events name their operation by task_id and url together, since they carry no
// operation id; the url must therefore be the same text from start to end for a reader to match
// them.
struct OperationStarted {
  std::string task_id;
  std::string url;
};
struct OperationCompleted {
  std::string task_id;
  std::string url;
  std::uint64_t size = 0;
};
// The same layout as TaskFailed with the url added, so one task can report failures of several
// addresses apart from its own outcome.
struct OperationFailed {
  std::string task_id;
  std::string url;
  std::int32_t code = 0;
  std::string message;
  std::optional<ErrorReport> error;  // left out when none
};
struct OperationStopped {
  std::string task_id;
  std::string url;
};
// The id stands beside the prompt's own keys in one flat object, which lets an answer be matched
// to the question that was asked.
struct Request {
  std::string id;
  Prompt prompt;  // written as "name" and "payload"
};
struct OpenUrl {
  std::string url;
};
struct FailRetry {
  std::string task_id;
  std::string url;
  bool incognito = false;
};
struct PluginStdout {
  std::string plugin_id;
  std::string text;
};
struct PluginStderr {
  std::string plugin_id;
  std::string text;
};
// The plugin counterpart of TaskFailed, with the plugin's id in place of the task's; the same rule
// of code and message first and an optional report holds.
struct PluginFailed {
  std::string plugin_id;
  std::int32_t code = 0;
  std::string message;
  std::optional<ErrorReport> error;  // left out when none
};
struct PluginLoaded {
  std::string plugin_id;
  std::string plugin_type;
  std::string version;
};
struct PluginValidationFailed {
  std::string plugin_id;
  std::string reason;
};
struct PluginExecutionStarted {
  std::string plugin_id;
  // An empty optional and an optional holding a JSON null are different values: only the empty one
  // counts as none and drops the key.
  std::optional<nlohmann::json> input;  // left out when none
};
struct PluginExecutionCompleted {
  std::string plugin_id;
  // Starts as false, so a run counts as successful only when the sender says so.
  bool success = false;
  std::uint64_t duration_ms = 0;
};
struct TaskAdState {
  std::string task_id;
  std::uint64_t groups_detected = 0;
  bool cut = false;
  bool locked = false;
};
struct M3u8PreviewReady {
  std::string task_id;
  std::string url;
};
// Its four optional members are written as null when none, so the JSON has the same keys for each
// request. is_retry and retry_task_id are independent members: nothing here ties a true flag to a
// set id, and a reader has to check both.
struct BrowserRequest {
  std::string job_id;
  std::string plugin_id;
  bool is_retry = false;
  std::string url;
  HttpHeaders headers;
  std::string tab_url;
  std::string tab_title;
  std::optional<std::string> filename;    // null when none
  std::optional<std::string> meta_image;  // null when none
  bool incognito = false;
  // A string and not a nested JSON value, unlike the input of PluginExecutionStarted; a reader
  // that expects structure inside it has to parse it separately.
  std::optional<std::string> payload;        // null when none
  std::optional<std::string> retry_task_id;  // null when none
};

// What the user must know about the files that keep the downloads and
// settings: "database_damaged", "settings_damaged" and "rules_damaged"
// (detail: where the unreadable file is kept), "database_log_damaged" (the
// latest writes, in a log that could not be read; detail: where it is
// kept), "database_refusing" (detail: the store's reason; writes are kept
// and retried) and "database_accepting" (the kept writes went in).
struct StorageNotice {
  // A plain string and not an enumeration, so the compiler does not catch a misspelt kind; senders
  // must use the exact words listed above.
  std::string kind;
  std::string detail;
};

}  // namespace event

using EventVariant =
    std::variant<event::TaskAdded, event::TaskStarted, event::TaskMetaUpdated, event::TaskResuming, event::Progress,
                 event::TaskCompleted, event::TaskFailed, event::TaskStopped, event::OperationStarted,
                 event::OperationCompleted, event::OperationFailed, event::OperationStopped, event::Request,
                 event::OpenUrl, event::FailRetry, event::PluginStdout, event::PluginStderr, event::PluginFailed,
                 event::PluginLoaded, event::PluginValidationFailed, event::PluginExecutionStarted,
                 event::PluginExecutionCompleted, event::TaskAdState, event::M3u8PreviewReady, event::BrowserRequest,
                 event::StorageNotice>;

// One event; its index() is the variant's position in declaration order.
struct Event : EventVariant {
  using EventVariant::EventVariant;

  // The variant's name, the value of "type" ("TaskStarted").
  std::string_view type_name() const;
};

namespace event {

// Each shape binds a literal JSON key to a member pointer, so renaming a member leaves the JSON
// alone while changing the literal changes what the interface receives. These functions sit in the
// namespace of their structs, where argument-dependent lookup finds them through the template
// argument of json::Type. For example, a TaskAdded with task_id "t1" and kind "http" reads
// {"type":"TaskAdded","task_id":"t1","kind":"http"}.
constexpr auto json_shape(json::Type<TaskAdded>) {
  return json::alternative<TaskAdded>("TaskAdded", json::field("task_id", &TaskAdded::task_id),
                                      json::field("kind", &TaskAdded::kind));
}
constexpr auto json_shape(json::Type<TaskStarted>) {
  return json::alternative<TaskStarted>("TaskStarted", json::field("task_id", &TaskStarted::task_id));
}
// No skip_if_none on name and thumbnail: that is what turns a none into a null. Adding it would
// make the keys vanish for a reader that expects them.
constexpr auto json_shape(json::Type<TaskMetaUpdated>) {
  using T = TaskMetaUpdated;
  return json::alternative<T>("TaskMetaUpdated", json::field("task_id", &T::task_id), json::field("name", &T::name),
                              json::field("thumbnail", &T::thumbnail), json::field("size", &T::size));
}
constexpr auto json_shape(json::Type<TaskResuming>) {
  return json::alternative<TaskResuming>("TaskResuming", json::field("task_id", &TaskResuming::task_id));
}
// While file_url is none the object ends after "eta"; the other four fields are present even at
// zero.
constexpr auto json_shape(json::Type<Progress>) {
  using T = Progress;
  return json::alternative<T>("Progress", json::field("task_id", &T::task_id), json::field("progress", &T::progress),
                              json::field("speed", &T::speed), json::field("eta", &T::eta),
                              json::field("file_url", &T::file_url).skip_if_none());
}
constexpr auto json_shape(json::Type<TaskCompleted>) {
  using T = TaskCompleted;
  return json::alternative<T>("TaskCompleted", json::field("task_id", &T::task_id), json::field("size", &T::size),
                              json::field("warning", &T::warning).skip_if_none());
}
// The report becomes a nested object under "error", and it leaves out its own unset fields by the
// same skip_if_none rule, so a disk failure can show "path" without "http_status".
constexpr auto json_shape(json::Type<TaskFailed>) {
  using T = TaskFailed;
  return json::alternative<T>("TaskFailed", json::field("task_id", &T::task_id), json::field("code", &T::code),
                              json::field("message", &T::message), json::field("error", &T::error).skip_if_none());
}
constexpr auto json_shape(json::Type<TaskStopped>) {
  return json::alternative<TaskStopped>("TaskStopped", json::field("task_id", &TaskStopped::task_id));
}
constexpr auto json_shape(json::Type<OperationStarted>) {
  using T = OperationStarted;
  return json::alternative<T>("OperationStarted", json::field("task_id", &T::task_id), json::field("url", &T::url));
}
constexpr auto json_shape(json::Type<OperationCompleted>) {
  using T = OperationCompleted;
  return json::alternative<T>("OperationCompleted", json::field("task_id", &T::task_id), json::field("url", &T::url),
                              json::field("size", &T::size));
}
constexpr auto json_shape(json::Type<OperationFailed>) {
  using T = OperationFailed;
  return json::alternative<T>("OperationFailed", json::field("task_id", &T::task_id), json::field("url", &T::url),
                              json::field("code", &T::code), json::field("message", &T::message),
                              json::field("error", &T::error).skip_if_none());
}
constexpr auto json_shape(json::Type<OperationStopped>) {
  using T = OperationStopped;
  return json::alternative<T>("OperationStopped", json::field("task_id", &T::task_id), json::field("url", &T::url));
}
// flatten() puts the prompt's "name" and "payload" next to "id" instead of under a "prompt" key.
// The prompt's keys share one object with "type" and "id", so a prompt must not use those two
// names.
constexpr auto json_shape(json::Type<Request>) {
  return json::alternative<Request>("Request", json::field("id", &Request::id),
                                    json::field("prompt", &Request::prompt).flatten());
}
constexpr auto json_shape(json::Type<OpenUrl>) {
  return json::alternative<OpenUrl>("OpenUrl", json::field("url", &OpenUrl::url));
}
constexpr auto json_shape(json::Type<FailRetry>) {
  using T = FailRetry;
  return json::alternative<T>("FailRetry", json::field("task_id", &T::task_id), json::field("url", &T::url),
                              json::field("incognito", &T::incognito));
}
constexpr auto json_shape(json::Type<PluginStdout>) {
  using T = PluginStdout;
  return json::alternative<T>("PluginStdout", json::field("plugin_id", &T::plugin_id), json::field("text", &T::text));
}
constexpr auto json_shape(json::Type<PluginStderr>) {
  using T = PluginStderr;
  return json::alternative<T>("PluginStderr", json::field("plugin_id", &T::plugin_id), json::field("text", &T::text));
}
constexpr auto json_shape(json::Type<PluginFailed>) {
  using T = PluginFailed;
  return json::alternative<T>("PluginFailed", json::field("plugin_id", &T::plugin_id), json::field("code", &T::code),
                              json::field("message", &T::message), json::field("error", &T::error).skip_if_none());
}
constexpr auto json_shape(json::Type<PluginLoaded>) {
  using T = PluginLoaded;
  return json::alternative<T>("PluginLoaded", json::field("plugin_id", &T::plugin_id),
                              json::field("plugin_type", &T::plugin_type), json::field("version", &T::version));
}
constexpr auto json_shape(json::Type<PluginValidationFailed>) {
  using T = PluginValidationFailed;
  return json::alternative<T>("PluginValidationFailed", json::field("plugin_id", &T::plugin_id),
                              json::field("reason", &T::reason));
}
constexpr auto json_shape(json::Type<PluginExecutionStarted>) {
  using T = PluginExecutionStarted;
  return json::alternative<T>("PluginExecutionStarted", json::field("plugin_id", &T::plugin_id),
                              json::field("input", &T::input).skip_if_none());
}
constexpr auto json_shape(json::Type<PluginExecutionCompleted>) {
  using T = PluginExecutionCompleted;
  return json::alternative<T>("PluginExecutionCompleted", json::field("plugin_id", &T::plugin_id),
                              json::field("success", &T::success), json::field("duration_ms", &T::duration_ms));
}
constexpr auto json_shape(json::Type<TaskAdState>) {
  using T = TaskAdState;
  return json::alternative<T>("TaskAdState", json::field("task_id", &T::task_id),
                              json::field("groups_detected", &T::groups_detected), json::field("cut", &T::cut),
                              json::field("locked", &T::locked));
}
constexpr auto json_shape(json::Type<M3u8PreviewReady>) {
  using T = M3u8PreviewReady;
  return json::alternative<T>("M3u8PreviewReady", json::field("task_id", &T::task_id), json::field("url", &T::url));
}
// The field order repeats the member order of the struct; keep the two in step when adding a
// field, as the JSON follows this list and not the struct.
constexpr auto json_shape(json::Type<BrowserRequest>) {
  using T = BrowserRequest;
  return json::alternative<T>("BrowserRequest", json::field("job_id", &T::job_id),
                              json::field("plugin_id", &T::plugin_id), json::field("is_retry", &T::is_retry),
                              json::field("url", &T::url), json::field("headers", &T::headers),
                              json::field("tab_url", &T::tab_url), json::field("tab_title", &T::tab_title),
                              json::field("filename", &T::filename), json::field("meta_image", &T::meta_image),
                              json::field("incognito", &T::incognito), json::field("payload", &T::payload),
                              json::field("retry_task_id", &T::retry_task_id));
}
constexpr auto json_shape(json::Type<StorageNotice>) {
  using T = StorageNotice;
  return json::alternative<T>("StorageNotice", json::field("kind", &T::kind), json::field("detail", &T::detail));
}

}  // namespace event

// Lists the alternatives in the order of EventVariant, from TaskAdded at index 0 through Progress
// at 4 to StorageNotice at 25. A new event needs its struct, its json_shape, a place in
// EventVariant and the same place here. This function comes after the shapes above because it
// names each of them through shape_of.
constexpr auto json_shape(json::Type<Event>) {
  using json::shape_of;
  return json::tagged<Event>(
      "Event", "type", shape_of<event::TaskAdded>, shape_of<event::TaskStarted>, shape_of<event::TaskMetaUpdated>,
      shape_of<event::TaskResuming>, shape_of<event::Progress>, shape_of<event::TaskCompleted>,
      shape_of<event::TaskFailed>, shape_of<event::TaskStopped>, shape_of<event::OperationStarted>,
      shape_of<event::OperationCompleted>, shape_of<event::OperationFailed>, shape_of<event::OperationStopped>,
      shape_of<event::Request>, shape_of<event::OpenUrl>, shape_of<event::FailRetry>, shape_of<event::PluginStdout>,
      shape_of<event::PluginStderr>, shape_of<event::PluginFailed>, shape_of<event::PluginLoaded>,
      shape_of<event::PluginValidationFailed>, shape_of<event::PluginExecutionStarted>,
      shape_of<event::PluginExecutionCompleted>, shape_of<event::TaskAdState>, shape_of<event::M3u8PreviewReady>,
      shape_of<event::BrowserRequest>, shape_of<event::StorageNotice>);
}

// The compact JSON text of an event, as the interface receives it.
std::string event_json(const Event& event);

namespace event {

// The event channel: many senders, one receiver (the forwarder), first in
// first out; it closes when the last sender is gone.
using Sender = ChannelSender<Event>;
using Receiver = ChannelReceiver<Event>;
// The sender is the first of the pair. It counts as a sender like any other, so whoever keeps it
// keeps the channel open, and a receiver waiting for the close goes on waiting until it is
// destroyed too.
inline std::pair<Sender, Receiver> channel() { return make_channel<Event>(); }

}  // namespace event

using EventSender = event::Sender;
using EventReceiver = event::Receiver;

}  // namespace mivo
