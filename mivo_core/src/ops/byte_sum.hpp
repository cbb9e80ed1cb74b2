// Byte counts of a job that add up without wrapping.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace mivo {

// a + b, or the largest value when that does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A size as the store keeps it: the largest it can hold when it is larger.
inline std::int64_t as_db_size(std::uint64_t size) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace mivo
