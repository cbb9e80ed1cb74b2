// Strict JSON reading into typed records, with the messages of a serde_json
// stack: "missing field `id` at line 1 column 2", "invalid type: string \"x\",
// expected u32", "trailing characters at line 3 column 1", ...
//
// Text messages end in " at line L column C". L counts from 1; C is the number
// of bytes consumed on that line when the error was found, which is the
// 1-based column of the last byte consumed (0 when nothing on the line was
// consumed). Where the problem is a byte not consumed yet (a syntax error at
// the next token, trailing characters, a missing `,`) that byte counts as
// consumed. Values decoded from an already-parsed nlohmann::json carry no
// position: "invalid type: integer `5`, expected a string".
//
// Kinds of message (the braces show what is filled in):
// - syntax: "EOF while parsing a value|an object|a list|a string",
//   "expected value", "expected ident", "expected `:`", "expected `,` or `}`",
//   "expected `,` or `]`", "key must be a string", "trailing comma",
//   "trailing characters", "invalid number", "number out of range",
//   "invalid escape", "invalid unicode code point",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "lone leading surrogate in hex escape", "unexpected end of hex escape",
//   "recursion limit exceeded" (the 128th nested array or object);
// - data: "invalid type: {found}, expected {what}",
//   "invalid value: {found}, expected {what}", "missing field `{}`",
//   "duplicate field `{}`", "unknown field `{}`, expected {names}",
//   "unknown variant `{}`, expected {names}", "invalid length {n}, expected {what}".
// {found} is one of `null`, `boolean `true``, `integer `5``,
// `floating point `3.0``, `string "abc"`, `sequence`, `map`. {what} is "a
// string", "a boolean", "u8".."u64", "i8".."i64", "f64", "a sequence", "a map",
// "a tuple of size 2", "any valid JSON value", "struct {Name}",
// "internally tagged enum {Name}", "variant identifier". {names} lists
// `a`, `a` or `b`, or one of `a`, `b`, `c`.
//
// Numbers: a non-negative integer reads as unsigned 64-bit, a negative one as
// signed 64-bit, everything else (a fraction, an exponent, -0, an integer
// beyond 64 bits) as a double. So 3.0 and 1e3 are floats and are refused by the
// integer types, -1 is an invalid value for the unsigned ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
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
#include "mivo/result.hpp"

namespace mivo::json {

// Reads one JSON text as a T. Whitespace may surround the value, anything else
// after it fails. Records reject repeated keys ("duplicate field `k`").
template <class T>
Result<T> read(std::string_view text);

// Reads a T from an already parsed value (messages without position).
template <class T>
Result<T> read_value(const nlohmann::json& value);

// Parses any JSON text into a generic value. A key repeated in one object
// keeps its last value. Non-negative integers become number_unsigned,
// negative ones number_integer, the rest number_float.
Result<nlohmann::json> parse_value(std::string_view text);

// Describes a parsed value the way messages do: "null", "boolean `true`",
// "integer `5`", "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string unexpected(const nlohmann::json& value);

// "invalid type: {found}, expected {what}" for callers that check a value's
// type themselves.
std::string invalid_type(const nlohmann::json& found, std::string_view what);

}  // namespace mivo::json

// ---------------------------------------------------------------------------
// Implementation: the pull reader and the decoders that the record shapes
// instantiate. Not for direct use outside this header.
namespace mivo::json::detail {

enum class Syntax : unsigned char {
  EofWhileParsingValue,
  EofWhileParsingObject,
  EofWhileParsingList,
  EofWhileParsingString,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidCodePoint,
  ControlCharacter,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// A number as the parser found it.
struct Number {
  enum class Kind : unsigned char { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Message texts shared by both decoding paths.
std::string describe(const Number& n);
std::string quoted_debug(std::string_view s);  // "abc" with \" \\ \n ... escapes
std::string msg_invalid_type(std::string_view found, std::string_view what);
std::string msg_invalid_value(std::string_view found, std::string_view what);
std::string msg_missing_field(std::string_view key);
std::string msg_duplicate_field(std::string_view key);
std::string msg_unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
std::string msg_unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
std::string msg_invalid_length(std::size_t n, std::string_view what);
std::string elements_expectation(std::string_view prefix, std::size_t count);  // "{prefix} with N element(s)"
std::string in_sequence_expectation(std::size_t count);                        // "N element(s) in sequence"

// Pull reader over one JSON text. Every function that fails records the first
// error and returns false; later errors never replace it.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  bool failed() const { return failed_; }
  // The recorded error with its position (or without, if it never got one).
  std::string message() const;

