// What yt-dlp's standard error names, on the lines yt-dlp 2023.03.04 wrote
// for pages served on 127.0.0.1 (and a few its extractors write).
#include <gtest/gtest.h>

#include "mivo/ytdlp_failure.hpp"

namespace {

using mivo::FailureKind;
using mivo::ytdlp::failure_said;
using mivo::ytdlp::SaidFailure;

constexpr const char* kReport =
    "; please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue "
    "template. Confirm you are on the latest version using  yt-dlp -U";

TEST(YtdlpFailure, each_kind_is_named_by_the_words_yt_dlp_writes_for_it) {
  struct Case {
    std::string said;
    SaidFailure want;
  } cases[] = {
      {std::string("ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found (caused by "
                   "<HTTPError 404: 'Not Found'>)") +
           kReport,
       {FailureKind::HttpStatus, 404}},
      {std::string("ERROR: [generic] None: Unable to download webpage: HTTP Error 503: Service Unavailable") + kReport,
       {FailureKind::HttpStatus, 503}},
      {"ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno 111] Connection refused> (caused by "
       "URLError(ConnectionRefusedError(111, 'Connection refused')))",
       {FailureKind::CannotConnect, std::nullopt}},
      {"ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno -2] Name or service not known> "
       "(caused by URLError(gaierror(-2, 'Name or service not known')))",
       {FailureKind::CannotConnect, std::nullopt}},
      {"ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name "
       "resolution>",
       {FailureKind::CannotConnect, std::nullopt}},
      {"ERROR: Unable to download webpage: [Errno 104] Connection reset by peer", {FailureKind::CannotConnect}},
      {std::string("ERROR: [generic] None: Unable to download webpage: timed out (caused by "
                   "TimeoutError('timed out'))") +
           kReport,
       {FailureKind::TimedOut, std::nullopt}},
      {"WARNING: [generic] Falling back on generic information extractor\nERROR: Unsupported URL: "
       "http://127.0.0.1:35619/page",
       {FailureKind::NotAVideo, std::nullopt}},
      {"ERROR: [generic] None: 'not a url' is not a valid URL. Set --default-search \"ytsearch\" (or run  yt-dlp "
       "\"ytsearch:not a url\" ) to search YouTube",
       {FailureKind::NotAVideo, std::nullopt}},
      {"ERROR: [vimeo] 12345: No video formats found!", {FailureKind::NotAVideo, std::nullopt}},
      {"ERROR: [youtube] abc: Requested format is not available. Use --list-formats for a list of available formats",
       {FailureKind::NotAVideo, std::nullopt}},
      {"ERROR: [example] 1: This video is DRM protected", {FailureKind::Protected, std::nullopt}},
      {"ERROR: [example] 1: The URL has expired", {FailureKind::LinkExpired, std::nullopt}},
      // Words that name nothing this table knows.
      {"ERROR: [example] 1: something unheard of", {}},
      {"", {}},
      // An HTTP code needs its three digits, no more, and a status of HTTP.
      {"HTTP Error 40: x", {}},
      {"HTTP Error 4040: x", {}},
      {"HTTP Error 999: x", {}},
      {"http error 410: gone", {FailureKind::HttpStatus, 410}},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_said(c.said), c.want) << c.said;
}

// When one line names two things the more particular one wins: DRM and an
// expired address before the status they came with, a status before the
// time-out a retry ended with.
TEST(YtdlpFailure, the_more_particular_cause_wins_where_a_text_names_two) {
  EXPECT_EQ(failure_said("HTTP Error 403: Forbidden; This video is DRM protected").kind, FailureKind::Protected);
  EXPECT_EQ(failure_said("HTTP Error 410: Gone: the link expired").kind, FailureKind::LinkExpired);
  EXPECT_EQ(failure_said("HTTP Error 504: Gateway Time-out, then timed out"),
            (SaidFailure{FailureKind::HttpStatus, 504}));
  EXPECT_EQ(failure_said("connection refused; no video formats found").kind, FailureKind::CannotConnect);
}

}  // namespace
