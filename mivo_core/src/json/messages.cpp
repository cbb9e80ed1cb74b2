// The wording of data errors, and the decoding of plain values from a
// parsed nlohmann::json (where errors carry no position).
#include "mivo/json_reader.hpp"

#include <cmath>

#include <fmt/format.h>

#include "mivo/json_writer.hpp"

namespace mivo::json::detail {
namespace {

// serde's list of accepted names: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(const std::string_view* names, std::size_t count) {
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // The separator closes one pair of backticks and opens the next; the format string supplies the
  // outermost two. An empty list is handled by the callers before they get here.
  return fmt::format("one of `{}`", fmt::join(names, names + count, "`, `"));
}

std::string float_text(double v) {
  std::string out;
  if (std::isfinite(v))
    append_number(out, v);
  else
    out = std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  return out;
}

}  // namespace

// The kind decides which member holds the value. An integer read as a double, such as one beyond
// 64 bits, is therefore described as floating point.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float:
      break;
  }
  return fmt::format("floating point `{}`", float_text(n.f));
}

// A string as a Rust debug print shows it: quotes, \" \\ \n \r \t \0, other
// control characters as \u{hex}; everything else, UTF-8 included, unchanged.
std::string quoted_debug(std::string_view s) {
  // The two strings run in parallel: the byte at index k is written as a backslash and letter k.
  // The explicit length 6 keeps the final NUL, which would otherwise end the string.
  constexpr std::string_view kEscaped("\"\\\n\r\t\0", 6), kLetters = "\"\\nrt0";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (const std::size_t k = kEscaped.find(s[i]); k != std::string_view::npos) {
      out += '\\';
      out += kLetters[k];
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));  // C1 controls
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string msg_invalid_type(std::string_view found, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", found, what);
}

// For a value of the right type that is not acceptable, such as an integer out of range; a value
// of the wrong type goes to msg_invalid_type.
std::string msg_invalid_value(std::string_view found, std::string_view what) {
  return fmt::format("invalid value: {}, expected {}", found, what);
}

std::string msg_missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string msg_duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string msg_unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
  // An empty list needs its own wording, as one_of would have no name to print.
  if (count == 0) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(names, count));
}

std::string msg_unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names, count));
}

std::string msg_invalid_length(std::size_t n, std::string_view what) {
  return fmt::format("invalid length {}, expected {}", n, what);
}

// Prefix "a pair" and count 2 give "a pair with 2 elements"; count 1 drops the plural s.
std::string elements_expectation(std::string_view prefix, std::size_t count) {
  return fmt::format("{} with {} element{}", prefix, count, count == 1 ? "" : "s");
}

std::string in_sequence_expectation(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

}  // namespace mivo::json::detail

namespace mivo::json {

std::string unexpected(const nlohmann::json& value) {
  using detail::Number;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::string:
      // Takes a reference to the stored string, so a long one is not copied before it is quoted.
      return "string " + detail::quoted_debug(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::number_unsigned:
      // `kind` is left to its default in Number, which has to be Unsigned for describe to read
      // `u`.
      return detail::describe({.u = value.get<std::uint64_t>()});
    case nlohmann::json::value_t::number_integer:
      return detail::describe({.kind = Number::Kind::Signed, .i = value.get<std::int64_t>()});
    case nlohmann::json::value_t::number_float:
      return detail::describe({.kind = Number::Kind::Float, .f = value.get<double>()});
    // Covers null, and also a discarded value.
    default:
      return "null";
  }
}

// Words the error like the text reader's invalid_type_here, but for a value already parsed, so no
// line or column can be added.
std::string invalid_type(const nlohmann::json& found, std::string_view what) {
  return detail::msg_invalid_type(unexpected(found), what);
}

}  // namespace mivo::json
