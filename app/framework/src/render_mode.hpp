// Whether web pages should be painted without accelerated compositing.
//
// Without a GPU the GL that WebKit composites with is Mesa's software
// rasteriser: every composited frame is then drawn twice on the CPU, once
// into layers and once more to put them together. Plain painting draws each
// change once; on such machines it costs the window about half the CPU
// while downloads update the list.
#pragma once

#include <filesystem>
#include <string_view>

namespace mivo_shell {

// True when `dri` (the DRM device folder) holds a render node, the device
// node that a GPU driver offers to unprivileged GL clients.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// True when GL can only be the software kind: Mesa is told to use software
// (`always_software`, the LIBGL_ALWAYS_SOFTWARE value, set and not "0" or
// empty) or the machine has no render node.
bool gl_is_software_only(const char* always_software, const std::filesystem::path& dri = "/dev/dri");

}  // namespace mivo_shell