  bool syntax(Syntax code);          // at the last consumed byte
  bool syntax_at_peek(Syntax code);  // counting the next byte as consumed
  bool data(std::string message);    // positioned later by fix_position()
  void fix_position();               // gives a positionless error the current position

  // Skips whitespace; the next byte, or -1 at the end.
  int peek_nonspace();
  void eat() { ++pos_; }

  bool parse_ident(std::string_view rest);        // after its first letter
  bool parse_number(bool positive, Number& out);  // at the first digit (after '-')
  bool parse_str(std::string& out);               // after the opening quote
  bool ignore_value();
  bool invalid_type_here(std::string_view expected);  // describes the next value

  bool read_bool(bool& out);
  bool read_number(Number& out, std::string_view expected);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view name);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name);
  bool read_double(double& out);
  bool read_string(std::string& out, std::string_view expected);
  bool read_any(nlohmann::json& out);

  bool enter();  // one level deeper; fails past the nesting limit
  void leave() { ++depth_; }
  bool next_key(bool& has, bool& first, std::string& key);
  bool object_colon();
  bool end_map();
  bool next_element(bool& has, bool& first);
  bool end_seq();
  bool finish();  // nothing but whitespace may follow

  std::string& key_scratch() { return key_; }
  std::string& string_scratch() { return str_; }

 private:
  int peek_or_null() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0; }
  bool fail_at(std::size_t index, std::string message, bool positioned);
  bool parse_escape(std::string& out);
  bool decode_hex(unsigned& out);
  bool ignore_str();
  bool ignore_number();
  bool float_tail(std::size_t start, bool positive, bool any_nonzero, Number& out);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 128;
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t err_index_ = 0;
  std::string err_;
  std::string key_;
  std::string str_;
};

// Decoding of plain values held in a parsed nlohmann::json.
bool value_bool(const nlohmann::json& v, bool& out, std::string& err);
bool value_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view name, std::uint64_t& out,
                    std::string& err);
bool value_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                  std::string& err);
bool value_double(const nlohmann::json& v, double& out, std::string& err);
bool value_string(const nlohmann::json& v, std::string& out, std::string_view expected, std::string& err);

template <class T>
struct Decode;

template <class T>
inline constexpr std::string_view integer_name = std::is_signed_v<T> ? (sizeof(T) == 1   ? "i8"
                                                                        : sizeof(T) == 2 ? "i16"
                                                                        : sizeof(T) == 4 ? "i32"
                                                                                         : "i64")
                                                                     : (sizeof(T) == 1   ? "u8"
                                                                        : sizeof(T) == 2 ? "u16"
                                                                        : sizeof(T) == 4 ? "u32"
                                                                                         : "u64");

template <class T>
concept Integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <>
struct Decode<bool> {
  static bool text(TextReader& r, bool& out) { return r.read_bool(out); }
  static bool value(const nlohmann::json& v, bool& out, std::string& err) { return value_bool(v, out, err); }
};

template <Integer T>
struct Decode<T> {
  static bool text(TextReader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t n = 0;
      if (!r.read_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>))
        return false;
      out = static_cast<T>(n);
    } else {
      std::uint64_t n = 0;
      if (!r.read_unsigned(n, std::numeric_limits<T>::max(), integer_name<T>)) return false;
      out = static_cast<T>(n);
    }
    return true;
  }
  static bool value(const nlohmann::json& v, T& out, std::string& err) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t n = 0;
      if (!value_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>, n, err))
        return false;
      out = static_cast<T>(n);
    } else {
      std::uint64_t n = 0;
      if (!value_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>, n, err)) return false;
      out = static_cast<T>(n);
    }
    return true;
  }
};

