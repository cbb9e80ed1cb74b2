#include "mivo/ytdlp_failure.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "mivo/text.hpp"

namespace mivo::ytdlp {

namespace {

bool says(std::string_view lower, std::string_view phrase) { return lower.find(phrase) != std::string_view::npos; }

template <std::size_t N>
bool says_any(std::string_view lower, const std::array<std::string_view, N>& phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view phrase) { return says(lower, phrase); });
}

// "http error {code}" anywhere, the code three digits from 100 to 599 not
// followed by another digit.
std::optional<std::uint16_t> http_error_code(std::string_view lower) {
  constexpr std::string_view kPrefix = "http error ";
  for (std::size_t at = lower.find(kPrefix); at != std::string_view::npos; at = lower.find(kPrefix, at + 1)) {
    const std::string_view rest = lower.substr(at + kPrefix.size());
    unsigned code = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    const bool three_digits = end == rest.data() + 3;  // a longer run of digits ends later
    if (error == std::errc() && three_digits && code >= 100 && code <= 599) return static_cast<std::uint16_t>(code);
  }
  return std::nullopt;
}

// What Python's sockets and name lookups say when no answer comes at all.
constexpr std::array<std::string_view, 10> kCannotConnect = {
    "connection refused",
    "connection reset",
    "name or service not known",
    "temporary failure in name resolution",
    "no address associated with hostname",
    "nodename nor servname provided",
    "getaddrinfo failed",
    "network is unreachable",
    "no route to host",
    "remote end closed connection without response",
};

// yt-dlp's own words for an address that has nothing it can download.
constexpr std::array<std::string_view, 6> kNotAVideo = {
    "unsupported url",     "is not a valid url",       "no video formats found", "requested format is not available",
    "no suitable formats", "there's no video in this",
};

}  // namespace

SaidFailure failure_said(std::string_view said) {
  const std::string lower = to_lower_ascii(said);
  if (says(lower, "drm protected")) return {FailureKind::Protected, std::nullopt};
  if (says(lower, " expired")) return {FailureKind::LinkExpired, std::nullopt};
  if (auto code = http_error_code(lower)) return {FailureKind::HttpStatus, code};
  if (says_any(lower, kCannotConnect)) return {FailureKind::CannotConnect, std::nullopt};
  if (says(lower, "timed out")) return {FailureKind::TimedOut, std::nullopt};
  if (says_any(lower, kNotAVideo)) return {FailureKind::NotAVideo, std::nullopt};
  return {};
}

}  // namespace mivo::ytdlp
