// Advertisement detection for one HLS download: the playlist is split into
// discontinuity groups, one finished segment of each group is probed with
// ffprobe, and a group whose probe profile differs from the one that covers
// the most playing time is an advertisement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/m3u8_parser.hpp"

namespace mivo::m3u8 {

// One maximal run of consecutive segments with one discontinuity index.
struct GroupMeta {
  std::uint64_t disc_index = 0;
  std::uint64_t start = 0;  // position of its first segment
  std::uint64_t end = 0;    // position after its last segment
  double duration = 0;      // seconds

  bool operator==(const GroupMeta&) const = default;
};

struct ProbeProfile {
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_tenths = 0;

  bool operator==(const ProbeProfile&) const = default;
};

class AdDetector {
 public:
  // The groups of the playlist, no profile yet.
  explicit AdDetector(const MediaPlaylist& playlist);

  // Stores the profile of a discontinuity index; answers the new list of
  // advertisement ranges when it changed.
  std::optional<std::vector<AdRange>> ingest(std::uint64_t disc_index, ProbeProfile profile);

  // The ranges of the groups whose profile differs from the dominant one,
  // sorted by start.
  std::vector<AdRange> current_ad_ranges() const;

  const std::vector<GroupMeta>& groups() const { return groups_; }

 private:
  std::vector<GroupMeta> groups_;
  std::map<std::uint64_t, ProbeProfile> profiles_;
};

// The detector of one download, shared by its probe tasks.
struct SharedAdDetector {
  explicit SharedAdDetector(const MediaPlaylist& playlist) : detector(playlist) {}
  std::mutex mutex;
  AdDetector detector;
};

// Receives the complete current list of advertisement ranges.
using AdRangesFn = std::function<void(const std::vector<AdRange>&)>;

// The profile in ffprobe's JSON answer for the first video stream.
std::optional<ProbeProfile> parse_ffprobe_json(std::string_view ffprobe_stdout);

// "30000/1001" -> 300, "25" -> 250; nothing for texts that do not read.
std::optional<std::uint32_t> parse_frame_rate_tenths(std::string_view text);

// One probe task: runs ffprobe on a finished segment of discontinuity group
// `disc_index`, feeds the profile to the detector and, when the ranges
// change, calls `on_ad_ranges` (outside the detector's lock). Blocks until
// ffprobe ends; the pipeline runs each probe on a thread of its own. Never
// fails: a probe that cannot run leaves its group unclassified.
void probe_group(const std::filesystem::path& ffprobe, const std::shared_ptr<SharedAdDetector>& detector,
                 const AdRangesFn& on_ad_ranges, std::uint64_t disc_index, const std::filesystem::path& segment_file);

}  // namespace mivo::m3u8
