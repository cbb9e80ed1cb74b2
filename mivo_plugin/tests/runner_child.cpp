// A Mivo back end that starts HLS downloads through the command layer, in
// the order given, and then waits to be killed: the runner tests end it
// with SIGKILL in the middle of the downloads, as a crash or a forced quit
// would.
//   runner_child DATA_DIR URL...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mivo_plugin/plugin.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: runner_child DATA_DIR URL...\n");
    return 2;
  }
  const std::string dir = argv[1];
  mivo::plugin::Plugin plugin = mivo::plugin::init();
  nlohmann::json args = {{"db_path", dir + "/mivo.db"},
                         {"data_dir", dir},
                         {"concurrent_limit", 3},
                         {"throttle_ms", 500},
                         {"progress_delta", 0.01}};
  auto init = plugin.dispatch("init_core", {{"args", args}});
  if (!init || !*init) return 3;
  for (int i = 2; i < argc; ++i) {
    auto added = plugin.dispatch("add_url_task", {{"url", argv[i]}});
    if (!added || !*added) return 4;
    std::printf("task %s\n", (**added).value().get<std::string>().c_str());
    std::fflush(stdout);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