template <>
struct Decode<double> {
  static bool text(TextReader& r, double& out) { return r.read_double(out); }
  static bool value(const nlohmann::json& v, double& out, std::string& err) { return value_double(v, out, err); }
};

template <>
struct Decode<std::string> {
  static bool text(TextReader& r, std::string& out) { return r.read_string(out, "a string"); }
  static bool value(const nlohmann::json& v, std::string& out, std::string& err) {
    return value_string(v, out, "a string", err);
  }
};

template <>
struct Decode<nlohmann::json> {
  static bool text(TextReader& r, nlohmann::json& out) { return r.read_any(out); }
  static bool value(const nlohmann::json& v, nlohmann::json& out, std::string&) {
    out = v;
    return true;
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static bool text(TextReader& r, std::optional<T>& out) {
    if (r.peek_nonspace() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    out.emplace();
    return Decode<T>::text(r, *out);
  }
  static bool value(const nlohmann::json& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Decode<T>::value(v, *out, err);
  }
};

// Shared frame of the array forms read from text: '[' ... ']' with the
// nesting limit, the closing checks and the position of a late error.
template <class Body>
bool text_array(TextReader& r, std::string_view expected, Body&& body) {
  int c = r.peek_nonspace();
  if (c < 0) return r.syntax_at_peek(Syntax::EofWhileParsingValue);
  if (c != '[') return r.invalid_type_here(expected);
  if (!r.enter()) return false;
  r.eat();
  bool ok = body();
  r.leave();
  bool closed = r.end_seq();
  if (!(ok && closed)) {
    r.fix_position();
    return false;
  }
  return true;
}

template <class Body>
bool text_object(TextReader& r, std::string_view expected, Body&& body) {
  int c = r.peek_nonspace();
  if (c < 0) return r.syntax_at_peek(Syntax::EofWhileParsingValue);
  if (c != '{') return r.invalid_type_here(expected);
  if (!r.enter()) return false;
  r.eat();
  bool ok = body();
  r.leave();
  bool closed = r.end_map();
  if (!(ok && closed)) {
    r.fix_position();
    return false;
  }
  return true;
}

template <class T>
struct Decode<std::vector<T>> {
  static bool text(TextReader& r, std::vector<T>& out) {
    out.clear();
    return text_array(r, "a sequence", [&] {
      bool first = true;
      for (;;) {
        bool has = false;
        if (!r.next_element(has, first)) return false;
        if (!has) return true;
        T item{};
        if (!Decode<T>::text(r, item)) return false;
        out.push_back(std::move(item));
      }
    });
  }
  static bool value(const nlohmann::json& v, std::vector<T>& out, std::string& err) {
    if (!v.is_array()) {
      err = msg_invalid_type(unexpected(v), "a sequence");
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (!Decode<T>::value(e, item, err)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
};

template <class A, class B>
struct Decode<std::pair<A, B>> {
  static bool text(TextReader& r, std::pair<A, B>& out) {
    return text_array(r, "a tuple of size 2", [&] {
      bool first = true, has = false;
      if (!r.next_element(has, first)) return false;
      if (!has) return r.data(msg_invalid_length(0, "a tuple of size 2"));
      if (!Decode<A>::text(r, out.first)) return false;
      if (!r.next_element(has, first)) return false;
      if (!has) return r.data(msg_invalid_length(1, "a tuple of size 2"));
      return Decode<B>::text(r, out.second);
    });
  }
  static bool value(const nlohmann::json& v, std::pair<A, B>& out, std::string& err) {
    if (!v.is_array()) {
      err = msg_invalid_type(unexpected(v), "a tuple of size 2");
      return false;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (i == v.size()) {
        err = msg_invalid_length(i, "a tuple of size 2");
        return false;
      }
      if (!(i == 0 ? Decode<A>::value(v[0], out.first, err) : Decode<B>::value(v[1], out.second, err))) return false;
    }
    if (v.size() > 2) {
      err = msg_invalid_length(v.size(), "fewer elements in array");
      return false;
    }
    return true;
  }
};

template <class T>
struct Decode<std::map<std::string, T>> {
  static bool text(TextReader& r, std::map<std::string, T>& out) {
    out.clear();
    return text_object(r, "a map", [&] {
      bool first = true;
      std::string key;
      for (;;) {
        bool has = false;
        if (!r.next_key(has, first, key)) return false;
        if (!has) return true;
        if (!r.object_colon()) return false;
        T item{};
        if (!Decode<T>::text(r, item)) return false;
        out.insert_or_assign(key, std::move(item));
      }
    });
  }
  static bool value(const nlohmann::json& v, std::map<std::string, T>& out, std::string& err) {
    if (!v.is_object()) {
      err = msg_invalid_type(unexpected(v), "a map");
      return false;
    }
    out.clear();
    for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
      T item{};
      if (!Decode<T>::value(e, item, err)) return false;
      out.emplace(k, std::move(item));
    }
    return true;
  }
};

// ----- records

template <class S>
constexpr auto field_keys(const S& shape) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    shape.fields);
}

// Index of the field called `key`, or -1.
template <class S>
int field_index(const S& shape, std::string_view key) {
  int found = -1;
  int i = 0;
  std::apply([&](const auto&... f) { (void)((f.key == key ? (found = i, true) : (++i, false)) || ...); }, shape.fields);
  return found;
}

// Runs fn(field) for the field at `index`.
template <class S, class Fn>
bool with_field(const S& shape, int index, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (ok = fn(std::get<I>(shape.fields)), true) : false) || ...);
    return ok;
  }(std::make_index_sequence<S::size>{});
}

