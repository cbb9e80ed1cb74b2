#include "fault_report.hpp"

#include <utility>

#include "mivo/text.hpp"

namespace mivo::plugin::detail {

nlohmann::json error_report_payload(const FaultReport& report) {
  return nlohmann::json{{"message", utf8_lossy(report.message)}, {"context", utf8_lossy(report.where)}};
}

void install_fault_report(std::shared_ptr<Host> host) {
  set_fault_hook([host = std::move(host)](const FaultReport& report) {
    // A failure to emit has nowhere to go; the fault road swallows it.
    host->emit(kErrorReportEvent, error_report_payload(report));
  });
}

}  // namespace mivo::plugin::detail
