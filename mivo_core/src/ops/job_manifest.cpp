#include "mivo/job_manifest.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "mivo/file_names.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/text.hpp"

namespace mivo {

namespace fs = std::filesystem;

JobManifest read_job_manifest(std::string_view text) {
  return json::read<JobManifest>(text).value_or(JobManifest{.version = 1});
}

bool is_hls_job_file(const JobFile& file) {
  if (file.kind && *file.kind == "m3u8") return true;
  return to_lower_ascii(file.url).find(".m3u8") != std::string::npos;
}

namespace {

// Only a plain name inside the output folder: the last component, under
// the name rule; none when the rule leaves nothing.
std::optional<std::string> usable_file_name(const std::optional<std::string>& file_name) {
  if (!file_name) return std::nullopt;
  std::string name = safe_name(fs::path(*file_name).filename().string(), "");
  if (name.empty()) return std::nullopt;
  return name;
}

// `name`, or "stem (n).ext" with the first n from 2 that `taken` lacks,
// within the name budget.
std::string unique_name(const std::string& name, std::set<std::string>& taken) {
  if (taken.insert(name).second) return name;
  const fs::path p(name);
  std::string stem = p.stem().string();
  std::string ext = p.extension().string();
  // An "extension" too long to keep whole is part of the stem.
  if (ext.size() > kNamePieceBytes + 1) {
    stem = name;
    ext.clear();
  }
  // Each name of the job is in `taken` once, so this ends.
  for (unsigned long long n = 2;; ++n) {
    std::string chosen = numbered_name(stem, n, ext);
    if (taken.insert(chosen).second) return chosen;
  }
}

}  // namespace

std::vector<OperationPlan> plan_operations(const JobManifest& manifest, const fs::path& output_dir,
                                           std::string_view task_id) {
  std::vector<OperationPlan> plans;
  std::set<std::string> taken;
  std::size_t plugin_plans = 0;
  const bool probe = manifest.options && manifest.options->probe.value_or(false);
  for (const JobFile& file : manifest.files) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);  // a failure surfaces when the output is opened

    std::string name = usable_file_name(file.file_name)
                           .value_or(safe_filename_from_url(file.url).value_or(fmt::format("{}.bin", task_id)));
    const fs::path output = output_dir / unique_name(name, taken);

    if (is_hls_job_file(file)) {
      // Two playlists of one job never fetch into the same segment files.
      ++plugin_plans;
      plans.push_back({.url = file.url,
                       .output = output,
                       .plugin_id = file.plugin_id.value_or("ffmpeg"),
                       .plugin_args = file.plugin_args,
                       .kind = OperationKind::Plugin,
                       .segment_folder =
                           output_dir / (plugin_plans == 1 ? fmt::format("{}_segments", task_id)
                                                           : fmt::format("{}_segments ({})", task_id, plugin_plans))});
      continue;
    }
    if (probe) plans.push_back({.url = file.url, .headers = file.headers, .kind = OperationKind::Probe});
    plans.push_back({.url = file.url, .output = output, .headers = file.headers, .kind = OperationKind::Download});
  }
  return plans;
}

JobRunOptions job_run_options(const std::optional<JobOptions>& options) {
  JobRunOptions run;
  if (!options) return run;
  if (options->parallel && *options->parallel > 1) run.parallel = static_cast<std::size_t>(*options->parallel);
  run.job_byte_rate = options->bandwidth_limit_bps;
  run.attempts = options->retry_max_attempts.value_or(3);
  run.backoff_ms = options->retry_backoff_ms.value_or(500);
  run.max_backoff_ms = options->retry_max_backoff_ms.value_or(30000);
  run.jitter_ms = options->retry_jitter_ms.value_or(100);
  return run;
}

}  // namespace mivo
