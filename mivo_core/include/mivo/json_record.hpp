// The JSON form of a C++ type, declared once and used by both the reader
// (mivo/json_reader.hpp) and the writer (mivo/json_writer.hpp).
//
// A type gets a JSON form by a constexpr function `json_shape` declared in the
// type's own namespace (found by argument-dependent lookup):
//
//   struct Rule {
//     std::string id;
//     std::optional<std::string> url_pattern;
//     bool enabled = true;
//   };
//   constexpr auto json_shape(mivo::json::Type<Rule>) {
//     using namespace mivo::json;
//     return record<Rule>("Rule",
//         field("id", &Rule::id),                                  // required
//         field("urlPattern", &Rule::url_pattern).skip_if_none(),  // absent/null: none; not written when none
//         field("enabled", &Rule::enabled).or_default());          // absent: keeps `true`
//   }
//
// Three shapes exist:
// - record: an object whose keys are the declared fields, written in declared
//   order. It also reads from an array holding the fields in declared order.
// - enumeration: a string naming one variant ("Network").
// - tagged: an object whose tag key names the alternative, the alternative's
//   fields beside it ({"type":"TaskStarted","task_id":"..."}); the C++ type is
//   a std::variant of the alternatives (or a class derived from one). Each
//   alternative is given inline, `alternative<TaskStarted>("TaskStarted",
//   field(...))`, or as `shape_of<TaskStarted>` when that type's own
//   json_shape returns such an alternative. It also reads from an array
//   holding the tag, then the fields in order.
//
// Field rules (the same as a serde derive would apply):
// - `field(key, member)`: the key must be present, else "missing field `key`".
//   For a std::optional member an absent key or null gives std::nullopt, and
//   none is written as null.
// - `.or_default()`: an absent key keeps the member's value in a
//   default-constructed record (null is still an error unless the member is
//   std::optional); in the array form the element may be left out at the end.
// - `.skip_if_none()` (std::optional members only): none is not written at all.
// - `.skip_if_empty()` (std::vector members only): an empty list is not
//   written at all, and an absent key reads as an empty list.
// - `.lenient()`: an absent key, or a value of another type, keeps the
//   member's default (an answer whose keys count only when they hold what
//   is asked for); read in the object form only.
// - `.flatten()` (members whose shape is a tagged choice): the choice's
//   keys stand in this object at the field's place, as serde's flatten;
//   written only.
// - `record(...).or_default()`: every field behaves as `.or_default()`;
//   `record(...).lenient()` every field as `.lenient()`.
// - `record(...).deny_unknown_fields()`: a key that is not declared fails with
//   "unknown field `k`, expected ..." instead of being skipped.
// - `alternative(...).described_as("Path")`: the name messages give an
//   alternative whose tag value is spelled otherwise ("path").
// - `tagged(...).content_under("payload")`: an adjacently tagged choice,
//   {"name":"x","payload":{...}}, each alternative written in its own type's
//   shape under the content key (its alternatives are given without
//   fields); written only.
// A record is read into a fresh default-constructed value, so its defaults
// come from its own member initializers.
// Types a field may have: bool; integers of 8 to 64 bits (u8..u64, i8..i64);
// double; std::string; std::optional<T>; std::vector<T>; std::pair<A, B> (a
// two-element array); std::map<std::string, T>; nlohmann::json (any value);
// and any type with a `json_shape`.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mivo::json {

// Tag type that selects a type's `json_shape` overload.
template <class T>
struct Type {};

namespace detail {
// Whether T is a `Template<...>`.
template <class T, template <class...> class Template>
struct is_instance : std::false_type {};
template <template <class...> class Template, class... A>
struct is_instance<Template<A...>, Template> : std::true_type {};
template <class T>
using is_optional = is_instance<T, std::optional>;
template <class T>
using is_list = is_instance<T, std::vector>;
}  // namespace detail

// One member of a record under one key.
template <class C, class M>
struct Field {
  using record_type = C;
  using member_type = M;

  std::string_view key;
  M C::*member;
  bool defaulted = false;
  bool omit_none = false;
  bool omit_empty = false;
  bool tolerant = false;
  bool flat = false;

  // An absent key keeps the default-constructed record's value.
  constexpr Field or_default() const { return with(&Field::defaulted); }
  // A std::optional member that holds none is left out when written.
  constexpr Field skip_if_none() const
    requires detail::is_optional<M>::value
  {
    return with(&Field::omit_none);
  }
  // A list member that is empty is left out when written; absent, it reads
  // as empty.
  constexpr Field skip_if_empty() const
    requires detail::is_list<M>::value
  {
    return with(&Field::omit_empty, &Field::defaulted);
  }
  // An absent or mistyped value keeps the default.
  constexpr Field lenient() const { return with(&Field::tolerant, &Field::defaulted); }
  // The member's own keys are written into this object.
  constexpr Field flatten() const { return with(&Field::flat); }

 private:
  // A copy with the given options set.
  template <class... Option>
  constexpr Field with(Option... options) const {
    Field f = *this;
    ((f.*options = true), ...);
    return f;
  }
};

