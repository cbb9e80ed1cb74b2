// Drawing settings for machines whose GL is Mesa's software rasteriser.
//
// Without a GPU every frame the web view composites is drawn on the CPU, and
// the defaults suit a GPU: Skia paints layers through the emulated GPU, and
// the compositor redraws the whole window for every change. While hundreds of
// downloads redraw their progress that is most of the window's CPU time. On
// such machines the web process paints with Skia's own CPU rasteriser, the
// compositor redraws only the parts of a frame that changed, and scrolled
// areas scroll on the page's own thread: a long list then is no layer of its
// own for the compositor to keep in step, and a virtual list's new rows are
// drawn in the same frame as the scroll that brings them.
//
// Mesa's LP_NUM_THREADS=0 (rasterising on the calling thread) saved a little
// more, but with it the preview's video pipeline now and then locked up the
// page; it is left alone.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

namespace mivo_shell {

// True when `dri` (the DRM device folder) holds a render node, the device
// node that a GPU driver offers to unprivileged GL clients.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// True when GL can only be the software kind: Mesa is told to use software
// (`always_software`, the LIBGL_ALWAYS_SOFTWARE value, set and not "0" or
// empty) or the machine has no render node.
bool gl_is_software_only(const char* always_software, const std::filesystem::path& dri = "/dev/dri");

// The environment the web process starts with under software GL.
inline constexpr std::pair<std::string_view, std::string_view> kSoftwareGlEnvironment[] = {
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
};

// Sets kSoftwareGlEnvironment; a value the user has set already is kept.
void set_software_gl_environment();

// set_software_gl_environment() where GL is software only. Call before any
// thread starts: the web process inherits the environment when the first
// view loads.
void prepare_software_gl_environment();

// Under software GL: the view's compositor redraws only what changed, and its
// scrolled areas scroll on the page's thread. A WebKit without these
// features is left as it is.
void tune_view_for_software_gl(WebKitSettings* settings);

}  // namespace mivo_shell
