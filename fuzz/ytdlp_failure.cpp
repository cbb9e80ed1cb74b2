// What yt-dlp wrote to its standard error when it could not describe a
// page (the page's server and yt-dlp's own words): any text names one kind,
// an HTTP status only with that kind and only as a status code, and the same
// text names the same kind however its letters are cased.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/text.hpp"
#include "mivo/ytdlp_failure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mivo::ytdlp::SaidFailure said = mivo::ytdlp::failure_said(text);
  FUZZ_CHECK(said.http_status.has_value() == (said.kind == mivo::FailureKind::HttpStatus));
  if (said.http_status) FUZZ_CHECK(*said.http_status >= 100 && *said.http_status <= 599);
  FUZZ_CHECK(mivo::ytdlp::failure_said(mivo::to_lower_ascii(text)) == said);
  return 0;
}
