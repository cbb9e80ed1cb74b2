// The installed yt-dlp version and the comparison of dotted versions.
#include "mivo/plugin_update.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "mivo/files.hpp"
#include "mivo/platform.hpp"
#include "mivo/text.hpp"

namespace mivo {

namespace fs = std::filesystem;

Result<fs::path> ytdlp_site_packages(std::string_view app_id) {
  auto data = application_data_dir();
  if (!data) return fail("cannot find data directory");
  // PythonEnv and PythonSetup build the same layout on their own, so a change of the Python
  // version must reach all of them.
  return *data / std::string(app_id) / "python" / "lib" / "python3.11" / "site-packages";
}

// An unreadable file and one without a version both give nullopt, which callers treat as not
// installed.
std::optional<std::string> local_ytdlp_version(const fs::path& site_packages) {
  std::optional<std::string> text = read_utf8_file(site_packages / "yt_dlp" / "version.py");
  if (!text) return std::nullopt;
  return ytdlp_version_in(*text);
}

// Finds the version without running Python: "__version__ = '2024.08.06'" gives 2024.08.06. The
// first line with both the name and "=" decides; if it has no quoted value, later lines are not
// tried.
std::optional<std::string> ytdlp_version_in(std::string_view version_py) {
  for (std::string_view line : split(version_py, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("__version__") == std::string_view::npos || line.find('=') == std::string_view::npos) continue;
    const std::size_t open = line.find_first_of("'\"");
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = line.find_first_of("'\"", open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

namespace {

// Pieces that aren't wholly digits, or don't fit 32 bits, are dropped: "2024.08.06.dev1" gives
// {2024, 8, 6}.
std::vector<std::uint32_t> numbers(std::string_view version) {
  std::vector<std::uint32_t> out;
  for (std::string_view piece : split(version, '.')) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) continue;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(value);
  }
  return out;
}

}  // namespace

// Compares number by number, so 2024.10.1 is newer than 2024.9.30. If one list begins the other,
// the longer is newer; equal lists give false.
bool version_newer(std::string_view a, std::string_view b) { return numbers(a) > numbers(b); }

// The base address must not end in a slash, or the result holds "//mivo/".
std::string manifest_url(std::string_view base_url, bool dev_channel) {
  return std::string(base_url) + "/mivo/" + (dev_channel ? "dev/" : "") + "plugins/yt-dlp/update.json";
}

}  // namespace mivo
