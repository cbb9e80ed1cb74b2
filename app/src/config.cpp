/*
 * Fills in the application's configuration from constants and build-time macros. In test builds
 * the environment can override the updater's endpoint and key before they are stored.
 */
#include "config.hpp"

#include <cstdlib>
#include <string>

#include "mivo/platform.hpp"

namespace mivo_app {
namespace {

#ifdef MIVO_TEST_BUILD
// Test builds take the update server and its key from the environment, so a
// test can serve updates from 127.0.0.1 signed with a key of its own.
std::string from_environment(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty still replaces the fallback; only an unset one keeps it.
  return value != nullptr ? std::string(value) : fallback;
}
#endif

}  // namespace

mivo_shell::AppConfig application_config() {
  mivo_shell::AppConfig config;
  config.product_name = "Mivo";
  config.version = application_version();
  config.identifier = std::string(mivo::kAppBundleId);
  // The label "main" is also the one the permission grants and the window hooks use, so it must
  // change together with them.
  config.windows.push_back({.label = "main",
                            .url = "index.html",
                            .title = "Mivo 2",
                            .width = 1000,
                            .height = 700,
                            .min_width = 600,
                            .min_height = 400});
  config.package = {.name = "Mivo",
                    .version = application_version(),
                    .authors = "Morrin Team",
                    .description = "Mivo Download Manager"};
  std::string endpoint = MIVO_UPDATE_ENDPOINT;
  std::string public_key = MIVO_UPDATE_PUBLIC_KEY;
#ifdef MIVO_TEST_BUILD
  endpoint = from_environment("MIVO_UPDATE_ENDPOINT", endpoint);
  public_key = from_environment("MIVO_UPDATE_PUBLIC_KEY", public_key);
  config.updater.allow_loopback_http = true;
#endif
  config.updater.endpoints = {endpoint};
  config.updater.public_key = public_key;
  return config;
}

}  // namespace mivo_app
