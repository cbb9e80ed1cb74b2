// The structured arguments of the commands that take one record instead of
// plain values. Their JSON keys are snake_case, unlike the camelCase keys of
// the invocation itself. Each record reads from an object (any key order,
// unknown keys ignored) or from an array of its fields in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "mivo/json_record.hpp"

namespace mivo::plugin {

// The start-up values of the back end (`init_core`'s `args`).
struct InitArgs {
  std::string db_path;
  std::string data_dir;
  std::uint64_t concurrent_limit = 0;
  std::uint64_t throttle_ms = 0;
  double progress_delta = 0.0;
  std::optional<std::string> bundle_id;  // absent or null: none

  bool operator==(const InitArgs&) const = default;
};

// An array of five leaves `bundle_id` out.
constexpr auto json_shape(json::Type<InitArgs>) {
  using json::field;
  return json::record<InitArgs>(
      "InitArgs", field("db_path", &InitArgs::db_path), field("data_dir", &InitArgs::data_dir),
      field("concurrent_limit", &InitArgs::concurrent_limit), field("throttle_ms", &InitArgs::throttle_ms),
      field("progress_delta", &InitArgs::progress_delta), field("bundle_id", &InitArgs::bundle_id).or_default());
}

// What the WebSocket server tells the browser extension (`start_ws_server`'s
// `args`).
struct WsStartArgs {
  std::string app_version;
  std::string device_id;
  std::optional<std::string> bundled_extension_version;  // absent or null: none

  bool operator==(const WsStartArgs&) const = default;
};

// An array of two leaves `bundled_extension_version` out.
constexpr auto json_shape(json::Type<WsStartArgs>) {
  using json::field;
  return json::record<WsStartArgs>(
      "WsStartArgs", field("app_version", &WsStartArgs::app_version), field("device_id", &WsStartArgs::device_id),
      field("bundled_extension_version", &WsStartArgs::bundled_extension_version).or_default());
}

// Where the managed Python runtime lives (`args` of `init_python`,
// `ensure_ytdlp` and `check_ytdlp_update`).
struct PythonInitArgs {
  std::string bundle_id;
  std::optional<std::string> resources_dir;  // absent or null: none

  bool operator==(const PythonInitArgs&) const = default;
};

// The array form always has both elements (`resources_dir` may be null).
constexpr auto json_shape(json::Type<PythonInitArgs>) {
  using json::field;
  return json::record<PythonInitArgs>("PythonInitArgs", field("bundle_id", &PythonInitArgs::bundle_id),
                                      field("resources_dir", &PythonInitArgs::resources_dir));
}

// One request to the thumbnail cache (`thumbnail`'s `input`): the key
// "mode" names the variant, its one field sits beside it.
struct ThumbnailPath {
  std::string url;  // answer {path} of the cached image, fetched when missing
  bool operator==(const ThumbnailPath&) const = default;
};
struct ThumbnailBase64 {
  std::string url;  // answer {base64} of the cached image's bytes
  bool operator==(const ThumbnailBase64&) const = default;
};
struct ThumbnailStoreBase64 {
  std::string base64;  // a data URL or bare Base64 to store; answer {path}
  bool operator==(const ThumbnailStoreBase64&) const = default;
};

struct ThumbnailIn : std::variant<ThumbnailPath, ThumbnailBase64, ThumbnailStoreBase64> {
  using variant::variant;
};

constexpr auto json_shape(json::Type<ThumbnailIn>) {
  using json::alternative;
  using json::field;
  return json::tagged<ThumbnailIn>(
      "ThumbnailIn", "mode", alternative<ThumbnailPath>("path", field("url", &ThumbnailPath::url)).described_as("Path"),
      alternative<ThumbnailBase64>("base64", field("url", &ThumbnailBase64::url)).described_as("Base64"),
      alternative<ThumbnailStoreBase64>("store_base64", field("base64", &ThumbnailStoreBase64::base64))
          .described_as("StoreBase64"));
}

}  // namespace mivo::plugin