// After the object's keys: the first absent field that must be present.
// Absent optional members become none; defaulted ones keep their value.
template <class S, class T, class Seen>
const std::string_view* first_missing(const S& shape, T& out, const Seen& seen) {
  const std::string_view* missing = nullptr;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (void)(([&](const auto& fld) {
                 std::size_t at = i++;
                 if (seen[at] || fld.defaulted) return false;
                 using M = typename std::decay_t<decltype(fld)>::member_type;
                 if constexpr (is_optional<M>::value) {
                   (out.*fld.member).reset();
                   return false;
                 } else {
                   missing = &fld.key;
                   return true;
                 }
               }(f)) ||
               ...);
      },
      shape.fields);
  return missing;
}

template <class S, class T>
bool record_text_map(TextReader& r, const S& shape, T& out) {
  std::array<bool, S::size == 0 ? 1 : S::size> seen{};
  bool first = true;
  std::string& key = r.key_scratch();
  for (;;) {
    bool has = false;
    if (!r.next_key(has, first, key)) return false;
    if (!has) break;
    int index = field_index(shape, key);
    if (index < 0) {
      if (shape.deny_unknown) {
        auto names = field_keys(shape);
        return r.data(msg_unknown_field(key, names.data(), names.size()));
      }
      if (!r.object_colon() || !r.ignore_value()) return false;
      continue;
    }
    if (seen[index]) return r.data(msg_duplicate_field(key));
    seen[index] = true;
    if (!r.object_colon()) return false;
    bool ok = with_field(shape, index, [&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::member_type;
      return Decode<M>::text(r, out.*f.member);
    });
    if (!ok) return false;
  }
  if (const std::string_view* missing = first_missing(shape, out, seen)) return r.data(msg_missing_field(*missing));
  return true;
}

template <class S, class T>
bool record_text_seq(TextReader& r, const S& shape, T& out) {
  bool first = true;
  std::size_t i = 0;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        (void)(([&](const auto& fld) {
                 std::size_t at = i++;
                 bool has = false;
                 if (!r.next_element(has, first)) return ok = false, true;
                 if (!has) {
                   if (fld.defaulted) return false;
                   ok = r.data(
                       msg_invalid_length(at, elements_expectation("struct " + std::string(shape.name), S::size)));
                   return true;
                 }
                 using M = typename std::decay_t<decltype(fld)>::member_type;
                 if (!Decode<M>::text(r, out.*fld.member)) return ok = false, true;
                 return false;
               }(f)) ||
               ...);
      },
      shape.fields);
  return ok;
}

