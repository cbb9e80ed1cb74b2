/*
 * Marks probable ad breaks in a playlist by comparing the video format of its discontinuity
 * groups. AdDetector first folds the segments into groups; probe_group then runs ffprobe on a
 * segment file, parses its JSON into a profile and has ingest store that under the group's
 * discontinuity index. Groups whose profile differs from the one covering the most time are
 * reported as half-open ranges of segment indexes. The ranges are worked out anew from all stored
 * profiles, so a later probe can reverse an earlier result.
 */
#include "mivo/m3u8_ad_probe.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "mivo/json_reader.hpp"
#include "mivo/process.hpp"
#include "mivo/text.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;
namespace {

// A path as the log lines show it: quoted, with escapes.
std::string quoted(const fs::path& path) { return json::detail::quoted_debug(utf8_lossy(path.string())); }

// A decimal floating-point number filling the whole text.
std::optional<double> read_decimal(std::string_view text) {
  // strtod reads nothing from an empty text and stops at its end, which the check below would take
  // for a complete number.
  if (text.empty()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // strtod also takes hexadecimal forms and leading blanks, which a frame
  // rate never has.
  if (std::isspace(static_cast<unsigned char>(copy.front())) || copy.find_first_of("xX") != std::string::npos) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> low_32_bits(const nlohmann::json& value) {
  // Wider values lose their upper bits: 4294967297 becomes 1. Negative numbers, fractions and
  // other types give nullopt.
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

AdDetector::AdDetector(const MediaPlaylist& playlist) {
  for (std::size_t i = 0; i < playlist.segments.size(); ++i) {
    const Segment& s = playlist.segments[i];
    // Only neighbouring segments are joined. Indexes 0, 0, 1, 1, 1 give the groups [0, 2) and [2,
    // 5); an index that returns later starts another group.
    if (!groups_.empty() && groups_.back().disc_index == s.discontinuity_index) {
      groups_.back().end = i + 1;
      groups_.back().duration += s.duration;
    } else {
      groups_.push_back({s.discontinuity_index, i, i + 1, s.duration});
    }
  }
}

std::optional<std::vector<AdRange>> AdDetector::ingest(std::uint64_t disc_index, ProbeProfile profile) {
  // Taken before the profile is stored, so that the caller hears only of real changes. The first
  // profile alone flags nothing and gives nullopt.
  const std::vector<AdRange> before = current_ad_ranges();
  profiles_[disc_index] = std::move(profile);
  std::vector<AdRange> after = current_ad_ranges();
  if (after == before) return std::nullopt;
  return after;
}

std::vector<AdRange> AdDetector::current_ad_ranges() const {
  if (profiles_.empty()) return {};
  struct Tally {
    const ProbeProfile* profile;
    double duration = 0;
    std::uint64_t groups = 0;
  };
  std::vector<Tally> tallies;
  for (const GroupMeta& g : groups_) {
    auto found = profiles_.find(g.disc_index);
    // A group not yet probed neither counts towards the dominant profile nor appears as an ad.
    if (found == profiles_.end()) continue;
    auto tally =
        std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return *t.profile == found->second; });
    if (tally == tallies.end()) {
      // Points into profiles_, which stays unchanged during this const method. The push may move
      // the tallies, so the iterator is taken again afterwards.
      tallies.push_back({&found->second});
      tally = std::prev(tallies.end());
    }
    tally->duration += g.duration;
    tally->groups += 1;
  }
  if (tallies.empty()) return {};
  // The first of those that cover the most time (then the most groups).
  const Tally& dominant = *std::ranges::max_element(tallies, [](const Tally& a, const Tally& b) {
    return a.duration < b.duration || (a.duration == b.duration && a.groups < b.groups);
  });
  // The groups lie in playlist order, so the ranges come out sorted.
  std::vector<AdRange> ranges;
  for (const GroupMeta& g : groups_) {
    auto found = profiles_.find(g.disc_index);
    // With segments of equal length, profile A on [0, 10) and [12, 30) and profile B on [10, 12),
    // A covers 28 segments against 2, and the result is (10, 12).
    if (found != profiles_.end() && !(found->second == *dominant.profile)) ranges.emplace_back(g.start, g.end);
  }
  return ranges;
}

std::optional<std::uint32_t> parse_frame_rate_tenths(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Without a slash, npos makes substr take the whole text, and the denominator stays 1.
  auto numerator = read_decimal(text.substr(0, slash));
  if (!numerator) return std::nullopt;
  double denominator = 1;
  if (slash != std::string_view::npos) {
    std::string_view rest = text.substr(slash + 1);
    // Anything after a second slash is ignored, so "30/1/5" reads as 30/1.
    auto d = read_decimal(rest.substr(0, rest.find('/')));
    if (!d) return std::nullopt;
    denominator = *d;
  }
  // A rate such as "0/0" is refused here, before the division.
  if (denominator == 0) return std::nullopt;
  // Saturating, as a float-to-unsigned conversion does: below 0 (and NaN)
  // gives 0, beyond the range the largest value.
  const double tenths = std::round(*numerator / denominator * 10.0);
  if (std::isnan(tenths) || tenths <= 0) return 0u;
  // Checked before the cast, because converting a double outside the target's range is undefined.
  if (tenths >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(tenths);
}

std::optional<ProbeProfile> parse_ffprobe_json(std::string_view ffprobe_stdout) {
  // With exceptions switched off, bad input comes back as a discarded value, which the next line
  // tests.
  auto json = nlohmann::json::parse(ffprobe_stdout, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto streams = json.find("streams");
  if (streams == json.end() || !streams->is_array() || streams->empty()) return std::nullopt;
  const nlohmann::json& first = streams->front();
  if (!first.is_object()) return std::nullopt;
  // A field that is absent reads as null, which no check below takes.
  const auto field = [&](const char* name) { return first.value(name, nlohmann::json()); };
  const auto w = low_32_bits(field("width"));
  const auto h = low_32_bits(field("height"));
  const nlohmann::json codec = field("codec_name");
  const nlohmann::json rate = field("r_frame_rate");
  if (!w || !h || !codec.is_string() || !rate.is_string()) return std::nullopt;
  auto fps = parse_frame_rate_tenths(rate.get_ref<const std::string&>());
  if (!fps) return std::nullopt;
  // All four fields are required; one that is missing or of the wrong type means no profile at
  // all.
  return ProbeProfile{codec.get<std::string>(), *w, *h, *fps};
}

void probe_group(const fs::path& ffprobe, const std::shared_ptr<SharedAdDetector>& detector,
                 const AdRangesFn& on_ad_ranges, std::uint64_t disc_index, const fs::path& segment_file) {
  fmt::print(stderr, "[ad] probing group disc_idx={} path={}\n", disc_index, quoted(segment_file));
  std::optional<ProbeProfile> profile;
  auto ran =
      run_process({.program = ffprobe,
                   .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height,codec_name,r_frame_rate", "-of", "json", segment_file.string()}});
  // Output is parsed only after a successful exit. If the process could not be run at all, only
  // the general failure line below is printed.
  if (ran && ran->exit.success()) {
    profile = parse_ffprobe_json(ran->out);
  } else if (ran) {
    fmt::print(stderr, "[ad_probe] ffprobe failed for {}: {}\n", quoted(segment_file), utf8_lossy(ran->err));
  }
  if (!profile) {
    fmt::print(stderr, "[ad] probe FAILED for disc_idx={}\n", disc_index);
    return;
  }
  fmt::print(stderr, "[ad] probe result disc_idx={} {}x{} {} fps_tenths={}\n", disc_index, profile->width,
             profile->height, profile->codec, profile->fps_tenths);
  std::optional<std::vector<AdRange>> changed;
  {
    // Covers only the update, so logging and the callback run without the mutex and a slow
    // callback does not block other probes.
    std::lock_guard lock(detector->mutex);
    changed = detector->detector.ingest(disc_index, std::move(*profile));
  }
  // Nullopt means nothing changed. An empty list is a change, as when ranges flagged earlier no
  // longer count as ads, and it is passed on.
  if (!changed) return;
  fmt::print(stderr, "[ad] classification updated: {}\n", *changed);  // "[(3, 5), (9, 12)]"
  if (on_ad_ranges) on_ad_ranges(*changed);
}

}  // namespace mivo::m3u8
