// The plugin's fault hook: every unexpected fault of the process reaches
// the interface as the application event "mivo-error-report".
#pragma once

#include <memory>
#include <string>

#include "mivo/fault.hpp"
#include "mivo_plugin/host.hpp"

namespace mivo::plugin::detail {

inline constexpr const char* kErrorReportEvent = "mivo-error-report";

// {"message", "context"} of a fault as compact JSON in that key order; text
// that is not UTF-8 is repaired so the report can always be sent.
std::string error_report_payload(const FaultReport& report);

// Makes the process-wide fault hook emit the report through `host`
// (replacing any earlier hook). The standard-error line is written by the
// fault road itself, before the hook runs.
void install_fault_report(std::shared_ptr<Host> host);

}  // namespace mivo::plugin::detail
