/*
 * Pins the exact JSON text of events and the behaviour of the channel that carries them. Two
 * tables pair event values with the string event_json must return: the first walks EventVariant in
 * declaration order, the second gives optional fields a value. The strings are compared whole and
 * not parsed, so key order, spacing and number format are part of the contract. The channel tests
 * then send through a Sender and read from its Receiver, covering order, closing from either end
 * and a timed wait.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mivo/event.hpp"

namespace {

using namespace mivo;
using namespace std::chrono_literals;

// Must describe the same report as kReportJson, because the failure cases put this value in and
// expect that text out; a change to one needs the same change in the other. Fields left alone here
// are pinned too: the three flags come out as false, and the unset path has no key at all.
ErrorReport sample_report() {
  ErrorReport r;
  r.domain = ErrorDomain::Http;
  r.kind = "Status";
  r.code = 20404;
  r.message = "http status 404 Not Found";
  r.http_status = 404;
  return r;
}

// The adjacent literals join into one complete object with its own closing brace. Cases that nest
// it behind "error" therefore append one more "}" to close the event around it.
constexpr const char* kReportJson =
    R"({"domain":"Http","kind":"Status","code":20404,"message":"http status 404 Not Found",)"
    R"("retryable":false,"requires_user_action":false,"transient":false,"http_status":404})";

struct EventCase {
  Event event;
  std::string json;
};

// A row's position is part of the check: row i must hold alternative i of EventVariant. Progress,
// for example, is row 4, so its index() must be 4. A new event type needs its row at the place
// where it is declared, not simply at the end.
TEST(EventJson, every_variant_writes_type_first_then_its_fields_in_order) {
  const std::string report = kReportJson;
  // Unset optionals follow two conventions here. TaskMetaUpdated and BrowserRequest keep the key
  // and write null, while Progress, TaskCompleted, TaskFailed, PluginFailed and
  // PluginExecutionStarted leave the key out.
  const std::vector<EventCase> cases = {
      {event::TaskAdded{"t1", "m3u8"}, R"({"type":"TaskAdded","task_id":"t1","kind":"m3u8"})"},
      {event::TaskStarted{"t1"}, R"({"type":"TaskStarted","task_id":"t1"})"},
      {event::TaskMetaUpdated{"t1", std::nullopt, std::nullopt, 42},
       R"({"type":"TaskMetaUpdated","task_id":"t1","name":null,"thumbnail":null,"size":42})"},
      {event::TaskResuming{"t1"}, R"({"type":"TaskResuming","task_id":"t1"})"},
      {event::Progress{"t1", 0.25, 1000, 7, std::nullopt},
       R"({"type":"Progress","task_id":"t1","progress":0.25,"speed":1000,"eta":7})"},
      {event::TaskCompleted{"t1", 99, std::nullopt}, R"({"type":"TaskCompleted","task_id":"t1","size":99})"},
      {event::TaskFailed{"t1", -1, "boom", std::nullopt},
       R"({"type":"TaskFailed","task_id":"t1","code":-1,"message":"boom"})"},
      {event::TaskStopped{"t1"}, R"({"type":"TaskStopped","task_id":"t1"})"},
      {event::OperationStarted{"t1", "http://a/x"}, R"({"type":"OperationStarted","task_id":"t1","url":"http://a/x"})"},
      {event::OperationCompleted{"t1", "http://a/x", 5},
       R"({"type":"OperationCompleted","task_id":"t1","url":"http://a/x","size":5})"},
      {event::OperationFailed{"t1", "http://a/x", 20404, "http status 404 Not Found", sample_report()},
       R"({"type":"OperationFailed","task_id":"t1","url":"http://a/x","code":20404,"message":"http status 404 Not Found","error":)" +
           report + "}"},
      {event::OperationStopped{"t1", "http://a/x"}, R"({"type":"OperationStopped","task_id":"t1","url":"http://a/x"})"},
      {event::Request{"r1", mivo::FolderPermissionPrompt{"/d/x.bin"}},
       R"({"type":"Request","id":"r1","name":"folder_permission","payload":{"path":"/d/x.bin"}})"},
      {event::OpenUrl{"https://x/"}, R"({"type":"OpenUrl","url":"https://x/"})"},
      {event::FailRetry{"t1", "https://x/", false},
       R"({"type":"FailRetry","task_id":"t1","url":"https://x/","incognito":false})"},
      {event::PluginStdout{"p", "line"}, R"({"type":"PluginStdout","plugin_id":"p","text":"line"})"},
      {event::PluginStderr{"exec", "oops"}, R"({"type":"PluginStderr","plugin_id":"exec","text":"oops"})"},
      {event::PluginFailed{"p", 50013, "plugin p exited with 3", std::nullopt},
       R"({"type":"PluginFailed","plugin_id":"p","code":50013,"message":"plugin p exited with 3"})"},
      {event::PluginLoaded{"p", "command", "unknown"},
       R"({"type":"PluginLoaded","plugin_id":"p","plugin_type":"command","version":"unknown"})"},
      {event::PluginValidationFailed{"p", "cmd_path must be absolute: x"},
       R"({"type":"PluginValidationFailed","plugin_id":"p","reason":"cmd_path must be absolute: x"})"},
      {event::PluginExecutionStarted{"p", std::nullopt}, R"({"type":"PluginExecutionStarted","plugin_id":"p"})"},
      {event::PluginExecutionCompleted{"p", true, 12},
       R"({"type":"PluginExecutionCompleted","plugin_id":"p","success":true,"duration_ms":12})"},
      {event::TaskAdState{"t1", 2, true, false},
       R"({"type":"TaskAdState","task_id":"t1","groups_detected":2,"cut":true,"locked":false})"},
      {event::M3u8PreviewReady{"t1", "http://127.0.0.1:9/playlist.m3u8"},
       R"({"type":"M3u8PreviewReady","task_id":"t1","url":"http://127.0.0.1:9/playlist.m3u8"})"},
      {event::BrowserRequest{"j",
                             "m3u8",
                             false,
                             "https://v/a.m3u8",
                             {},
                             "https://v/",
                             "Tab",
                             std::nullopt,
                             std::nullopt,
                             false,
                             std::nullopt,
                             std::nullopt},
       R"({"type":"BrowserRequest","job_id":"j","plugin_id":"m3u8","is_retry":false,"url":"https://v/a.m3u8","headers":[],)"
       R"("tab_url":"https://v/","tab_title":"Tab","filename":null,"meta_image":null,"incognito":false,"payload":null,"retry_task_id":null})"},
      {event::StorageNotice{"settings_damaged", "/d/settings.json.damaged"},
       R"({"type":"StorageNotice","kind":"settings_damaged","detail":"/d/settings.json.damaged"})"},
  };
  // The loop only visits rows that exist, so an event type added at the end of the variant without
  // a row would go unnoticed if the counts were not compared first.
  ASSERT_EQ(cases.size(), std::variant_size_v<EventVariant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Catches rows in the wrong place, which the text comparison alone would accept because each
    // row still matches its own string.
    EXPECT_EQ(cases[i].event.index(), i) << "declaration order";
    EXPECT_EQ(event_json(cases[i].event), cases[i].json) << "variant " << i;
  }
}

// The counterpart of the table above: keys that vanished there, such as file_url and warning, must
// appear last in their object once they have a value, and the nulls must turn into strings.
TEST(EventJson, optional_fields_appear_when_set) {
  struct Case {
    Event event;
    std::string json;
  };
  // Some rows pin formatting as well. A progress of 1.0 keeps its decimal point, headers become an
  // array of two-element arrays in the given order, and the OpenUrl row shows that quotes are
  // escaped with a backslash while the UTF-8 bytes C3 A9 pass through unchanged.
  const std::vector<Case> cases = {
      {event::Progress{"t", 1.0, 0, 0, "http://f/1"},
       R"({"type":"Progress","task_id":"t","progress":1.0,"speed":0,"eta":0,"file_url":"http://f/1"})"},
      {event::TaskCompleted{"t", 3, "warning.ts_no_ffmpeg"},
       R"({"type":"TaskCompleted","task_id":"t","size":3,"warning":"warning.ts_no_ffmpeg"})"},
      {event::TaskFailed{"t", 20404, "http status 404 Not Found", sample_report()},
       std::string(
           R"({"type":"TaskFailed","task_id":"t","code":20404,"message":"http status 404 Not Found","error":)") +
           kReportJson + "}"},
      {event::TaskMetaUpdated{"t", "Clip", "/c/x.png", 0},
       R"({"type":"TaskMetaUpdated","task_id":"t","name":"Clip","thumbnail":"/c/x.png","size":0})"},
      {event::PluginExecutionStarted{"p", nlohmann::json{{"a", 1}}},
       R"({"type":"PluginExecutionStarted","plugin_id":"p","input":{"a":1}})"},
      {event::BrowserRequest{"j",
                             "yt-dlp",
                             true,
                             "u",
                             {{"Cookie", "a=1"}, {"Referer", "r"}},
                             "t",
                             "T",
                             "f.mp4",
                             "http://i/x.jpg",
                             true,
                             "#EXTM3U",
                             "old"},
       R"({"type":"BrowserRequest","job_id":"j","plugin_id":"yt-dlp","is_retry":true,"url":"u","headers":[["Cookie","a=1"],["Referer","r"]],)"
       R"("tab_url":"t","tab_title":"T","filename":"f.mp4","meta_image":"http://i/x.jpg","incognito":true,"payload":"#EXTM3U","retry_task_id":"old"})"},
      {event::OpenUrl{"https://x/\"q\"/\xC3\xA9"}, "{\"type\":\"OpenUrl\",\"url\":\"https://x/\\\"q\\\"/\xC3\xA9\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.json);
}

// The name depends on which alternative is held and not on its contents, so default-constructed
// events serve as well as filled ones.
TEST(EventJson, type_name_is_the_variant_name) {
  EXPECT_EQ(Event(event::TaskStopped{"t"}).type_name(), "TaskStopped");
  EXPECT_EQ(Event(event::BrowserRequest{}).type_name(), "BrowserRequest");
  EXPECT_EQ(Event(event::TaskAdded{}).type_name(), "TaskAdded");
  // Consumers dispatch on the variant directly.
  const Event progress = event::Progress{"t", 0.5, 1, 2, std::nullopt};
  // The generic lambda is compiled once for each alternative. The requires test is decided at
  // compile time, so the access to task_id is discarded for events without that member; with a
  // plain if, those instantiations would not compile. The explicit return type is needed because
  // the two branches return different types.
  const std::string id = std::visit(
      [](const auto& e) -> std::string {
        if constexpr (requires { e.task_id; })
          return e.task_id;
        else
          return "";
      },
      progress);
  EXPECT_EQ(id, "t");
  EXPECT_TRUE(std::holds_alternative<event::Progress>(progress));
}

// All 1000 events are sent and the producer is joined before the first receive(), so this also
// requires that sending does not wait for a reader.
TEST(EventChannel, delivers_in_send_order_and_ends_when_every_sender_is_gone) {
  auto [tx, rx] = event::channel();
  // Held in an optional so that this sender can be destroyed at a chosen moment with reset().
  std::optional<event::Sender> copy = tx;
  // The lambda takes its own Sender by value, which makes three holders while the thread runs: tx,
  // the optional and the lambda.
  std::thread producer([copy = *copy] {
    for (int i = 0; i < 1000; ++i) copy.send(event::TaskStarted{std::to_string(i)});
  });
  producer.join();
  // The two senders left after the join go here, one destroyed and one overwritten by an empty
  // Sender. If either stayed, the receive() after the loop would have no end of channel to report.
  copy.reset();
  tx = event::Sender();
  // Closing must not discard what is queued: the events are read after the last sender has gone,
  // and only then does receive() come back empty.
  for (int i = 0; i < 1000; ++i) {
    auto e = rx.receive();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::get<event::TaskStarted>(*e).task_id, std::to_string(i));
  }
  EXPECT_FALSE(rx.receive().has_value()) << "closed once the last sender went";
}

TEST(EventChannel, sends_fail_quietly_once_the_receiver_is_gone) {
  auto [tx, rx] = event::channel();
  // True means that the channel took the event, not that anybody read it; this one is never
  // received.
  EXPECT_TRUE(tx.send(event::TaskStarted{"a"}));
  { event::Receiver gone = std::move(rx); }
  // The receiver was moved into a block-local variable and destroyed at the closing brace, so the
  // sender learns of it from the return value and not from an exception.
  EXPECT_FALSE(tx.send(event::TaskStarted{"b"}));
  EXPECT_FALSE(event::Sender().send(event::TaskStarted{"c"})) << "an empty sender sends nothing";
}

TEST(EventChannel, receive_for_gives_up_when_nothing_comes) {
  auto [tx, rx] = event::channel();
  // tx is still alive, so the empty result can only mean that the 20 ms ran out, not that the
  // channel closed. The send that follows shows that a timeout leaves the channel usable.
  EXPECT_FALSE(rx.receive_for(20ms).has_value());
  tx.send(event::OpenUrl{"u"});
  auto e = rx.receive_for(20ms);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type_name(), "OpenUrl");
}

}  // namespace
