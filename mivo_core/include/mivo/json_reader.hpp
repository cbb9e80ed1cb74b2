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

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
