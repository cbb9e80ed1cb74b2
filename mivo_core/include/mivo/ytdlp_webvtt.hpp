// The WebVTT segments of an HLS subtitle rendition joined into one WebVTT
// file that ffmpeg can mux: one header, the cues of every segment in order,
// each cue once (segments repeat the cues that span their boundaries), and
// the times of segments that carry an X-TIMESTAMP-MAP put on the timeline
// of the first such segment. Pure: no input or output.
//
//   auto vtt = mivo::ytdlp::join_webvtt_segments({segment0, segment1});
//   // "WEBVTT\n\n00:00:00.080 --> 00:00:01.580\nHello there\n\n..."
#pragma once

#include <string>
#include <vector>

#include "mivo/result.hpp"

namespace mivo::ytdlp {

// Errors: "segment {} is not WebVTT" (its index, from 0) and "no cues" when
// no segment holds a cue with text, so no empty subtitle track is made.
// STYLE and REGION blocks before the first cue are kept; NOTE blocks and
// blocks that are no cue are dropped; cue identifiers and settings stay.
Result<std::string> join_webvtt_segments(const std::vector<std::string>& segments);

}  // namespace mivo::ytdlp
