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

#include <cstdint>
#include <string>
#include <string_view>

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

  std::string& out_;
  bool pretty_;
  int depth_ = 0;
};

// Appends `v` in the number form described above.
void append_number(std::string& out, double v);

// Appends `v` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view v);

}  // namespace mivo::json
