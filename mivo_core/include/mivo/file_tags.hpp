// Partial-download helpers and Finder attributes: the output a URL task's
// metadata names, how far an interrupted HLS download got, a file name
// from a URL, the package bit of a folder and a file's colour label. None
// of them reports an error: a failure gives an empty result or is ignored.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mivo/task_records.hpp"
#include "mivo/url_task_meta.hpp"

namespace mivo {

// The task meta of a URL spec, read as read_url_task_meta reads it (a key
// whose value has another type counts as absent); empty for a job spec, a
// spec without meta or meta that is not one JSON object.
UrlTaskMeta spec_url_meta(const TaskSpec& spec);

// The folder a URL task writes into: its meta's `output_dir`, else
// `download_dir` (the core's effective download folder).
std::string output_folder(const UrlTaskMeta& meta, std::string_view download_dir);

// (name, folder) of a URL task's output: the meta's `name` and its
// output_folder; none without a name.
std::optional<std::pair<std::string, std::string>> spec_mvd_target(const TaskSpec& spec,
                                                                   std::string_view default_folder);

// Progress of an interrupted HLS download of `name` in `folder`, read from
// its work folder "{name}.mp4.mvd": finished "*.ts" segments over the
// playlist's segment count, scaled to 0..0.9. None when the cached
// playlist or the segment folder cannot be read, or the playlist is empty.
std::optional<double> mvd_segment_progress(const std::filesystem::path& folder, std::string_view name);

// The last non-empty piece of an absolute URL's serialised path
// ("https://h/media/clip.mp4?x" gives "clip.mp4"), escapes left as they
// are, under the name rule of file_names.hpp; none when the URL does not
// parse, its path has no such piece or the rule leaves nothing of it.
std::optional<std::string> safe_filename_from_url(std::string_view url);

// The 32-byte Finder information `current` with the package bit (0x10 of
// byte 8) set; a missing value or one of another length starts from zeros.
std::array<unsigned char, 32> finder_info_with_package_bit(std::optional<std::string_view> current);

// Sets the package bit in the Finder information of `path` itself (a
// symbolic link is not followed). Errors are ignored.
void set_macos_package_bit(const std::filesystem::path& path);

namespace file_tags {

// The binary property list that holds the single label of colour 1..7;
// none for any other number.
std::optional<std::string> color_tag_plist(std::uint8_t colour);

// The freedesktop tag list (the comma-separated names of "user.xdg.tags",
// which Linux file managers read) `current` with its colour names ("Gray"
// .. "Orange") replaced by the one of `colour` (1..7), or removed for 0;
// the other tags keep their order. Empty when no tag is left; none for 8
// and above (nothing changes).
std::optional<std::string> xdg_tags_with_colour(std::optional<std::string_view> current, std::uint8_t colour);

// Gives `path` itself the one colour label `colour` (1..7), replacing its
// labels, as the Finder's tag list and as a freedesktop tag; 0 removes
// them (other freedesktop tags stay); 8 and above do nothing. Errors are
// ignored.
void set_color_tag(const std::filesystem::path& path, std::uint8_t colour);

}  // namespace file_tags
}  // namespace mivo
