// Strict JSON reading into typed records, with the messages of a serde_json
// stack: "missing field `id` at line 1 column 2", "invalid type: string \"x\",
// expected u32", "trailing characters at line 3 column 1", ...
//
// Text messages end in " at line L column C". L counts from 1; C is the number
// of bytes consumed on that line when the error was found, which is the
// 1-based column of the last byte consumed (0 when nothing on the line was
// consumed). Where the problem is a byte not consumed yet (a syntax error at
// the next token, trailing characters, a missing `,`) that byte counts as
// consumed. Embedded values (read_embedded) carry no position: "invalid type:
// integer `5`, expected a string".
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

#include <algorithm>
#include <array>
#include <concepts>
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

// Reads a T from the text of one value that a larger message carried (a
// command's argument, one entry of a list): its messages name no position,
// which would count within the piece and not within what the sender wrote,
// and an array with more elements than the record has fields fails with
// "invalid length {n}, expected fewer elements in array".
template <class T>
Result<T> read_embedded(std::string_view text);

// Reads a T from a value already parsed, as `read_embedded` reads its text
// (only for a nlohmann::json itself, so text never converts to one).
template <class T, std::same_as<nlohmann::json> V>
Result<T> read_embedded(const V& value);

// One member of an object: its key and the text of its value.
struct Member {
  std::string key;
  std::string_view text;
};

// The members of the object that `text` holds, in the order written (a
// repeated key comes again); none when the text is not one JSON value, no
// members when it holds another value. A value is passed over as a whole:
// the bytes of its strings are checked when it is read.
std::optional<std::vector<Member>> object_members(std::string_view text);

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
  // An embedded reader gives its messages without position and counts the
  // elements of an array that is too long (see read_embedded).
  explicit TextReader(std::string_view text, bool embedded = false) : s_(text), embedded_(embedded) {}

  bool failed() const { return failed_; }
  bool embedded() const { return embedded_; }
  // The recorded error with its position (or without, if it never got one,
  // or the reader is embedded).
  std::string message() const;

  // Where the next byte is, and the text consumed since `from`: the span of a
  // value passed over with ignore_value().
  std::size_t offset() const { return pos_; }
  std::string_view consumed_since(std::size_t from) const { return s_.substr(from, pos_ - from); }

  bool syntax(Syntax code);          // at the last consumed byte
  bool syntax_at_peek(Syntax code);  // counting the next byte as consumed
  bool data(std::string message);    // positioned later by end_value()
  // Passes `ok` on, giving a positionless error the current position.
  bool end_value(bool ok);

  // Skips whitespace; the next byte, or -1 at the end.
  int peek_nonspace();
  void eat() { ++pos_; }

  bool parse_ident(std::string_view rest);  // after its first letter
  bool parse_number(Number& out);           // at the '-' or the first digit
  // After the opening quote. Without `out` the string is passed over: its
  // escapes are checked for syntax only, its bytes not as UTF-8.
  bool parse_str(std::string* out);
  bool ignore_value();
  bool invalid_type_here(std::string_view expected);  // describes the next value

  bool read_bool(bool& out);
  bool read_number(Number& out, std::string_view expected);
  // An integer from `min` to `max`: a float is of the wrong type, another
  // number outside the range a wrong value.
  bool read_integer(Number& out, std::int64_t min, std::uint64_t max, std::string_view name);
  bool read_double(double& out);
  bool read_string(std::string& out, std::string_view expected);
  bool read_any(nlohmann::json& out);

  bool enter();  // one level deeper; fails past the nesting limit
  void leave() { ++depth_; }
  bool next_key(bool& has, bool& first, std::string& key);
  bool object_colon();
  bool end_map();
  bool next_element(bool& has, bool& first) { return next_member(']', has, first); }
  bool end_seq();
  // end_seq() after `used` elements; an embedded reader counts what is left
  // and fails with "invalid length {n}, expected fewer elements in array".
  bool end_seq_after(std::size_t used);
  bool finish();  // nothing but whitespace may follow

  std::string& key_scratch() { return key_; }
  std::string& string_scratch() { return str_; }

 private:
  int peek_or_null() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0; }
  bool fail_at(std::size_t index, std::string message, bool positioned);
  // The next member of the array or object that `close` ends: `has` false at
  // its end; the comma before any but the first is consumed.
  bool next_member(char close, bool& has, bool& first);
  bool parse_escape(std::string* out);
  bool decode_hex(unsigned& out);
  bool ignore_number();
  bool float_tail(std::size_t start, bool positive, bool any_nonzero, Number& out);

  std::string_view s_;
  bool embedded_ = false;
  std::size_t pos_ = 0;
  int depth_ = 128;
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t err_index_ = 0;
  std::string err_;
  std::string key_;
  std::string str_;
};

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
};

