// Job manifests: the JSON text of a job task (the files to fetch and the
// options of the whole job) and the operation plans made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/json_record.hpp"

namespace mivo {

struct JobFile {
  std::string url;
  std::optional<nlohmann::json> headers;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> kind;  // exactly "m3u8" marks an HLS playlist
  std::optional<std::string> plugin_id;
  std::optional<std::vector<std::string>> plugin_args;
};

constexpr auto json_shape(json::Type<JobFile>) {
  using json::field;
  using F = JobFile;
  return json::record<F>("JobFile", field("url", &F::url), field("headers", &F::headers).skip_if_none(),
                         field("file_name", &F::file_name).skip_if_none(), field("size", &F::size).skip_if_none(),
                         field("kind", &F::kind).skip_if_none(), field("plugin_id", &F::plugin_id).skip_if_none(),
                         field("plugin_args", &F::plugin_args).skip_if_none());
}

struct JobOptions {
  std::optional<std::uint64_t> parallel;
  std::optional<std::uint64_t> bandwidth_limit_bps;
  std::optional<bool> probe;
  std::optional<std::uint32_t> retry_max_attempts;
  std::optional<std::uint64_t> retry_backoff_ms;
  std::optional<std::uint64_t> retry_max_backoff_ms;
  std::optional<std::uint64_t> retry_jitter_ms;
};

constexpr auto json_shape(json::Type<JobOptions>) {
  using json::field;
  using O = JobOptions;
  return json::record<O>("JobOptions", field("parallel", &O::parallel).skip_if_none(),
                         field("bandwidth_limit_bps", &O::bandwidth_limit_bps).skip_if_none(),
                         field("probe", &O::probe).skip_if_none(),
                         field("retry_max_attempts", &O::retry_max_attempts).skip_if_none(),
                         field("retry_backoff_ms", &O::retry_backoff_ms).skip_if_none(),
                         field("retry_max_backoff_ms", &O::retry_max_backoff_ms).skip_if_none(),
                         field("retry_jitter_ms", &O::retry_jitter_ms).skip_if_none());
}

struct JobManifest {
  std::optional<std::uint32_t> version;
  std::vector<JobFile> files;
  std::optional<JobOptions> options;
  std::optional<nlohmann::json> meta;
};

constexpr auto json_shape(json::Type<JobManifest>) {
  using json::field;
  using M = JobManifest;
  return json::record<M>("JobManifest", field("version", &M::version).skip_if_none(),
                         field("files", &M::files).or_default(), field("options", &M::options).skip_if_none(),
                         field("meta", &M::meta).skip_if_none());
}

// The manifest of a job task's text; a text that cannot be read, for any
// reason, gives version 1 and nothing else.
JobManifest read_job_manifest(std::string_view text);

enum class OperationKind { Probe, Download, Plugin };

struct OperationPlan {
  std::string url;
  std::optional<std::filesystem::path> output;  // absent for a Probe
  std::optional<std::string> plugin_id;         // Plugin plans only
  std::optional<std::vector<std::string>> plugin_args;
  std::optional<nlohmann::json> headers;  // Probe and Download plans only
  OperationKind kind = OperationKind::Download;
  // Plugin plans: the folder of their segments, one of its own per plan.
  std::optional<std::filesystem::path> segment_folder;
};

// True when a job file is an HLS playlist: `kind` exactly "m3u8", or
// ".m3u8" anywhere in the lower-cased URL.
bool is_hls_job_file(const JobFile& file);

// The plans of a manifest's files, in file order, into `output_dir`
// (created for each file): a Plugin plan for an HLS playlist, otherwise a
// Download plan, after a Probe plan when the option `probe` is set. Output
// names come from `file_name` (its last component), else the URL's last
// path segment, else "{task_id}.bin"; a name already used by an earlier
// file of the job gets " (2)", " (3)" ... before its extension. The
// segments of the first Plugin plan go to "{task_id}_segments" in the
// same folder, those of later ones to "{task_id}_segments (2)" and so on.
std::vector<OperationPlan> plan_operations(const JobManifest& manifest, const std::filesystem::path& output_dir,
                                           std::string_view task_id);

// The option values a job runs with.
struct JobRunOptions {
  std::size_t parallel = 1;
  std::optional<std::uint64_t> job_byte_rate;
  std::uint32_t attempts = 3;
  std::uint64_t backoff_ms = 500;
  std::uint64_t max_backoff_ms = 30000;
  std::uint64_t jitter_ms = 100;
};

// The manifest's options with their defaults filled in.
JobRunOptions job_run_options(const std::optional<JobOptions>& options);

}  // namespace mivo
