// Argument reading shared by the framework's services. A missing or
// mistyped argument rejects the call with the same texts plugins use:
// "invalid args `{key}` for command `{command}`: {cause}".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../app_impl.hpp"
#include "mivo/result.hpp"
#include "mivo_shell/plugin.hpp"

namespace mivo_shell::services {

// The command's own name: "plugin:path|resolve_directory" -> "resolve_directory".
inline std::string short_name(const Reply& reply) {
  const std::string& full = reply.command();
  auto bar = full.find('|');
  return bar == std::string::npos ? full : full.substr(bar + 1);
}

inline void reject_arg(const Reply& reply, const std::string& key, const std::string& cause) {
  reply.fail(fmt::format("invalid args `{}` for command `{}`: {}", key, short_name(reply), cause));
}

// A text member `key` of `object`; absent or null gives an empty optional
// and `present` false. A value of another type rejects the call.
inline bool read_text(const nlohmann::json& object, const std::string& key, const Reply& reply,
                      std::optional<std::string>& out, bool required) {
  out.reset();
  auto it = object.is_object() ? object.find(key) : object.end();
  if (!object.is_object() || it == object.end() || it->is_null()) {
    if (!required) return true;
    reject_arg(reply, key, fmt::format("command {} missing required key {}", short_name(reply), key));
    return false;
  }
  if (!it->is_string()) {
    reject_arg(reply, key, fmt::format("invalid type: {}, expected a string", it->type_name()));
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Answers the call with the outcome of `done`: ok, or its failure text.
inline void answer(const Reply& reply, const mivo::Status& done) {
  if (done)
    reply.ok();
  else
    reply.fail(done.error());
}

// The framework's application object behind a reply.
inline std::shared_ptr<AppImpl> app_of(const Reply& reply) { return std::dynamic_pointer_cast<AppImpl>(reply.app()); }

}  // namespace mivo_shell::services
