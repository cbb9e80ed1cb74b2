/*
 * Tells software GL from two signs, the environment value first and the device folder second.
 */
#include "render_mode.hpp"

#include <system_error>

namespace mivo_shell {
namespace fs = std::filesystem;

bool has_render_node(const fs::path& dri) {
  std::error_code ec;
  // Errors go to `ec` instead of being thrown, so a missing or unreadable folder counts as having
  // no render node.
  for (fs::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

bool gl_is_software_only(const char* always_software, const fs::path& dri) {
  if (always_software != nullptr) {
    std::string_view value(always_software);
    if (!value.empty() && value != "0") return true;
  }
  return !has_render_node(dri);
}

}  // namespace mivo_shell