// Decodes a record from (key, value) pairs: an object's members or the
// members beside a tag.
template <class S, class T, class Pairs>
bool record_value_pairs(const S& shape, const Pairs& pairs, T& out, std::string& err) {
  std::array<bool, S::size == 0 ? 1 : S::size> seen{};
  for (const auto& [key, v] : pairs) {
    int index = field_index(shape, key);
    if (index < 0) {
      if (shape.deny_unknown) {
        auto names = field_keys(shape);
        err = msg_unknown_field(key, names.data(), names.size());
        return false;
      }
      continue;
    }
    if (seen[index]) {
      err = msg_duplicate_field(key);
      return false;
    }
    seen[index] = true;
    bool ok = with_field(shape, index, [&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::member_type;
      return Decode<M>::value(v, out.*f.member, err);
    });
    if (!ok) return false;
  }
  if (const std::string_view* missing = first_missing(shape, out, seen)) {
    err = msg_missing_field(*missing);
    return false;
  }
  return true;
}

// Decodes a record from array elements in declared order; returns how many
// elements it used in `used`.
template <class S, class T>
bool record_value_seq(const S& shape, const nlohmann::json* items, std::size_t count, std::string_view expectation,
                      T& out, std::size_t& used, std::string& err) {
  std::size_t i = 0;
  bool ok = true;
  used = 0;
  std::apply(
      [&](const auto&... f) {
        (void)(([&](const auto& fld) {
                 std::size_t at = i++;
                 if (at >= count) {
                   if (fld.defaulted) return false;
                   err = msg_invalid_length(at, expectation);
                   return !(ok = false);
                 }
                 using M = typename std::decay_t<decltype(fld)>::member_type;
                 ++used;
                 if (!Decode<M>::value(items[at], out.*fld.member, err)) return !(ok = false);
                 return false;
               }(f)) ||
               ...);
      },
      shape.fields);
  return ok;
}

template <class S, class T>
bool record_text(TextReader& r, const S& shape, T& out) {
  out = T{};
  int c = r.peek_nonspace();
  if (c < 0) return r.syntax_at_peek(Syntax::EofWhileParsingValue);
  bool ok = false, closed = false;
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    ok = record_text_map(r, shape, out);
    r.leave();
    closed = r.end_map();
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    ok = record_text_seq(r, shape, out);
    r.leave();
    closed = r.end_seq();
  } else {
    return r.invalid_type_here("struct " + std::string(shape.name));
  }
  if (!(ok && closed)) {
    r.fix_position();
    return false;
  }
  return true;
}

template <class S, class T>
bool record_value(const S& shape, const nlohmann::json& v, T& out, std::string& err) {
  out = T{};
  if (v.is_object()) return record_value_pairs(shape, v.get_ref<const nlohmann::json::object_t&>(), out, err);
  if (v.is_array()) {
    std::size_t used = 0;
    const auto& items = v.get_ref<const nlohmann::json::array_t&>();
    if (!record_value_seq(shape, items.data(), items.size(),
                          elements_expectation("struct " + std::string(shape.name), S::size), out, used, err))
      return false;
    if (used < items.size()) {
      err = msg_invalid_length(items.size(), "fewer elements in array");
      return false;
    }
    return true;
  }
  err = msg_invalid_type(unexpected(v), "struct " + std::string(shape.name));
  return false;
}

// ----- enumerations

template <class S>
auto variant_names(const S& shape) {
  std::array<std::string_view, std::tuple_size_v<decltype(shape.variants)>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = shape.variants[i].name;
  return names;
}

template <class S, class E>
bool enumeration_text(TextReader& r, const S& shape, E& out) {
  auto pick = [&](const std::string& name) {
    if (const auto* v = shape.find(name)) {
      out = v->value;
      return true;
    }
    auto names = variant_names(shape);
    r.data(msg_unknown_variant(name, names.data(), names.size()));
    r.fix_position();
    return false;
  };
  int c = r.peek_nonspace();
  if (c < 0) return r.syntax_at_peek(Syntax::EofWhileParsingValue);
  std::string& name = r.string_scratch();
  if (c == '"') {
    r.eat();
    name.clear();
    if (!r.parse_str(name)) return false;
    return pick(name);
  }
  if (c != '{') return r.syntax_at_peek(Syntax::ExpectedValue);
  // {"Variant": null}, the map form of a variant without data.
  if (!r.enter()) return false;
  r.eat();
  if (!r.read_string(name, "variant identifier") || !pick(name) || !r.object_colon()) return false;
  c = r.peek_nonspace();
  if (c < 0) return r.syntax_at_peek(Syntax::EofWhileParsingValue);
  if (c != 'n') return r.invalid_type_here("unit");
  r.eat();
  if (!r.parse_ident("ull")) return false;
  r.leave();
  c = r.peek_nonspace();
  if (c == '}') {
    r.eat();
    return true;
  }
  return r.syntax(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedValue);
}

