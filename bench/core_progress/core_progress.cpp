// Sends 100,000 progress updates for 10 tasks through a real core on a
// temporary folder, one reporting thread per task as the engines do, while
// a receiver drains the event channel; then pushes the same events through
// a bare event channel as the peer. Prints one JSON line:
// {"updates_per_second":N,"peer_channel_per_second":M}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mivo/core.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 10;
// Must divide evenly by kTasks: each reporter sends 100,000 / 10 = 10,000 updates, while the
// receiver waits for kUpdates events. A remainder would never be sent, and the receiver's join
// would hang.
constexpr int kUpdates = 100'000;
constexpr int kRounds = 3;

// Drains `count` events from `rx`.
std::thread drain(mivo::EventReceiver& rx, int count) {
  // Holds `rx` by reference, so the caller must keep the receiver alive until the returned thread
  // is joined. An empty receive() is not counted.
  return std::thread([&rx, count] {
    for (int seen = 0; seen < count;) {
      if (rx.receive()) ++seen;
    }
  });
}

double rate(Clock::duration elapsed) { return kUpdates / std::chrono::duration<double>(elapsed).count(); }

template <class Send>
double run_round(mivo::EventReceiver& rx, const std::vector<std::string>& ids, Send send) {
  // The receiver is started before the clock, so creating its thread is not timed.
  std::thread receiver = drain(rx, kUpdates);
  const auto start = Clock::now();
  std::vector<std::thread> reporters;
  for (int t = 0; t < kTasks; ++t) {
    // `t` is copied because the loop changes it while the threads run; the other captures are
    // references, which the joins below keep valid.
    reporters.emplace_back([&, t] {
      for (int i = 0; i < kUpdates / kTasks; ++i) send(ids[t], i);
    });
  }
  for (auto& r : reporters) r.join();
  // The clock is read after this join, so the rate covers delivery of the events and not just
  // sending them.
  receiver.join();
  return rate(Clock::now() - start);
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this has to be a writable string, and `root` is taken
  // from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "mivo-core-progress-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  ::unsetenv("MIVO_DEBUG_LOG");
  ::setenv("MIVO_APP_DATA_DIR", (root / "appdata").c_str(), 1);

  mivo::CoreConfig config;
  config.db_path = (root / "data" / "mivo.db").string();
  config.data_dir = (root / "data").string();
  auto [tx, rx] = mivo::event::channel();
  mivo::Core core = mivo::Core::create(config, tx);

  std::vector<std::string> ids;
  for (int t = 0; t < kTasks; ++t) {
    ids.push_back(fmt::format("00000000-0000-4000-8000-{:012}", t));
    core.register_download_task({.id = ids.back(), .kind = "m3u8", .url = fmt::format("https://v/{}.m3u8", t)});
  }
  // Empties the channel of what registering the tasks queued; otherwise those events would count
  // towards the first round's kUpdates.
  while (rx.try_receive()) {
  }

  double core_best = 0;
  double peer_best = 0;
  for (int round = 0; round < kRounds; ++round) {
    core_best =
        std::max(core_best, run_round(rx, ids, [&](const std::string& id, int i) {
                   // The cast to double avoids integer division, which would give 0 for each
                   // update; the last one, i = 9,999, reports 0.09999.
                   core.update_task_progress(id, 1'000'000, static_cast<std::uint64_t>(i), i / double(kUpdates));
                 }));
    auto [peer_tx, peer_rx] = mivo::event::channel();
    peer_best = std::max(peer_best, run_round(peer_rx, ids, [&](const std::string& id, int i) {
                           peer_tx.send(mivo::event::Progress{id, i / double(kUpdates), 1'000'000,
                                                              static_cast<std::uint64_t>(i), std::nullopt});
                         }));
  }

  std::printf("{\"updates_per_second\":%.0f,\"peer_channel_per_second\":%.0f}\n", core_best, peer_best);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
