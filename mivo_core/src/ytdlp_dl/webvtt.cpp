#include "mivo/ytdlp_webvtt.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mivo/text.hpp"

namespace mivo::ytdlp {
namespace {

using Millis = std::int64_t;
using Lines = std::vector<std::string_view>;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The latest time written: one whose hours still read back (9 digits).
constexpr Millis kLatest = Millis{999999999} * 3600000 + 3599999;
// MPEG-TS times are 33-bit counts of a 90 kHz clock.
constexpr std::uint64_t kMpegTsWrap = std::uint64_t{1} << 33;

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Line breaks of any kind ("\r\n", "\r", "\n") as "\n".
std::string normalize_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The blocks of a text: runs of lines between blank lines.
std::vector<Lines> blocks_of(std::string_view text) {
  std::vector<Lines> blocks;
  Lines current;
  for (std::string_view line : split(text, '\n')) {
    if (!is_blank(line)) {
      current.push_back(line);
    } else if (!current.empty()) {
      blocks.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

// Up to `most` digits as a number; none for anything else.
std::optional<std::int64_t> digits(std::string_view s, std::size_t most = 9) {
  if (s.empty() || s.size() > most) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "[hh:]mm:ss.ttt" in milliseconds.
std::optional<Millis> parse_timestamp(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view fraction = s.substr(dot + 1);
  if (fraction.empty() || fraction.size() > 3) return std::nullopt;
  auto frac = digits(fraction);
  if (!frac) return std::nullopt;
  for (std::size_t i = fraction.size(); i < 3; ++i) *frac *= 10;
  const std::vector<std::string_view> parts = split(s.substr(0, dot), ':');
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = digits(parts[i]);
    if (!n || (i > 0 && *n > 59)) return std::nullopt;
    total = total * 60 + *n;
  }
  return total * 1000 + *frac;
}

std::string format_timestamp(Millis ms) {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

// The difference between a segment's cue times and the media timeline:
// MPEGTS (90 kHz) minus LOCAL, from "X-TIMESTAMP-MAP=MPEGTS:n,LOCAL:t".
struct TimestampMap {
  std::uint64_t mpegts = 0;
  Millis local = 0;
};

std::optional<TimestampMap> parse_timestamp_map(std::string_view line) {
  constexpr std::string_view kTag = "X-TIMESTAMP-MAP=";
  if (!line.starts_with(kTag)) return std::nullopt;
  std::optional<std::uint64_t> mpegts;
  std::optional<Millis> local;
  for (std::string_view piece : split(line.substr(kTag.size()), ',')) {
    std::string_view item = trim(piece);
    if (item.starts_with("MPEGTS:")) {
      const auto ticks = digits(item.substr(7), 12);
      if (!ticks) return std::nullopt;
      mpegts = static_cast<std::uint64_t>(*ticks) % kMpegTsWrap;
    } else if (item.starts_with("LOCAL:")) {
      local = parse_timestamp(item.substr(6));
      if (!local) return std::nullopt;
    }
  }
  if (!mpegts || !local) return std::nullopt;
  return TimestampMap{*mpegts, *local};
}

// How far a segment's cues move to reach the timeline of the reference
// segment's map; a counter that wrapped in between counts on.
Millis shift_between(const TimestampMap& reference, const TimestampMap& map) {
  std::uint64_t ticks = map.mpegts;
  if (ticks + kMpegTsWrap / 2 < reference.mpegts) ticks += kMpegTsWrap;
  const auto delta_ticks = static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(reference.mpegts);
  return delta_ticks / 90 - (map.local - reference.local);
}

struct Cue {
  std::optional<std::string_view> id;
  Millis start = 0;
  Millis end = 0;
  std::string_view settings;
  Lines payload;
};

bool contains_arrow(std::string_view line) { return line.find("-->") != std::string_view::npos; }

// A cue block: an optional identifier line, then "start --> end [settings]",
// then its text. None for a block that is no cue or whose timing is unreadable.
std::optional<Cue> parse_cue(const Lines& block) {
  Cue cue;
  std::size_t timing = 0;
  if (!contains_arrow(block[0])) {
    if (block.size() < 2 || !contains_arrow(block[1])) return std::nullopt;
    cue.id = block[0];
    timing = 1;
  }
  std::string_view line = block[timing];
  auto arrow = line.find("-->");
  auto start = parse_timestamp(trim(line.substr(0, arrow)));
  std::string_view rest = trim(line.substr(arrow + 3));
  auto space = rest.find_first_of(" \t");
  auto end = parse_timestamp(rest.substr(0, space));
  if (!start || !end || *end < *start) return std::nullopt;
  cue.start = *start;
  cue.end = *end;
  if (space != std::string_view::npos) cue.settings = trim(rest.substr(space));
  cue.payload.assign(block.begin() + static_cast<std::ptrdiff_t>(timing) + 1, block.end());
  return cue;
}

bool is_header_line(std::string_view line) {
  if (!line.starts_with("WEBVTT")) return false;
  return line.size() == 6 || line[6] == ' ' || line[6] == '\t';
}

std::string block_text(const Lines& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

}  // namespace

Result<std::string> join_webvtt_segments(const std::vector<std::string>& segments) {
  std::vector<std::string> kept_blocks;  // STYLE and REGION blocks, then cues
  std::set<std::string> seen_cues;
  std::optional<TimestampMap> reference;
  bool any_cue = false;
  bool any_text = false;

  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view raw = segments[i];
    if (raw.starts_with(kBom)) raw.remove_prefix(kBom.size());
    if (trim(raw).empty()) continue;  // an empty segment holds no cue
    const std::string text = normalize_breaks(raw);
    std::vector<Lines> blocks = blocks_of(text);
    if (blocks.empty() || blocks.front().front().data() != text.data() || !is_header_line(blocks.front().front())) {
      return fail(fmt::format("segment {} is not WebVTT", i));
    }

    Millis shift = 0;
    for (std::string_view line : blocks.front()) {
      if (auto map = parse_timestamp_map(line)) {
        if (!reference) reference = map;
        shift = shift_between(*reference, *map);
        break;
      }
    }

    for (std::size_t b = 1; b < blocks.size(); ++b) {
      const Lines& block = blocks[b];
      auto cue = parse_cue(block);
      if (!cue) {
        // Styles and regions must stand before every cue.
        const bool style = block.front().starts_with("STYLE") || block.front().starts_with("REGION");
        if (style && !any_cue && i == 0) kept_blocks.push_back(block_text(block));
        continue;
      }
      const Millis start = std::max<Millis>(0, cue->start + shift);
      const Millis end = cue->end + shift;
      if (end < start || end > kLatest) continue;  // wholly before the timeline's start, or beyond reading
      std::string timing = format_timestamp(start) + " --> " + format_timestamp(end);
      if (!cue->settings.empty()) timing += " " + std::string(cue->settings);
      const std::string payload = block_text(cue->payload);
      if (!seen_cues.insert(timing + "\n" + payload).second) continue;  // repeated by the next segment
      std::string out = cue->id ? std::string(*cue->id) + "\n" : std::string();
      out += timing;
      if (!payload.empty()) out += "\n" + payload;
      kept_blocks.push_back(std::move(out));
      any_cue = true;
      any_text = any_text || !payload.empty();
    }
  }
  if (!any_text) return fail("no cues");

  std::string out = "WEBVTT\n";
  for (const auto& block : kept_blocks) out += "\n" + block + "\n";
  return out;
}

}  // namespace mivo::ytdlp