template <class S, class E>
bool enumeration_value(const S& shape, const nlohmann::json& v, E& out, std::string& err) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) {
      err = msg_invalid_value("map", "map with a single key");
      return false;
    }
    name = &v.begin().key();
  } else {
    err = msg_invalid_type(unexpected(v), "string or map");
    return false;
  }
  const auto* found = shape.find(*name);
  if (!found) {
    auto names = variant_names(shape);
    err = msg_unknown_variant(*name, names.data(), names.size());
    return false;
  }
  if (v.is_object() && !v.begin().value().is_null()) {
    err = msg_invalid_type(unexpected(v.begin().value()), "unit");
    return false;
  }
  out = found->value;
  return true;
}

// ----- tagged choices

template <class S>
auto alternative_names(const S& shape) {
  return std::apply([](const auto&... a) { return std::array<std::string_view, sizeof...(a)>{a.name...}; },
                    shape.alternatives);
}

template <class S>
int alternative_index(const S& shape, std::string_view name) {
  auto names = alternative_names(shape);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// Decodes alternative `index` of `out` from the members beside the tag, or
// from the elements after it (`items` non-null).
template <class S, class V, class Pairs>
bool alternative_value(const S& shape, int index, const Pairs* pairs, const nlohmann::json* items, std::size_t count,
                       V& out, std::string& err) {
  auto& base = static_cast<typename S::variant_type&>(out);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (
                                               ok =
                                                   [&] {
                                                     const auto& alt = std::get<I>(shape.alternatives);
                                                     auto& value = base.template emplace<I>();
                                                     if (pairs) return record_value_pairs(alt, *pairs, value, err);
                                                     std::size_t used = 0;
                                                     std::string expect = elements_expectation(
                                                         "struct variant " + std::string(shape.name) + "::" +
                                                             std::string(alt.label.empty() ? alt.name : alt.label),
                                                         std::decay_t<decltype(alt)>::size);
                                                     if (!record_value_seq(alt, items, count, expect, value, used, err))
                                                       return false;
                                                     if (used < count) {
                                                       err = msg_invalid_length(count, in_sequence_expectation(used));
                                                       return false;
                                                     }
                                                     return true;
                                                   }(),
                                               true)
                                         : false) ||
           ...);
    return ok;
  }(std::make_index_sequence<S::size>{});
}

