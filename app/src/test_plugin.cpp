/*
 * Builds a plugin whose commands expose the reply path, event emission and desktop calls to
 * whoever drives the application. Each handler takes the call's JSON arguments and its own Reply,
 * acts through reply.app() or reply.window(), and then answers. Two handlers give no answer
 * themselves: one returns at once and one throws. The handlers capture nothing and share no state
 * here, so the commands need no order among them.
 */
#include "test_plugin.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace mivo_app {
namespace {

// Gives "" for arguments that are no object, for a missing key and for a value of another type:
// {"message": 5} reads as "". The contains test must come before args[key], because operator[] on
// a const json object is undefined for a missing key.
std::string text_arg(const nlohmann::json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
}

}  // namespace

mivo_shell::Plugin test_plugin() {
  using mivo_shell::Reply;
  using json = nlohmann::json;
  mivo_shell::Plugin p;
  p.name = "test";
  p.commands = mivo_shell::json_commands({
      // Answers its arguments and the label of the calling window.
      {"echo",
       [](const json& args, Reply reply) {
         // Each inner pair begins with a string, so the braces build a JSON object, not an array.
         reply.ok({{"args", args}, {"window", reply.window()}});
       }},
      {"fail", [](const json& args, Reply reply) { reply.fail(text_arg(args, "message")); }},
      // Answers `value` after `ms` milliseconds.
      {"delay",
       [](const json& args, Reply reply) {
         // The default covers only a missing "ms"; arguments that are no object, or a value that
         // is no number, make value() throw. The sleep holds the thread that runs this handler.
         std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
         reply.ok(args.value("value", json()));
       }},
      // Emits `event` `count` times from this worker thread, payloads 0..count-1.
      {"emit",
       [](const json& args, Reply reply) {
         int count = args.value("count", 1);
         // A count of zero or less emits nothing and is still answered as given.
         for (int i = 0; i < count; ++i) reply.app()->emit(text_arg(args, "event"), i);
         reply.ok(count);
       }},
      // Emits each of `payloads` on `event` once per round, spread evenly over
      // `interval_ms`, for `rounds` rounds; each copy carries "sent_ms", the
      // wall-clock milliseconds of its emission, for delay measurements.
      {"emit_paced",
       [](const json& args, Reply reply) {
         const std::string event = text_arg(args, "event");
         const json payloads = args.value("payloads", json::array());
         const int rounds = args.value("rounds", 1);
         const auto interval = std::chrono::milliseconds(args.value("interval_ms", 0));
         const auto n = static_cast<long>(std::max<std::size_t>(payloads.size(), 1));
         auto round_start = std::chrono::steady_clock::now();
         // The start moves by exactly one interval instead of being read from the clock again, so
         // a late emission does not shift the rounds after it.
         for (int r = 0; r < rounds; ++r, round_start += interval) {
           for (long i = 0; i < static_cast<long>(payloads.size()); ++i) {
             // With 4 payloads and an interval of 100 ms the offsets are 0, 25, 50 and 75 ms. A
             // moment already past returns at once, so a backlog goes out without gaps.
             std::this_thread::sleep_until(round_start + interval * i / n);
             json copy = payloads[static_cast<std::size_t>(i)];
             // Pacing uses the steady clock, but the stamp needs the system clock, whose epoch a
             // receiver in another process shares. A payload must be an object or null, since a
             // string key on any other JSON value throws.
             copy["sent_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
             reply.app()->emit(event, copy);
           }
         }
         reply.ok(rounds);
       }},
      {"window_visible",
       [](const json& args, Reply reply) { reply.ok(reply.app()->is_window_visible(text_arg(args, "label"))); }},
      {"set_badge",
       [](const json& args, Reply reply) {
         reply.app()->set_badge(text_arg(args, "text"));
         reply.ok();
       }},
      {"request_attention",
       [](const json&, Reply reply) {
         reply.app()->request_attention(reply.window());
         reply.ok();
       }},
      {"focus_window",
       [](const json&, Reply reply) {
         reply.app()->focus_window(reply.window());
         reply.ok();
       }},
      {"reveal_path",
       [](const json& args, Reply reply) {
         reply.app()->reveal_path(text_arg(args, "path"));
         reply.ok();
       }},
      {"pid", [](const json&, Reply reply) { reply.ok(static_cast<long long>(getpid())); }},
      // Returns without answering.
      {"drop_reply", [](const json&, Reply) {}},
      {"throw", [](const json&, Reply) { throw std::runtime_error("test plugin fault"); }},
  });
  return p;
}

}  // namespace mivo_app
