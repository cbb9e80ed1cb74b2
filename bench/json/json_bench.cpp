// Compares the record writer and reader with nlohmann::json on the engine's
// hot shapes: a progress event written to text, a settings text read into a
// record. Prints nanoseconds per operation for both; the ratio is the figure.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"

namespace bench {

struct Progress {
  std::string task_id;
  double progress = 0;
  std::uint64_t speed = 0;
  std::uint64_t eta = 0;
  std::optional<std::string> file_url;
};
struct TaskStarted {
  std::string task_id;
};
using Event = std::variant<TaskStarted, Progress>;
constexpr auto json_shape(mivo::json::Type<Event>) {
  using namespace mivo::json;
  // The strings are the keys in the JSON text, and "type" carries the name of the alternative.
  // They must stay the same as the keys the nlohmann side sets by hand in main, or the two writers
  // would be timed on different output.
  return tagged<Event>(
      "Event", "type", alternative<TaskStarted>("TaskStarted", field("task_id", &TaskStarted::task_id)),
      alternative<Progress>("Progress", field("task_id", &Progress::task_id), field("progress", &Progress::progress),
                            field("speed", &Progress::speed), field("eta", &Progress::eta),
                            field("file_url", &Progress::file_url).skip_if_none()));
}

struct Settings {
  std::string download_dir;
  std::uint64_t concurrent_limit = 3;
  std::uint64_t bandwidth_limit = 0;
  bool resume_on_launch = true;
  std::uint32_t retries = 3;
  std::string queue_order = "top";
  std::vector<std::string> trusted_sites;
};
constexpr auto json_shape(mivo::json::Type<Settings>) {
  using namespace mivo::json;
  // Keys differ from the member names, as with "downloadFailRetries" for `retries`. The nlohmann
  // reader in main repeats these keys and the member defaults by hand, so a change here has to be
  // made there too.
  return record<Settings>(
             "Settings", field("downloadDir", &Settings::download_dir),
             field("concurrentLimit", &Settings::concurrent_limit), field("bandwidthLimit", &Settings::bandwidth_limit),
             field("resumeOnLaunch", &Settings::resume_on_launch), field("downloadFailRetries", &Settings::retries),
             field("queueOrder", &Settings::queue_order), field("trustedSites", &Settings::trusted_sites))
      .or_default();
}

// Gives the mean over the whole loop, the call to `fn` included: 200,000 rounds in 0.1 s come to
// 500 ns each. `fn` gets the round number so that it can vary its input.
template <class Fn>
double ns_per_op(int rounds, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn(i);
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
}

}  // namespace bench

int main() {
  using namespace bench;
  constexpr int kRounds = 200000;
  // Collects a result from each operation and decides the exit code, so the compiler can't drop
  // the timed work as unused.
  std::size_t sink = 0;

  // With no file_url the key is skipped, which is why the nlohmann side does not write one.
  Event ev = Progress{"3f2a9c1e-8b7d-4e6f-a5b4-c3d2e1f0a9b8", 0.4375, 1234567, 42, std::nullopt};
  std::string out;
  double mivo_write = ns_per_op(kRounds, [&](int i) {
    std::get<Progress>(ev).speed = static_cast<std::uint64_t>(i);
    // Clearing the string instead of making a new one lets the rounds reuse its buffer.
    out.clear();
    mivo::json::append(out, ev);
    sink += out.size();
  });
  double nlohmann_write = ns_per_op(kRounds, [&](int i) {
    const auto& p = std::get<Progress>(ev);
    // The ordered variant keeps the keys in insertion order; plain nlohmann::json would sort them.
    nlohmann::ordered_json j;
    j["type"] = "Progress";
    j["task_id"] = p.task_id;
    j["progress"] = p.progress;
    j["speed"] = static_cast<std::uint64_t>(i);
    j["eta"] = p.eta;
    out = j.dump();
    sink += out.size();
  });

  // "theme" has no field in Settings, so both readers also have to get past an unknown key.
  const std::string text = R"({"downloadDir":"/Users/someone/Downloads","concurrentLimit":5,"bandwidthLimit":0,)"
                           R"("resumeOnLaunch":true,"downloadFailRetries":3,"queueOrder":"top",)"
                           R"("trustedSites":["a.example","b.example"],"theme":"dark"})";
  // A quarter of the write rounds, 50,000; the result is still per operation, so the figures stay
  // comparable.
  double mivo_read = ns_per_op(kRounds / 4, [&](int) {
    auto s = mivo::json::read<Settings>(text);
    // A successful read adds 5, the limit in the text; a failed one adds nothing.
    sink += s ? s->concurrent_limit : 0;
  });
  double nlohmann_read = ns_per_op(kRounds / 4, [&](int) {
    auto j = nlohmann::json::parse(text);
    Settings s;
    // value() falls back to its second argument when the key is absent, which mirrors the defaults
    // in Settings.
    s.download_dir = j.value("downloadDir", std::string());
    s.concurrent_limit = j.value("concurrentLimit", std::uint64_t{3});
    s.bandwidth_limit = j.value("bandwidthLimit", std::uint64_t{0});
    s.resume_on_launch = j.value("resumeOnLaunch", true);
    s.retries = j.value("downloadFailRetries", std::uint32_t{3});
    s.queue_order = j.value("queueOrder", std::string("top"));
    s.trusted_sites = j.value("trustedSites", std::vector<std::string>());
    sink += s.concurrent_limit;
  });

  // The ratio is nlohmann's time over mivo's, so 900 ns against 300 ns prints 3.0x, and above 1
  // means mivo is faster.
  std::printf("write progress event: mivo_json %.0f ns, nlohmann %.0f ns (%.1fx)\n", mivo_write, nlohmann_write,
              nlohmann_write / mivo_write);
  std::printf("read settings text:   mivo_json %.0f ns, nlohmann %.0f ns (%.1fx)\n", mivo_read, nlohmann_read,
              nlohmann_read / mivo_read);
  return sink == 0;
}
