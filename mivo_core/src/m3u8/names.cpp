// The names the rest of the application shares with the HLS engine: which
// URLs it takes, where a download's work folder lies and how much of it is
// there.
#include <fmt/format.h>

#include "mivo/m3u8.hpp"
#include "mivo/text.hpp"

namespace mivo::m3u8 {

bool is_m3u8_url(std::string_view url) {
  std::string_view path = url.substr(0, url.find('?'));
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  return ends(".m3u8") || ends(".m3u");
}

std::filesystem::path work_dir_for(const std::filesystem::path& output_dir, std::string_view name) {
  return output_dir / fmt::format("{}.mp4.mvd", name);
}

std::uint64_t count_segment_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = utf8_lossy(it->path().filename().string());
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".ts") == 0) ++count;
  }
  return count;
}

}  // namespace mivo::m3u8
