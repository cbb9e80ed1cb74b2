// Small services of the desktop: paths, colour tags, the window and the
// file manager. None needs the core.
#include "bodies.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "mivo/file_tags.hpp"

namespace mivo::plugin::bodies {
namespace {

// Whether the entry's metadata can be read, symbolic links followed.
bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Answer path_exists(Call&, const std::string& path) { return nlohmann::json(metadata_readable(path)); }

Answer set_file_tag(Call&, const std::string& path, std::uint8_t color) {
  // The tag writer's outcome is not reported.
  file_tags::set_color_tag(std::filesystem::path(path), color);
  return nlohmann::json(nullptr);
}

Answer focus_window(Call& call) {
  if (call.host) call.host->focus_window(call.caller.window);
  return nlohmann::json(nullptr);
}

Answer reveal_in_finder(Call& call, const std::string& path) {
  if (!metadata_readable(path)) return nlohmann::json(nullptr);
  if (!call.host) return fail("NSWorkspace unavailable");
  call.host->reveal_path(path);
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
