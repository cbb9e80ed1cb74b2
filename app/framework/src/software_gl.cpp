/*
 * Decides once per process whether GL runs in software and, if so, adjusts the environment first
 * and each view's WebKit settings later; both steps rest on the same cached answer.
 */
#include "software_gl.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace mivo_shell {
namespace fs = std::filesystem;
namespace {

bool software_only() {
  // Later changes to the variable or the device folder have no effect.
  static const bool software = gl_is_software_only(std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  return software;
}

}  // namespace

bool has_render_node(const fs::path& dri) {
  std::error_code ec;
  // A missing or unreadable folder sets ec and counts as having no render node.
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

void set_software_gl_environment() {
  // The final 0 keeps an existing value, even an empty one.
  for (const auto& [name, value] : kSoftwareGlEnvironment)
    setenv(std::string(name).c_str(), std::string(value).c_str(), 0);
}

void prepare_software_gl_environment() {
  if (software_only()) set_software_gl_environment();
}

void tune_view_for_software_gl(WebKitSettings* settings) {
  if (!software_only()) return;
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view name = webkit_feature_get_identifier(feature);
    // Features are matched by name, so an unknown one is simply never met.
    if (name == "UseDamagingInformationForCompositing") webkit_settings_set_feature_enabled(settings, feature, TRUE);
    if (name == "AsyncOverflowScrolling") webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace mivo_shell
