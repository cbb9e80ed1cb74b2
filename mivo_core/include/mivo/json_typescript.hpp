// TypeScript declarations of the JSON forms declared by `json_shape`
// (mivo/json_record.hpp), so the interface's types come from the same
// declaration as the reader and the writer.
//
// A record becomes an interface with its keys in declared order, an
// enumeration a union of its names, a tagged choice a union of one interface
// per alternative (the tag key holding the alternative's name). An
// alternative whose C++ type has its own `json_shape` is named by it
// ("TaskStarted"); one given inline is named by the choice and its
// alternative ("ThumbnailInPath"). An adjacently tagged choice is a union of
// `{ tag: 'name'; content: Type }`, and a record with a flattened choice the
// intersection of its other keys with that union.
//
// Keys follow the rules of the side that handles the value:
// - written by the back end: a `.skip_if_none()` key may be absent, any other
//   std::optional member is always there and may be null;
// - read by the back end: a key it may miss (std::optional or defaulted) is
//   optional, and a std::optional member may also be null.
// A type is declared in one of the two forms; asking for the other form of a
// type whose keys differ between them fails, as the interface could then
// not know which one it holds.
//
// Plain types: bool is boolean, every number is number, std::string is
// string, nlohmann::json is unknown, std::nullptr_t is null,
// std::optional<T> is T | null, std::vector<T> is T[], std::pair<A, B> is
// [A, B] and std::map<std::string, T> is Record<string, T>.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/json_record.hpp"

namespace mivo::json {

// Who produces the value on the wire.
enum class Direction { written, read };

// The keys of an object that may be left out entirely (`Partial<T>`): the
// answer of a lookup that answers {} when it finds nothing.
template <class T>
struct AnyKeysOf {
  using value_type = T;
};

// An answer that is one of several records, each in its own form (`A | B`).
template <class... T>
struct OneOf {};

// One generated TypeScript module: the declarations in the order they were
// first needed (a type's dependencies before it), each once.
class TypeScript {
 public:
  // The TypeScript expression for T; declares T and every named type it
  // refers to.
  template <class T>
  std::string type(Direction direction);

  // Declares T; the one line that adds a record to the module.
  template <class T>
  void declare(Direction direction) {
    (void)type<T>(direction);
  }

  // Appends hand-made text (a comment, a table built from the named types)
  // after a blank line.
  void append(std::string_view text) {
    if (!out_.empty()) out_ += '\n';
    out_ += text;
  }

  const std::string& text() const { return out_; }

 private:
  // Adds `body` as the declaration of `name`, unless it is there already in
  // the same form.
  void add(std::string_view name, std::string body) {
    for (const auto& [known, text] : declared_) {
      if (known != name) continue;
      if (text != body)
        throw std::logic_error("the TypeScript form of " + std::string(name) + " is asked for twice, differently");
      return;
    }
    out_ += (out_.empty() ? "" : "\n") + body;
    declared_.emplace_back(std::string(name), std::move(body));
  }

  template <class S>
  std::string record(const S& shape, std::string_view name, Direction direction, std::string_view tag = {},
                     std::string_view tag_value = {});
  template <class S>
  std::string enumeration(const S& shape);
  template <class S>
  std::string tagged(const S& shape, Direction direction);

  std::vector<std::pair<std::string, std::string>> declared_;
  std::string out_;
};

namespace ts_detail {

template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

// A union as an array's element needs parentheses.
inline std::string element(std::string type) { return type.find(" | ") == std::string::npos ? type : "(" + type + ")"; }

inline std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// `export type Name = A | B;` on one line when it fits the interface's line
// width, else one alternative per line, as the formatter writes it.
inline std::string union_declaration(std::string_view name, const std::vector<std::string>& names) {
  std::string line = "export type " + std::string(name) + " =";
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? " | " : " ") + names[i];
  if (line.size() + joined.size() + 1 <= 120) return line + joined + ";\n";
  std::string out = line + "\n";
  for (const auto& n : names) out += "  | " + n + "\n";
  out.insert(out.size() - 1, ";");
  return out;
}

}  // namespace ts_detail

