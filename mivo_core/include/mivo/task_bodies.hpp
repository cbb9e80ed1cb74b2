// The core's two built-in task bodies: a URL task fetched as one file by
// the direct downloader, and a job task whose manifest is planned and run
// by the operation runner. Install them with
// core.set_task_bodies(builtin_task_bodies(plugins)); the core calls a body
// once it holds its download permit and has marked the task "Running".
#pragma once

#include <optional>

#include "mivo/core.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/plugin_host.hpp"

namespace mivo {

// Fetches the task's URL into the data directory (named after the URL's
// last path segment, else "{id}.bin") and ends the task "Completed",
// "Stopped" (cancelled) or "Failed".
void run_direct_task(const Core& core, const TaskBodyInput& input, const TransferLimits& limits = {});

// Plans the task's manifest and runs it; ends the task "Completed" when
// every operation succeeded, "Failed" with "empty manifest" when nothing
// was planned, "Stopped" when it was paused or only cancellations kept it
// from completing, else "Failed" with the first failure's report.
void run_job_task(const Core& core, const TaskBodyInput& input, const std::optional<PluginHost>& plugins,
                  const TransferLimits& limits = {});

// Both bodies; job plugins come from `plugins` (none: no plugin runs).
TaskBodies builtin_task_bodies(std::optional<PluginHost> plugins, TransferLimits limits = {});

}  // namespace mivo
