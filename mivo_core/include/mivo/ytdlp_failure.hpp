// What went wrong when yt-dlp could not describe a page. yt-dlp is a
// program of its own that answers only with text and an exit code, so this
// is the one place where the engine reads a failure's words: its standard
// error is read once, here, and the failure goes on with its kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mivo/failure.hpp"

namespace mivo::ytdlp {

// The kind of failure yt-dlp's standard error names (the lines its errors
// print, "ERROR: [generic] ...: HTTP Error 404: Not Found ..."), the first
// that matches: a page protected by DRM is Protected; one that "expired"
// LinkExpired; "HTTP Error {code}" HttpStatus with that code (100..599);
// a connection refused, reset or unreachable, a host name that cannot be
// resolved CannotConnect; "timed out" TimedOut; an address that is no page
// of a video ("Unsupported URL", "is not a valid URL", no video formats
// found, the format asked for not available) NotAVideo; anything else
// Other. Letter case is not compared.
struct SaidFailure {
  FailureKind kind = FailureKind::Other;
  std::optional<std::uint16_t> http_status = std::nullopt;  // for HttpStatus

  bool operator==(const SaidFailure&) const = default;
};
SaidFailure failure_said(std::string_view said);

}  // namespace mivo::ytdlp
