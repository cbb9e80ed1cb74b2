// The job manifest of a custom task: text from the interface, stored with
// the task and read again on every resume. Any text must read (one that
// cannot becomes the empty manifest); what is accepted writes back and
// reads again to the same manifest; and every planned output is one name
// under the name rule, inside the output folder, never the same twice.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "scratch_folder.hpp"
#include "mivo/file_names.hpp"
#include "mivo/job_manifest.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"

namespace {

namespace fs = std::filesystem;

// Removed when the process ends, after the last input.
const fs::path& output_dir() {
  static const ScratchFolder folder("mivo-fuzz-manifest");
  return folder.path();
}

bool has_control_byte(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mivo::JobManifest manifest = mivo::read_job_manifest(text);
  if (auto accepted = mivo::json::read<mivo::JobManifest>(text)) {
    const std::string written = mivo::json::write(*accepted);
    auto again = mivo::json::read<mivo::JobManifest>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(mivo::json::write(*again) == written);
    FUZZ_CHECK(mivo::json::write(manifest) == written);
  } else {
    FUZZ_CHECK(manifest.version == 1u && manifest.files.empty() && !manifest.options && !manifest.meta);
  }

  const fs::path& out = output_dir();
  const auto plans = mivo::plan_operations(manifest, out, "task-1");
  FUZZ_CHECK(plans.size() <= 2 * manifest.files.size());
  std::set<fs::path> outputs;
  for (const mivo::OperationPlan& plan : plans) {
    switch (plan.kind) {
      case mivo::OperationKind::Probe:
        FUZZ_CHECK(!plan.output && !plan.plugin_id && !plan.plugin_args);
        continue;
      case mivo::OperationKind::Download:
        FUZZ_CHECK(plan.output && !plan.plugin_id && !plan.plugin_args);
        break;
      case mivo::OperationKind::Plugin:
        FUZZ_CHECK(plan.output && plan.plugin_id && !plan.headers && plan.segment_folder);
        FUZZ_CHECK(plan.segment_folder->parent_path() == out);
        break;
    }
    FUZZ_CHECK(plan.output->parent_path() == out);
    const std::string name = plan.output->filename().string();
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    FUZZ_CHECK(name.size() <= mivo::kOutsideNameBytes);
    FUZZ_CHECK(!has_control_byte(name));
    FUZZ_CHECK(mivo::safe_name(name, "") == name);
    FUZZ_CHECK(outputs.insert(*plan.output).second);
  }
  FUZZ_CHECK(mivo::job_run_options(manifest.options).parallel >= 1);
  return 0;
}