template <class S, class V>
bool tagged_text(TextReader& r, const S& shape, V& out) {
  int c = r.peek_nonspace();
  if (c < 0) return r.syntax_at_peek(Syntax::EofWhileParsingValue);
  if (c != '{' && c != '[') return r.invalid_type_here("internally tagged enum " + std::string(shape.name));
  auto read_tag = [&](int& index) {
    std::string& name = r.string_scratch();
    if (!r.read_string(name, "variant identifier")) return false;
    index = alternative_index(shape, name);
    if (index >= 0) return true;
    auto names = alternative_names(shape);
    r.data(msg_unknown_variant(name, names.data(), names.size()));
    r.fix_position();
    return false;
  };
  int index = -1;
  std::vector<std::pair<std::string, nlohmann::json>> members;
  std::vector<nlohmann::json> rest;
  bool is_map = c == '{';
  if (!r.enter()) return false;
  r.eat();
  bool ok = [&] {
    bool first = true, has = false;
    if (is_map) {
      std::string key;
      for (;;) {
        if (!r.next_key(has, first, key)) return false;
        if (!has) break;
        if (key == shape.tag) {
          if (index >= 0) return r.data(msg_duplicate_field(shape.tag));
          if (!r.object_colon() || !read_tag(index)) return false;
          continue;
        }
        if (!r.object_colon()) return false;
        members.emplace_back(key, nlohmann::json());
        if (!r.read_any(members.back().second)) return false;
      }
      if (index < 0) return r.data(msg_missing_field(shape.tag));
      return true;
    }
    if (!r.next_element(has, first)) return false;
    if (!has) return r.data(msg_missing_field(shape.tag));
    if (!read_tag(index)) return false;
    for (;;) {
      if (!r.next_element(has, first)) return false;
      if (!has) return true;
      rest.emplace_back();
      if (!r.read_any(rest.back())) return false;
    }
  }();
  r.leave();
  bool closed = is_map ? r.end_map() : r.end_seq();
  if (ok && closed) {
    std::string err;
    ok = is_map ? alternative_value(shape, index, &members, nullptr, 0, out, err)
                : alternative_value(shape, index, static_cast<decltype(&members)>(nullptr), rest.data(), rest.size(),
                                    out, err);
    if (!ok) r.data(std::move(err));
  }
  if (!(ok && closed)) {
    r.fix_position();
    return false;
  }
  return true;
}

template <class S, class V>
bool tagged_value(const S& shape, const nlohmann::json& v, V& out, std::string& err) {
  auto tag_index = [&](const nlohmann::json& t, int& index) {
    if (!t.is_string()) {
      err = msg_invalid_type(unexpected(t), "variant identifier");
      return false;
    }
    index = alternative_index(shape, t.get_ref<const std::string&>());
    if (index >= 0) return true;
    auto names = alternative_names(shape);
    err = msg_unknown_variant(t.get_ref<const std::string&>(), names.data(), names.size());
    return false;
  };
  int index = -1;
  if (v.is_object()) {
    auto it = v.find(shape.tag);
    if (it == v.end()) {
      err = msg_missing_field(shape.tag);
      return false;
    }
    if (!tag_index(*it, index)) return false;
    std::vector<std::pair<std::string_view, const nlohmann::json&>> members;
    members.reserve(v.size());
    for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>())
      if (k != shape.tag) members.emplace_back(k, e);
    return alternative_value(shape, index, &members, nullptr, 0, out, err);
  }
  if (v.is_array()) {
    if (v.empty()) {
      err = msg_missing_field(shape.tag);
      return false;
    }
    if (!tag_index(v[0], index)) return false;
    const auto& items = v.get_ref<const nlohmann::json::array_t&>();
    return alternative_value(shape, index,
                             static_cast<const std::vector<std::pair<std::string, nlohmann::json>>*>(nullptr),
                             items.data() + 1, items.size() - 1, out, err);
  }
  err = msg_invalid_type(unexpected(v), "internally tagged enum " + std::string(shape.name));
  return false;
}

template <Described T>
struct Decode<T> {
  static constexpr const auto& shape = shape_of<T>;
  using Shape = std::decay_t<decltype(shape_of<T>)>;

  static bool text(TextReader& r, T& out) {
    if constexpr (is_record<Shape>::value)
      return record_text(r, shape, out);
    else if constexpr (is_enumeration<Shape>::value)
      return enumeration_text(r, shape, out);
    else
      return tagged_text(r, shape, out);
  }
  static bool value(const nlohmann::json& v, T& out, std::string& err) {
    if constexpr (is_record<Shape>::value)
      return record_value(shape, v, out, err);
    else if constexpr (is_enumeration<Shape>::value)
      return enumeration_value(shape, v, out, err);
    else
      return tagged_value(shape, v, out, err);
  }
};

}  // namespace mivo::json::detail

namespace mivo::json {

template <class T>
Result<T> read(std::string_view text) {
  detail::TextReader r(text);
  T out{};
  if (!detail::Decode<T>::text(r, out) || !r.finish()) return fail(r.message());
  return out;
}

template <class T>
Result<T> read_value(const nlohmann::json& value) {
  T out{};
  std::string err;
  if (!detail::Decode<T>::value(value, out, err)) return fail(std::move(err));
  return out;
}

}  // namespace mivo::json
