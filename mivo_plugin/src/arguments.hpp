// Reading a command's arguments out of the invocation's JSON object, with
// the texts the interface sees when one cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/json_reader.hpp"
#include "mivo/json_typescript.hpp"
#include "mivo/result.hpp"
#include "mivo_plugin/plugin.hpp"

namespace mivo::plugin::detail {

// "invalid args `{key}` for command `{command}`: {cause}"
inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

inline std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// How an argument's type is named in the command list.
template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return "array of text";
  else
    return std::string(json::shape_of<T>.name);
}

// A required argument: the key must be there.
template <class T>
struct Required {
  using value_type = T;
  std::string_view key;

  ArgumentInfo info() const { return {std::string(key), type_name<T>(), false}; }

  std::string wire_type(json::TypeScript& ts) const {
    return std::string(key) + ": " + ts.type<T>(json::Direction::read);
  }

  Result<T> read(const nlohmann::json& args, std::string_view command) const {
    const nlohmann::json* v = find(args);
    if (!v) return fail(invalid_args(key, command, missing_key(command, key)));
    auto r = json::read_embedded<T>(*v);
    if (!r) return fail(invalid_args(key, command, r.error().text));
    return r;
  }

  const nlohmann::json* find(const nlohmann::json& args) const {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
  }
};

// An optional argument: absent or null gives none.
template <class T>
struct Optional {
  using value_type = std::optional<T>;
  std::string_view key;

  ArgumentInfo info() const { return {std::string(key), type_name<T>(), true}; }

  std::string wire_type(json::TypeScript& ts) const {
    return std::string(key) + "?: " + ts.type<std::optional<T>>(json::Direction::read);
  }

  Result<std::optional<T>> read(const nlohmann::json& args, std::string_view command) const {
    const nlohmann::json* v = Required<T>{key}.find(args);
    if (!v) return std::optional<T>{};
    auto r = json::read_embedded<std::optional<T>>(*v);
    if (!r) return fail(invalid_args(key, command, r.error().text));
    return r;
  }
};

template <class T>
constexpr Required<T> arg(std::string_view key) {
  return {key};
}
template <class T>
constexpr Optional<T> opt(std::string_view key) {
  return {key};
}

}  // namespace mivo::plugin::detail
