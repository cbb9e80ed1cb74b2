/*
 * Checks the choice between hardware and software GL, and the environment variable set for the
 * software case. Sandbox folders with empty files play the device folder, so the detection results
 * don't depend on the machine running the tests. The second test changes this process's real
 * environment, so it clears the variable before it starts and again at its end.
 */
#include "software_gl.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {
namespace fs = std::filesystem;
using mivo_shell::gl_is_software_only;
using mivo_shell::has_render_node;

TEST(SoftwareGl, is_told_by_the_render_node_or_mesas_switch) {
  mivo_test::Sandbox with_gpu;
  with_gpu.write("card0", "");
  with_gpu.write("renderD128", "");
  mivo_test::Sandbox cards_only;
  cards_only.write("card0", "");
  const fs::path missing = cards_only.path() / "no-such-folder";

  EXPECT_TRUE(has_render_node(with_gpu.path()));
  EXPECT_FALSE(has_render_node(cards_only.path()));  // a display-only device draws no GL
  EXPECT_FALSE(has_render_node(missing));

  struct Case {
    const char* always_software;
    fs::path dri;
    bool software;
  };
  // With a render node present, "1" and "true" turn software on while "0" and an unset switch do
  // not. Without one the answer is software whatever the switch says, even "0".
  const Case cases[] = {
      {nullptr, with_gpu.path(), false}, {"", with_gpu.path(), false},
      {"0", with_gpu.path(), false},     {"1", with_gpu.path(), true},
      {"true", with_gpu.path(), true},   {nullptr, cards_only.path(), true},
      {nullptr, missing, true},          {"0", missing, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gl_is_software_only(c.always_software, c.dri), c.software)
        << (c.always_software ? c.always_software : "(unset)") << " " << c.dri;
}

TEST(SoftwareGl, environment_keeps_what_the_user_set) {
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  mivo_shell::set_software_gl_environment();
  // Fatal on purpose: the next line builds a std::string from this pointer, which must not be
  // null.
  ASSERT_NE(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), nullptr);
  EXPECT_EQ(std::string(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")), "1");

  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);  // the user's choice
  mivo_shell::set_software_gl_environment();
  EXPECT_EQ(std::string(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")), "0");
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
}

}  // namespace
