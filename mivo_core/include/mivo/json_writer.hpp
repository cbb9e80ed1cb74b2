// JSON writing in the forms of serde_json: compact (no blanks at all) and
// pretty (two-space indent, "key": value, one member per line, [] and {} for
// empty containers, no newline at the end).
//
// Records write their keys in declared order, generic values (nlohmann::json)
// in the order of their std::map, which is byte order of the keys.
// Strings: only `"`, `\` and control characters are escaped (\b \t \n \f \r,
// other controls as \u00xx in lower-case hex); everything else, UTF-8
// included, is written as it is. Doubles: shortest form that reads back to the
// same value, with ".0" on integral values (1.0, 1000.0), an exponent outside
// 1e-5..1e16 (1e16, 1.5e-7), and null for NaN and infinities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/json_record.hpp"

namespace mivo::json {

// Compact text of `value`.
template <class T>
std::string write(const T& value);

// Pretty text of `value`.
template <class T>
std::string write_pretty(const T& value);

// Appends the compact text of `value` to `out` (the hot path: events).
template <class T>
void append(std::string& out, const T& value);

// `value` as a generic JSON value (object keys then come out sorted when written).
template <class T>
nlohmann::json to_value(const T& value);

// Token-level writer behind the functions above, for hand-made JSON forms.
// The caller passes `first` for the first member of each object or array.
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void null();
  void boolean(bool v);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void number(double v);
  void string(std::string_view v);
  void value(const nlohmann::json& v);

  void begin_object();
  void key(std::string_view k, bool first);
  void end_object(bool empty);
  void begin_array();
  void element(bool first);
  void end_array(bool empty);

 private:
  void newline();
  void open(char bracket);
  void close(char bracket, bool empty);

  std::string& out_;
  bool pretty_;
  int depth_ = 0;
};

// Appends `v` in the number form described above.
void append_number(std::string& out, double v);

// Appends `v` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view v);

}  // namespace mivo::json

// ---------------------------------------------------------------------------
// Implementation: the encoders that the record shapes instantiate.
namespace mivo::json::detail {

nlohmann::json reparse(const std::string& text);

template <class T>
struct Encode;

template <>
struct Encode<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Encode<T> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.signed_integer(v);
    else
      w.unsigned_integer(v);
  }
};

template <>
struct Encode<double> {
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Encode<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Encode<std::string_view> {
  static void write(Writer& w, std::string_view v) { w.string(v); }
};

template <>
struct Encode<nlohmann::json> {
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

template <class T>
struct Encode<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Encode<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Encode<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    bool first = true;
    for (const auto& e : v) {
      w.element(first);
      first = false;
      Encode<T>::write(w, e);
    }
    w.end_array(first);
  }
};

template <class A, class B>
struct Encode<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    w.element(true);
    Encode<A>::write(w, v.first);
    w.element(false);
    Encode<B>::write(w, v.second);
    w.end_array(false);
  }
};

template <class T, class Compare>
struct Encode<std::map<std::string, T, Compare>> {
  static void write(Writer& w, const std::map<std::string, T, Compare>& v) {
    w.begin_object();
    bool first = true;
    for (const auto& [k, e] : v) {
      w.key(k, first);
      first = false;
      Encode<T>::write(w, e);
    }
    w.end_object(first);
  }
};

// Writes the fields of `v` as members of an object that is already open.
template <class S, class T>
void encode_fields(Writer& w, const S& shape, const T& v, bool& first) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& fld) {
              const auto& member = v.*fld.member;
              if constexpr (is_optional<std::decay_t<decltype(member)>>::value) {
                if (fld.omit_none && !member) return;
              }
              if constexpr (is_list<std::decay_t<decltype(member)>>::value) {
                if (fld.omit_empty && member.empty()) return;
              }
              if constexpr (Described<std::decay_t<decltype(member)>>) {
                using M = std::decay_t<decltype(member)>;
                if constexpr (is_tagged<std::decay_t<decltype(shape_of<M>)>>::value) {
                  if (fld.flat) return Encode<M>::members(w, member, first);
                }
              }
              w.key(fld.key, first);
              first = false;
              Encode<std::decay_t<decltype(member)>>::write(w, member);
            }(f),
            ...);
      },
      shape.fields);
}

template <Described T>
struct Encode<T> {
  static constexpr const auto& shape = shape_of<T>;
  using Shape = std::decay_t<decltype(shape_of<T>)>;

  static void write(Writer& w, const T& v) {
    if constexpr (is_record<Shape>::value) {
      w.begin_object();
      bool first = true;
      encode_fields(w, shape, v, first);
      w.end_object(first);
    } else if constexpr (is_enumeration<Shape>::value) {
      std::string_view name = shape.name_of(v);
      if (name.empty())
        w.null();  // a value outside the declared variants
      else
        w.string(name);
    } else {
      w.begin_object();
      bool first = true;
      members(w, v, first);
      w.end_object(false);
    }
  }

  // A tagged choice's members, into an object already open: the tag, then
  // the alternative's fields or its value under the content key.
  static void members(Writer& w, const T& v, bool& first) {
    const auto& base = static_cast<const typename Shape::variant_type&>(v);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((base.index() == I ? (alternative(w, std::get<I>(shape.alternatives), std::get<I>(base), first), true)
                                : false) ||
             ...);
    }(std::make_index_sequence<Shape::size>{});
  }

  template <class A, class V>
  static void alternative(Writer& w, const A& alt, const V& v, bool& first) {
    w.key(shape.tag, first);
    first = false;
    w.string(alt.name);
    if constexpr (Described<V>) {
      if (!shape.content.empty()) {
        w.key(shape.content, false);
        return Encode<V>::write(w, v);
      }
    }
    encode_fields(w, alt, v, first);
  }
};

}  // namespace mivo::json::detail

namespace mivo::json {

template <class T>
void append(std::string& out, const T& value) {
  Writer w(out, false);
  detail::Encode<T>::write(w, value);
}

template <class T>
std::string write(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

template <class T>
std::string write_pretty(const T& value) {
  std::string out;
  Writer w(out, true);
  detail::Encode<T>::write(w, value);
  return out;
}

template <class T>
nlohmann::json to_value(const T& value) {
  return detail::reparse(write(value));
}

}  // namespace mivo::json
