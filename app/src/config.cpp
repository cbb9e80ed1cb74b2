#include "config.hpp"

namespace mivo_app {

mivo_shell::AppConfig application_config() {
  mivo_shell::AppConfig config;
  config.product_name = "Mivo";
  config.version = "2.6.1";
  config.identifier = "app.corvalent.mivo";
  config.windows.push_back({.label = "main",
                            .url = "index.html",
                            .title = "Mivo 2",
                            .width = 1000,
                            .height = 700,
                            .min_width = 600,
                            .min_height = 400});
  config.package = {.name = "Mivo", .version = "2.6.1", .authors = "Morrin Team",
                    .description = "Mivo Download Manager"};
  return config;
}

}  // namespace mivo_app
