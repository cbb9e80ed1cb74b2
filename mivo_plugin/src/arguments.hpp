// Reading a command's arguments out of the text of the invocation's JSON
// object, each from its member's text, with the texts the interface sees
// when one cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include "mivo/json_reader.hpp"
#include "mivo/json_typescript.hpp"
#include "mivo/result.hpp"
#include "mivo_plugin/plugin.hpp"

namespace mivo::plugin::detail {

// "invalid args `{key}` for command `{command}`: {cause}"
inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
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

// "invalid JSON arguments for command plugin:mivo|{command}": the argument
// object's text is no JSON.
inline std::string invalid_json(std::string_view command) {
  return fmt::format("invalid JSON arguments for command plugin:{}|{}", kPluginName, command);
}

// The text of the argument `key` (its last one), or none.
inline const std::string_view* member_text(const std::vector<json::Member>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->text;
  return nullptr;
}

// Reads the text of argument `key` as a T.
template <class T>
Result<T> read_argument(std::string_view text, std::string_view key, std::string_view command) {
  auto read = json::read_embedded<T>(text);
  if (read) return read;
  // Passed over whole, a value's strings were not checked yet.
  if (!json::parse_value(text)) return fail(invalid_json(command));
  return fail(invalid_args(key, command, read.error().text));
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

  Result<T> read(const std::vector<json::Member>& members, std::string_view command) const {
    const std::string_view* text = member_text(members, key);
    if (!text) return fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
    return read_argument<T>(*text, key, command);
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

  Result<std::optional<T>> read(const std::vector<json::Member>& members, std::string_view command) const {
    const std::string_view* text = member_text(members, key);
    if (!text) return std::optional<T>{};
    return read_argument<std::optional<T>>(*text, key, command);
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