// Declares that `key` holds `member`.
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return Field<C, M>{key, member};
}

// A record: its name (as messages name it, "struct {name}") and its fields in
// declared order.
template <class T, class... F>
struct Record {
  using value_type = T;
  static constexpr std::size_t size = sizeof...(F);

  std::string_view name;
  std::tuple<F...> fields;
  bool deny_unknown = false;
  std::string_view label{};  // an alternative's name in messages, if not `name`

  // Unknown keys fail instead of being skipped.
  constexpr Record deny_unknown_fields() const {
    Record r = *this;
    r.deny_unknown = true;
    return r;
  }
  // Names an alternative in messages ("struct variant ThumbnailIn::Path")
  // when its tag value differs ("path").
  constexpr Record described_as(std::string_view text) const {
    Record r = *this;
    r.label = text;
    return r;
  }
  // Every field takes its default when absent.
  constexpr Record or_default() const {
    Record r = *this;
    std::apply([](auto&... f) { ((f.defaulted = true), ...); }, r.fields);
    return r;
  }
  // Every field takes its default when absent or of another type.
  constexpr Record lenient() const {
    Record r = *this;
    std::apply([](auto&... f) { ((f = f.lenient()), ...); }, r.fields);
    return r;
  }
};

// Declares the record T named `name` with `fields` in their JSON key order.
template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::record_type, T> && ...), "every field must be a member of the record");
  return Record<T, F...>{name, std::tuple<F...>{fields...}};
}

// One variant of an enumeration and its JSON name.
template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E>
constexpr Variant<E> variant(std::string_view name, E value) {
  return Variant<E>{name, value};
}

// An enumeration written as the name of its variant.
template <class E, std::size_t N>
struct Enumeration {
  using value_type = E;

  std::string_view name;
  std::array<Variant<E>, N> variants;

  // The JSON name of `value`; empty for a value that is not declared.
  constexpr std::string_view name_of(E value) const {
    for (const auto& v : variants)
      if (v.value == value) return v.name;
    return {};
  }
  // The variant called `text`, or nullptr.
  constexpr const Variant<E>* find(std::string_view text) const {
    for (const auto& v : variants)
      if (v.name == text) return &v;
    return nullptr;
  }
};

// Declares the enumeration E named `name` (as in "enum {name}").
template <class E, class... V>
constexpr Enumeration<E, sizeof...(V)> enumeration(std::string_view name, V... variants) {
  static_assert((std::is_same_v<V, Variant<E>> && ...), "variants must be of the enumeration's type");
  return Enumeration<E, sizeof...(V)>{name, {variants...}};
}

// One alternative of a tagged choice: the variant name written under the tag
// key and the alternative's own fields, as for a record.
template <class T, class... F>
constexpr Record<T, F...> alternative(std::string_view name, F... fields) {
  return record<T>(name, fields...);
}

// A tagged choice (an internally tagged enum): V is std::variant<A...> of the
// alternatives' types or a class derived from it.
template <class V, class... A>
struct Tagged {
  using value_type = V;
  using variant_type = std::variant<typename A::value_type...>;
  static constexpr std::size_t size = sizeof...(A);

  std::string_view name;  // as in "internally tagged enum {name}"
  std::string_view tag;   // the key holding the alternative's name
  std::tuple<A...> alternatives;
  std::string_view content{};  // the key holding the alternative's value, if adjacently tagged

  constexpr Tagged content_under(std::string_view key) const {
    Tagged t = *this;
    t.content = key;
    return t;
  }
};

// Declares the tagged choice V named `name` whose tag key is `tag`.
template <class V, class... A>
constexpr Tagged<V, A...> tagged(std::string_view name, std::string_view tag, A... alternatives) {
  static_assert(std::is_base_of_v<std::variant<typename A::value_type...>, V> ||
                    std::is_same_v<std::variant<typename A::value_type...>, V>,
                "a tagged choice is a std::variant of its alternatives' types");
  return Tagged<V, A...>{name, tag, std::tuple<A...>{alternatives...}};
}

namespace detail {
void json_shape() = delete;  // only the overloads found next to the types count

template <class T>
concept Described = requires { json_shape(Type<T>{}); };

template <class T>
struct ShapeOf {
  static constexpr auto value = json_shape(Type<T>{});
};

template <class S>
using is_record = is_instance<S, Record>;
template <class S>
struct is_enumeration : std::false_type {};
template <class E, std::size_t N>
struct is_enumeration<Enumeration<E, N>> : std::true_type {};
template <class S>
using is_tagged = is_instance<S, Tagged>;
}  // namespace detail

// The shape declared for T.
template <detail::Described T>
inline constexpr auto shape_of = detail::ShapeOf<T>::value;

// The tag value of the alternative that `value`, a tagged choice, holds.
template <detail::Described V>
std::string_view tag_of(const V& value) {
  constexpr const auto& shape = shape_of<V>;
  std::string_view name;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((value.index() == I ? (name = std::get<I>(shape.alternatives).name, true) : false) || ...);
  }(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(shape.alternatives)>>>{});
  return name;
}

}  // namespace mivo::json
