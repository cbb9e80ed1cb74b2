// The most the engine takes of any one item a server sends: where an item
// has no announced length, its kind's ceiling, which no real item of that
// kind reaches, so that no server can fill the disk or the memory with one
// endless answer. Past it the item fails as TooLarge.
#pragma once

#include <cstdint>

namespace mivo::body_limit {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A media segment of an HLS stream, a DASH fragment, a stream fetched whole.
inline constexpr std::uint64_t kSegment = 1024 * kMiB;
// A subtitle file or one subtitle segment.
inline constexpr std::uint64_t kSubtitle = 64 * kMiB;
// An HLS playlist, master or media (a day of two-second segments with long
// signed addresses stays far below).
inline constexpr std::uint64_t kPlaylist = 32 * kMiB;
// An HLS key (16 bytes; a server's page of text in its place is cut off).
inline constexpr std::uint64_t kKey = 64 * 1024;

}  // namespace mivo::body_limit