template <Integer T>
struct Decode<T> {
  static bool text(TextReader& r, T& out) {
    Number n;
    if (!r.read_integer(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>)) return false;
    out = n.kind == Number::Kind::Unsigned ? static_cast<T>(n.u) : static_cast<T>(n.i);
    return true;
  }
};

template <>
struct Decode<double> {
  static bool text(TextReader& r, double& out) { return r.read_double(out); }
};

template <>
struct Decode<std::string> {
  static bool text(TextReader& r, std::string& out) { return r.read_string(out, "a string"); }
};

template <>
struct Decode<nlohmann::json> {
  static bool text(TextReader& r, nlohmann::json& out) { return r.read_any(out); }
};

template <class T>
struct Decode<std::optional<T>> {
  static bool text(TextReader& r, std::optional<T>& out) {
    if (r.peek_nonspace() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    out.emplace();
    return Decode<T>::text(r, *out);
  }
};

// Shared frame of the container forms read from text: `open` ('[' or '{')
// to its closing bracket, with the nesting limit, the closing checks (of an
// array, after the elements that `body` says it used) and the position of a
// late error.
template <class Body>
bool text_container(TextReader& r, char open, std::string_view expected, Body&& body) {
  int c = r.peek_nonspace();
  if (c < 0) return r.syntax_at_peek(Syntax::EofWhileParsingValue);
  if (c != open) return r.invalid_type_here(expected);
  if (!r.enter()) return false;
  r.eat();
  std::size_t used = 0;
  bool ok = body(used);
  r.leave();
  bool closed = open == '[' ? r.end_seq_after(used) : r.end_map();
  return r.end_value(ok && closed);
}

template <class T>
struct Decode<std::vector<T>> {
  static bool text(TextReader& r, std::vector<T>& out) {
    out.clear();
    return text_container(r, '[', "a sequence", [&](std::size_t&) {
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
};

template <class A, class B>
struct Decode<std::pair<A, B>> {
  static bool text(TextReader& r, std::pair<A, B>& out) {
    return text_container(r, '[', "a tuple of size 2", [&](std::size_t& used) {
      used = 2;
      bool first = true, has = false;
      if (!r.next_element(has, first)) return false;
      if (!has) return r.data(msg_invalid_length(0, "a tuple of size 2"));
      if (!Decode<A>::text(r, out.first)) return false;
      if (!r.next_element(has, first)) return false;
      if (!has) return r.data(msg_invalid_length(1, "a tuple of size 2"));
      return Decode<B>::text(r, out.second);
    });
  }
};

template <class T, class Compare>
struct Decode<std::map<std::string, T, Compare>> {
  static bool text(TextReader& r, std::map<std::string, T, Compare>& out) {
    out.clear();
    return text_container(r, '{', "a map", [&](std::size_t&) {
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
};

// ----- records

template <class S>
constexpr auto field_keys(const S& shape) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    shape.fields);
}

// Index of `name` among `names`, or -1.
template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  const auto it = std::ranges::find(names, name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Runs fn(std::integral_constant<std::size_t, I>) for the I of `index`
// below N; false when there is none.
template <std::size_t N, class Fn>
bool with_index(int index, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (ok = fn(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return ok;
  }(std::make_index_sequence<N>{});
}

// Runs fn(field) for the field at `index`.
template <class S, class Fn>
bool with_field(const S& shape, int index, Fn&& fn) {
  return with_index<S::size>(index, [&](auto i) { return fn(std::get<decltype(i)::value>(shape.fields)); });
}

// After the object's keys: "missing field" for the first absent field that
// must be present. Absent optional members become none; defaulted ones keep
// their value.
template <class S, class T, class Seen>
bool fill_absent(TextReader& r, const S& shape, T& out, const Seen& seen) {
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
  return !missing || r.data(msg_missing_field(*missing));
}

// A lenient field's value: taken when it reads as the member's type, else
// passed over, the member keeping its default.
template <class M>
bool lenient_text(TextReader& r, M& out) {
  r.peek_nonspace();
  const std::size_t start = r.offset();
  if (!r.ignore_value()) return false;
  TextReader piece(r.consumed_since(start), true);
  M value{};
  if (Decode<M>::text(piece, value) && piece.finish()) out = std::move(value);
  return true;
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
    int index = index_of(field_keys(shape), key);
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
      return f.tolerant ? lenient_text(r, out.*f.member) : Decode<M>::text(r, out.*f.member);
    });
    if (!ok) return false;
  }
  return fill_absent(r, shape, out, seen);
}

// The array form of a record: `element(field, index, has)` reads the next
// element into the field's member, or says there is none. A missing element
// fails unless its field is defaulted; `used` counts those that were there.
template <class S, class Element>
bool record_elements(TextReader& r, const S& shape, std::string_view expectation, std::size_t& used,
                     Element&& element) {
  std::size_t i = 0;
  bool ok = true;
  used = 0;
  std::apply(
      [&](const auto&... f) {
        (void)(([&](const auto& fld) {
                 const std::size_t at = i++;
                 bool has = false;
                 if (!element(fld, at, has)) return !(ok = false);
                 if (has) ++used;
                 if (has || fld.defaulted) return false;
                 ok = r.data(msg_invalid_length(at, expectation));
                 return true;
               }(f)) ||
               ...);
      },
      shape.fields);
  return ok;
}

template <class S, class T>
bool record_text_seq(TextReader& r, const S& shape, T& out, std::string_view expectation, std::size_t& used) {
  bool first = true;
  return record_elements(r, shape, expectation, used, [&](const auto& fld, std::size_t, bool& has) {
    using M = typename std::decay_t<decltype(fld)>::member_type;
    return r.next_element(has, first) && (!has || Decode<M>::text(r, out.*fld.member));
  });
}

// Decodes one value that was passed over as `span` into `out`; a failure
// becomes the outer reader's, without the piece's own position.
template <class M>
bool decode_span(TextReader& r, std::string_view span, M& out) {
  TextReader piece(span, true);
  if (Decode<M>::text(piece, out)) return true;
  return r.data(piece.message());
}

// Decodes a record from the members beside a tag.
template <class S, class T>
bool record_spans(TextReader& r, const S& shape, const std::vector<Member>& members, T& out) {
  std::array<bool, S::size == 0 ? 1 : S::size> seen{};
  for (const auto& [key, span] : members) {
    int index = index_of(field_keys(shape), key);
    if (index < 0) {
      if (!shape.deny_unknown) continue;
      auto names = field_keys(shape);
      return r.data(msg_unknown_field(key, names.data(), names.size()));
    }
    if (seen[index]) return r.data(msg_duplicate_field(key));
    seen[index] = true;
    bool ok = with_field(shape, index, [&](const auto& f) { return decode_span(r, span, out.*f.member); });
    if (!ok) return false;
  }
  return fill_absent(r, shape, out, seen);
}

// Decodes a record from the elements after a tag, in declared order.
template <class S, class T>
bool record_element_spans(TextReader& r, const S& shape, const std::vector<Member>& items, std::string_view expectation,
                          T& out) {
  std::size_t used = 0;
  const bool ok = record_elements(r, shape, expectation, used, [&](const auto& fld, std::size_t at, bool& has) {
    has = at < items.size();
    return !has || decode_span(r, items[at].text, out.*fld.member);
  });
  if (ok && used < items.size()) return r.data(msg_invalid_length(items.size(), in_sequence_expectation(used)));
  return ok;
}

template <class S, class T>
bool record_text(TextReader& r, const S& shape, T& out) {
  out = T{};
  const std::string expected = "struct " + std::string(shape.name);
  const bool is_map = r.peek_nonspace() != '[';
  return text_container(r, is_map ? '{' : '[', expected, [&](std::size_t& used) {
    return is_map ? record_text_map(r, shape, out)
                  : record_text_seq(r, shape, out, elements_expectation(expected, S::size), used);
  });
}

// An `on_key` of collect_spans that takes no member itself.
inline constexpr auto any_key = [](const std::string&, bool&) { return true; };

// Passes over the members of the object or the elements of the array that
// starts at the next byte (`first` false: that continues after an element),
// keeping the text of each (with no key for an element); `on_key` sees every key before its colon and may
// read the colon and value itself (setting `taken`).
template <class OnKey>
bool collect_spans(TextReader& r, bool is_map, std::vector<Member>& out, OnKey&& on_key, bool first = true) {
  bool has = false;
  std::string key;
  for (;;) {
    if (is_map) {
      if (!r.next_key(has, first, key)) return false;
      if (!has) return true;
      bool taken = false;
      if (!on_key(key, taken)) return false;
      if (taken) continue;
      if (!r.object_colon()) return false;
    } else {
      if (!r.next_element(has, first)) return false;
      if (!has) return true;
    }
    r.peek_nonspace();
    std::size_t start = r.offset();
    if (!r.ignore_value()) return false;
    out.push_back(Member{is_map ? key : std::string(), r.consumed_since(start)});
  }
}

// ----- enumerations

template <class S>
auto variant_names(const S& shape) {
  std::array<std::string_view, std::tuple_size_v<decltype(shape.variants)>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = shape.variants[i].name;
  return names;
}

// The map form {"Variant": null} of an embedded value: one key exactly.
template <class Pick>
bool embedded_enumeration_map(TextReader& r, Pick&& pick) {
  std::vector<Member> members;
  auto collect = [&](std::size_t&) { return collect_spans(r, true, members, any_key); };
  if (!text_container(r, '{', "string or map", collect)) return false;
  if (members.size() != 1) return r.data(msg_invalid_value("map", "map with a single key"));
  if (!pick(members[0].key)) return false;
  if (members[0].text != "null") {
    TextReader piece(members[0].text, true);
    piece.invalid_type_here("unit");
    return r.data(piece.message());
  }
  return true;
}

template <class S, class E>
bool enumeration_text(TextReader& r, const S& shape, E& out) {
  auto pick = [&](const std::string& name) {
    if (const auto* v = shape.find(name)) {
      out = v->value;
      return true;
    }
    auto names = variant_names(shape);
    return r.end_value(r.data(msg_unknown_variant(name, names.data(), names.size())));
  };
  int c = r.peek_nonspace();
  if (c < 0) return r.syntax_at_peek(Syntax::EofWhileParsingValue);
  std::string& name = r.string_scratch();
  if (c == '"') {
    r.eat();
    name.clear();
    if (!r.parse_str(&name)) return false;
    return pick(name);
  }
  if (r.embedded()) return embedded_enumeration_map(r, pick);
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

// ----- tagged choices

template <class S>
auto alternative_names(const S& shape) {
  return std::apply([](const auto&... a) { return std::array<std::string_view, sizeof...(a)>{a.name...}; },
                    shape.alternatives);
}

// Decodes alternative `index` of `out` from the members beside the tag, or
// from the elements after it.
template <class S, class V>
bool alternative_spans(TextReader& r, const S& shape, int index, bool is_map, const std::vector<Member>& spans,
                       V& out) {
  auto& base = static_cast<typename S::variant_type&>(out);
  return with_index<S::size>(index, [&](auto i) {
    constexpr std::size_t N = decltype(i)::value;
    const auto& alt = std::get<N>(shape.alternatives);
    auto& value = base.template emplace<N>();
    if (is_map) return record_spans(r, alt, spans, value);
    std::string expect = elements_expectation(
        "struct variant " + std::string(shape.name) + "::" + std::string(alt.label.empty() ? alt.name : alt.label),
        std::decay_t<decltype(alt)>::size);
    return record_element_spans(r, alt, spans, expect, value);
  });
}

// The tag may come anywhere among the members, so they are passed over
// first and decoded once the alternative is known.
template <class S, class V>
bool tagged_text(TextReader& r, const S& shape, V& out) {
  auto read_tag = [&](int& index) {
    std::string& name = r.string_scratch();
    if (!r.read_string(name, "variant identifier")) return false;
    index = index_of(alternative_names(shape), name);
    if (index >= 0) return true;
    auto names = alternative_names(shape);
    return r.end_value(r.data(msg_unknown_variant(name, names.data(), names.size())));
  };
  int index = -1;
  std::vector<Member> spans;
  const bool is_map = r.peek_nonspace() != '[';
  auto read_members = [&](std::size_t&) {
    if (is_map) {
      bool collected = collect_spans(r, true, spans, [&](const std::string& key, bool& taken) {
        if (key != shape.tag) return true;
        if (index >= 0) return r.data(msg_duplicate_field(shape.tag));
        taken = true;
        return r.object_colon() && read_tag(index);
      });
      if (!collected) return false;
      if (index < 0) return r.data(msg_missing_field(shape.tag));
      return true;
    }
    bool first = true, has = false;
    if (!r.next_element(has, first)) return false;
    if (!has) return r.data(msg_missing_field(shape.tag));
    // The elements after the tag continue the same list.
    return read_tag(index) && collect_spans(r, false, spans, any_key, first);
  };
  return text_container(r, is_map ? '{' : '[', "internally tagged enum " + std::string(shape.name), read_members) &&
         r.end_value(alternative_spans(r, shape, index, is_map, spans, out));
}

template <class T>
Result<T> read_text(std::string_view text, bool embedded) {
  TextReader r(text, embedded);
  T out{};
  if (!Decode<T>::text(r, out) || !r.finish()) return fail(r.message());
  return out;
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
    else {
      static_assert(shape.content.empty(), "an adjacently tagged choice is written only");
      return tagged_text(r, shape, out);
    }
  }
};

}  // namespace mivo::json::detail

namespace mivo::json {

template <class T>
Result<T> read(std::string_view text) {
  return detail::read_text<T>(text, false);
}

template <class T>
Result<T> read_embedded(std::string_view text) {
  return detail::read_text<T>(text, true);
}

template <class T, std::same_as<nlohmann::json> V>
Result<T> read_embedded(const V& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return read_embedded<T>(std::string_view(text));
}

}  // namespace mivo::json
