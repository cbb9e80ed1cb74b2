// A file's freedesktop tag list with a colour put in: the result never
// holds an empty tag or a second colour, keeps every other tag in its
// order, and putting the same colour in again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "mivo/file_tags.hpp"

namespace {

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> tags;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    tags.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto colour = static_cast<std::uint8_t>(data[0] % 10);
  const std::string_view current(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto next = mivo::file_tags::xdg_tags_with_colour(current, colour);
  FUZZ_CHECK(next.has_value() == (colour <= 7));
  if (!next) return 0;

  std::size_t colours = 0;
  std::vector<std::string_view> others;
  for (std::string_view tag : split(*next)) {
    FUZZ_CHECK(!tag.empty());
    const bool is_colour = mivo::file_tags::xdg_tags_with_colour(tag, 0) == std::string();
    if (is_colour)
      ++colours;
    else
      others.push_back(tag);
  }
  FUZZ_CHECK(colours == (colour == 0 ? 0u : 1u));
  std::vector<std::string_view> expected;
  for (std::string_view tag : split(current))
    if (!tag.empty() && mivo::file_tags::xdg_tags_with_colour(tag, 0) != std::string()) expected.push_back(tag);
  FUZZ_CHECK(others == expected);
  FUZZ_CHECK(mivo::file_tags::xdg_tags_with_colour(*next, colour) == next);
  return 0;
}
