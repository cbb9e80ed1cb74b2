// The start-up arguments of the task core, kept read-only for its life.
#pragma once

#include <optional>
#include <string>

namespace mivo {

struct CoreConfig {
  // The SQLite database file; its folder also holds "settings.json" and
  // "rules.json".
  std::string db_path;
  // The application's data directory: the download folder while the
  // setting downloadDir is empty, the output folder of the core's own
  // task bodies and the parent of the thumbnail cache.
  std::string data_dir;
  // Names the per-user support folder (managed tools, Python runtime).
  std::optional<std::string> bundle_id;
  // Smallest change of the progress fraction that by itself makes a task
  // body report progress.
  double progress_delta = 0.01;
};

}  // namespace mivo
