// The two Finder attributes, com.apple.FinderInfo and the user tags, and the
// freedesktop tags that Linux file managers show beside them.
#include "mivo/file_tags.hpp"

#include <algorithm>
#include <ranges>
#include <vector>

#include <fmt/format.h>

#include "mivo/platform.hpp"
#include "mivo/text.hpp"

namespace mivo {
namespace {

constexpr std::string_view kFinderInfo = "com.apple.FinderInfo";
constexpr std::string_view kUserTags = "com.apple.metadata:_kMDItemUserTags";
constexpr std::string_view kXdgTags = "xdg.tags";  // stored as "user.xdg.tags"

void put_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The label string of colour 1..7 ("Gray\n1" .. "Orange\n7"); none for
// any other number.
std::optional<std::string_view> color_label(std::uint8_t colour) {
  static constexpr std::string_view kLabels[] = {"Gray\n1",   "Green\n2", "Purple\n3", "Blue\n4",
                                                 "Yellow\n5", "Red\n6",   "Orange\n7"};
  if (colour < 1 || colour > 7) return std::nullopt;
  return kLabels[colour - 1];
}

// The colour's name: its label string up to the line feed.
std::string_view colour_name(std::uint8_t colour) {
  const std::string_view label = *color_label(colour);
  return label.substr(0, label.find('\n'));
}

bool is_colour_name(std::string_view tag) {
  return std::ranges::any_of(std::views::iota(1, 8), [&](int c) { return tag == colour_name(c); });
}

void set_xdg_tags(const std::filesystem::path& path, std::uint8_t colour) {
  const auto current = get_xattr(path, kXdgTags);
  const auto next =
      file_tags::xdg_tags_with_colour(current ? std::optional<std::string_view>(*current) : std::nullopt, colour);
  if (!next || (current && *next == *current)) return;
  if (next->empty())
    (void)remove_xattr(path, kXdgTags);
  else
    (void)set_xattr(path, kXdgTags, *next);
}

}  // namespace

std::array<unsigned char, 32> finder_info_with_package_bit(std::optional<std::string_view> current) {
  std::array<unsigned char, 32> info{};
  if (current && current->size() == info.size()) std::copy(current->begin(), current->end(), info.begin());
  info[8] |= 0x10;
  return info;
}

void set_macos_package_bit(const std::filesystem::path& path) {
  const auto current = get_xattr(path, kFinderInfo);
  const auto info = finder_info_with_package_bit(current ? std::optional<std::string_view>(*current) : std::nullopt);
  (void)set_xattr(path, kFinderInfo, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()));
}

namespace file_tags {

std::optional<std::string> color_tag_plist(std::uint8_t colour) {
  const auto label = color_label(colour);
  if (!label) return std::nullopt;
  // A binary property list of two objects: the label string (object 0)
  // and an array holding it (object 1, the top object).
  const std::uint64_t length = label->size();
  std::string out = "bplist00";
  out.push_back(static_cast<char>(0x50 + length));  // ASCII string of `length` characters
  out.append(*label);
  out.push_back(static_cast<char>(0xA1));  // array of one element
  out.push_back(0x00);                     // one-byte reference to object 0
  put_be64(out, 8);                        // offset table
  put_be64(out, 9 + length);
  out.append(6, '\0');         // trailer
  out.push_back(8);            // offset table entry size
  out.push_back(1);            // object reference size
  put_be64(out, 2);            // number of objects
  put_be64(out, 1);            // top object
  put_be64(out, 11 + length);  // offset of the offset table
  return out;
}

std::optional<std::string> xdg_tags_with_colour(std::optional<std::string_view> current, std::uint8_t colour) {
  if (colour > 7) return std::nullopt;
  std::vector<std::string_view> kept;
  for (std::string_view tag : split(current.value_or(""), ','))
    if (!tag.empty() && !is_colour_name(tag)) kept.push_back(tag);
  if (colour != 0) kept.push_back(colour_name(colour));
  return fmt::format("{}", fmt::join(kept, ","));
}

void set_color_tag(const std::filesystem::path& path, std::uint8_t colour) {
  if (colour > 7) return;
  set_xdg_tags(path, colour);
  if (colour == 0) {
    (void)remove_xattr(path, kUserTags);
    return;
  }
  if (const auto plist = color_tag_plist(colour)) (void)set_xattr(path, kUserTags, *plist);
}

}  // namespace file_tags
}  // namespace mivo