template <class T>
std::string TypeScript::type(Direction direction) {
  using namespace ts_detail;
  if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_arithmetic_v<T>)
    return "number";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, std::nullptr_t>)
    return "null";
  else if constexpr (std::is_same_v<T, nlohmann::json>)
    return "unknown";
  else if constexpr (detail::is_optional<T>::value)
    return type<typename T::value_type>(direction) + " | null";
  else if constexpr (detail::is_list<T>::value)
    return element(type<typename T::value_type>(direction)) + "[]";
  else if constexpr (detail::is_instance<T, std::pair>::value)
    return "[" + type<typename T::first_type>(direction) + ", " + type<typename T::second_type>(direction) + "]";
  else if constexpr (is_map<T>::value)
    return "Record<string, " + type<typename T::mapped_type>(direction) + ">";
  else if constexpr (detail::is_instance<T, AnyKeysOf>::value)
    return "Partial<" + type<typename T::value_type>(direction) + ">";
  else if constexpr (detail::is_instance<T, OneOf>::value)
    return [&]<class... A>(OneOf<A...>) {
      std::string out;
      ((out += (out.empty() ? "" : " | ") + type<A>(direction)), ...);
      return out;
    }(T{});
  else {
    static_assert(detail::Described<T>, "a type without a JSON form has no TypeScript form");
    constexpr const auto& shape = shape_of<T>;
    using Shape = std::decay_t<decltype(shape)>;
    std::string name(shape.name);
    if constexpr (detail::is_record<Shape>::value)
      add(name, record(shape, name, direction));
    else if constexpr (detail::is_enumeration<Shape>::value)
      add(name, enumeration(shape));
    else
      add(name, tagged(shape, direction));
    return name;
  }
}

template <class S>
std::string TypeScript::record(const S& shape, std::string_view name, Direction direction, std::string_view tag,
                               std::string_view tag_value) {
  // The field types first: their declarations go before this one.
  std::string fields;
  std::string flattened;
  if (!tag.empty()) fields += "  " + std::string(tag) + ": " + ts_detail::quoted(tag_value) + ";\n";
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& field) {
              using M = typename std::decay_t<decltype(field)>::member_type;
              if (field.flat) {
                flattened += " & " + type<M>(direction);
                return;
              }
              constexpr bool optional = detail::is_optional<M>::value;
              bool may_be_absent =
                  direction == Direction::written ? field.omit_none || field.omit_empty : optional || field.defaulted;
              std::string value;
              if constexpr (optional) {
                bool may_be_null = direction == Direction::read || !field.omit_none;
                value = type<typename M::value_type>(direction) + (may_be_null ? " | null" : "");
              } else {
                value = type<M>(direction);
              }
              fields += "  " + std::string(field.key) + (may_be_absent ? "?: " : ": ") + value + ";\n";
            }(f),
            ...);
      },
      shape.fields);
  if (fields.empty()) return "export type " + std::string(name) + " = Record<string, never>;\n";
  if (!flattened.empty()) return "export type " + std::string(name) + " = {\n" + fields + "}" + flattened + ";\n";
  return "export interface " + std::string(name) + " {\n" + fields + "}\n";
}

template <class S>
std::string TypeScript::enumeration(const S& shape) {
  std::vector<std::string> names;
  for (const auto& v : shape.variants) names.push_back(ts_detail::quoted(v.name));
  return ts_detail::union_declaration(shape.name, names);
}

template <class S>
std::string TypeScript::tagged(const S& shape, Direction direction) {
  std::vector<std::string> names;
  std::apply(
      [&](const auto&... a) {
        (
            [&](const auto& alt) {
              using A = typename std::decay_t<decltype(alt)>::value_type;
              std::string name;
              if constexpr (detail::Described<A>) {
                if (!shape.content.empty()) {
                  names.push_back("{ " + std::string(shape.tag) + ": " + ts_detail::quoted(alt.name) + "; " +
                                  std::string(shape.content) + ": " + type<A>(direction) + " }");
                  return;
                }
                name = std::string(shape_of<A>.name);
              } else {
                name = std::string(shape.name) + std::string(alt.label.empty() ? alt.name : alt.label);
              }
              add(name, record(alt, name, direction, shape.tag, alt.name));
              names.push_back(name);
            }(a),
            ...);
      },
      shape.alternatives);
  return ts_detail::union_declaration(shape.name, names);
}

}  // namespace mivo::json
