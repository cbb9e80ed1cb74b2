/*
 * Estimates how far a segmented download has come from the files in its work folder, and derives a
 * file name from a URL. Both answer with an empty optional when the input does not allow a result.
 */
#include "mivo/file_tags.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/file_names.hpp"
#include "mivo/files.hpp"
#include "mivo/url.hpp"

namespace mivo {
namespace {

namespace fs = std::filesystem;

// The text after the last dot; a name whose only dot leads it (".ts") has
// no extension.
bool has_ts_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // Case matters and the extension must be last: "a.ts" counts, "a.TS" and "a.ts.part" do not.
  return name.compare(dot + 1, std::string::npos, "ts") == 0;
}

}  // namespace

std::optional<double> mvd_segment_progress(const fs::path& folder, std::string_view name) {
  const fs::path work = folder / fmt::format("{}.mp4.mvd", name);
  const auto text = read_file(work / "playlist.json");
  if (!text) return std::nullopt;
  // Parsing without exceptions, so a half-written playlist yields a discarded value instead of
  // throwing.
  const auto playlist = nlohmann::json::parse(*text, nullptr, false);
  if (playlist.is_discarded() || !playlist.is_object()) return std::nullopt;
  const auto segments = playlist.find("segments");
  // An empty list is refused because its size is the divisor below.
  if (segments == playlist.end() || !segments->is_array() || segments->empty()) return std::nullopt;

  std::error_code ec;
  fs::directory_iterator it(work / "segments", ec);
  if (ec) return std::nullopt;
  std::size_t finished = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_ts_extension(it->path().filename().string())) ++finished;
  }
  // With 30 of 120 segments present this is 0.25 * 0.9 = 0.225. The cap below matters when the
  // folder holds more .ts files than the playlist lists.
  const double fraction = static_cast<double>(finished) / static_cast<double>(segments->size()) * 0.9;
  return std::min(fraction, 0.9);
}

std::optional<std::string> safe_filename_from_url(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->pathname();
  // Trailing slashes are ignored: "/a/b.zip/" gives "b.zip", while a path of slashes alone gives
  // none.
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::size_t slash = path.rfind('/', last);
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string name = safe_name(path.substr(start, last + 1 - start), "");
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace mivo
