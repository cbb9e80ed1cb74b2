/*
 * Turns each fault handed to the process-wide hook into a two-field JSON text and emits it through
 * the host.
 */
#include "fault_report.hpp"

#include <utility>

#include "mivo/json_writer.hpp"
#include "mivo/text.hpp"

namespace mivo::plugin::detail {

namespace {

struct ErrorReportPayload {
  std::string message;
  std::string context;
};

// The fields are written in the order listed here.
constexpr auto json_shape(json::Type<ErrorReportPayload>) {
  using namespace json;
  return record<ErrorReportPayload>("ErrorReportPayload", field("message", &ErrorReportPayload::message),
                                    field("context", &ErrorReportPayload::context));
}

}  // namespace

std::string error_report_payload(const FaultReport& report) {
  return json::write(ErrorReportPayload{utf8_lossy(report.message), utf8_lossy(report.where)});
}

void install_fault_report(std::shared_ptr<Host> host) {
  // The hook shares ownership of the host and calls it without a null test, so a host must be
  // given.
  set_fault_hook([host = std::move(host)](const FaultReport& report) {
    // A failure to emit has nowhere to go; the fault road swallows it.
    host->emit_json(kErrorReportEvent, error_report_payload(report));
  });
}

}  // namespace mivo::plugin::detail
