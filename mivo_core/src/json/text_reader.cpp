// The pull reader: JSON syntax with the error kinds and positions of
// serde_json, plus the reading of plain values.
#include "mivo/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "mivo/text.hpp"

namespace mivo::json::detail {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The text of each Syntax code, in the order of the enumeration.
constexpr std::array<std::string_view, static_cast<std::size_t>(Syntax::RecursionLimitExceeded) + 1> kSyntaxTexts = {
    "EOF while parsing a value",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// The code serves as an index, so a new Syntax code needs its text at the same place in the table.
// The table's size assumes RecursionLimitExceeded stays the last code.
std::string syntax_text(Syntax code) { return std::string(kSyntaxTexts[static_cast<std::size_t>(code)]); }

// The letters after the first of the literal `null`, `true` or `false`.
std::string_view literal_rest(int first) { return first == 'n' ? "ull" : first == 't' ? "rue" : "alse"; }

}  // namespace

std::string TextReader::message() const {
  if (!positioned_ || embedded_) return err_;
  const std::string_view before = s_.substr(0, std::min(err_index_, s_.size()));
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  return fmt::format("{} at line {} column {}", err_, 1 + std::ranges::count(before, '\n'), before.size() - line_start);
}

// The first failure wins: later calls change nothing, so an outer method cannot overwrite the
// cause. It returns false in either case, which lets callers write `return syntax(...)`.
bool TextReader::fail_at(std::size_t index, std::string message, bool positioned) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = positioned;
  err_index_ = index;
  err_ = std::move(message);
  return false;
}

// For errors found after the offending byte was consumed: pos_ then already counts it.
bool TextReader::syntax(Syntax code) { return fail_at(pos_, syntax_text(code), true); }

// For errors found by peeking: the byte is still unread, so one is added to count it, but never
// past the end of the text.
bool TextReader::syntax_at_peek(Syntax code) { return fail_at(std::min(pos_ + 1, s_.size()), syntax_text(code), true); }

// A data error starts without a position; end_value supplies it once the reader stands behind the
// value.
bool TextReader::data(std::string message) { return fail_at(pos_, std::move(message), false); }

bool TextReader::end_value(bool ok) {
  // Affects only a failure that has no position yet, so the place of a syntax error is kept. `ok`
  // is passed through unchanged.
  if (failed_ && !positioned_) {
    positioned_ = true;
    err_index_ = pos_;
  }
  return ok;
}

// Skips white space and returns the next byte without consuming it, or -1 at the end. The unsigned
// cast keeps bytes from 0x80 up from turning negative and being taken for the end.
int TextReader::peek_nonspace() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// The caller has consumed the first letter. The byte that differs is consumed before the error, so
// the position includes it.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= s_.size()) return syntax(Syntax::EofWhileParsingValue);
    if (s_[pos_++] != expected) return syntax(Syntax::ExpectedIdent);
  }
  return true;
}

// Integer part; a fraction, an exponent or more than 64 bits go on as a
// double.
bool TextReader::parse_number(Number& out) {
  // float_tail converts the token again from its first character, sign included, so the start must
  // be kept.
  const std::size_t start = pos_;
  const bool positive = peek_or_null() != '-';
  if (!positive) eat();
  if (pos_ >= s_.size()) return syntax(Syntax::EofWhileParsingValue);
  char c = s_[pos_++];
  std::uint64_t sig = 0;
  if (c == '0') {
    // JSON allows no leading zeros: "01" fails at the 1.
    if (is_digit(peek_or_null())) return syntax_at_peek(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek_or_null())) {
      auto d = static_cast<std::uint64_t>(peek_or_null() - '0');
      // Tests for overflow before it can happen. At sig 1844674407370955161 a last digit of 5
      // still fits and gives the 64-bit maximum, while 6 does not. The digit is not consumed here,
      // so float_tail reads it.
      if (sig > (UINT64_MAX - d) / 10) return float_tail(start, positive, true, out);
      ++pos_;
      sig = sig * 10 + d;
    }
  } else {
    return syntax(Syntax::InvalidNumber);
  }
  int next = peek_or_null();
  if (next == '.' || next == 'e' || next == 'E') return float_tail(start, positive, sig != 0, out);
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.u = sig;
  } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
    out.kind = Number::Kind::Float;
    out.f = -static_cast<double>(sig);
  } else {
    out.kind = Number::Kind::Signed;
    // Subtracting in unsigned arithmetic wraps without overflow, so 2^63 correctly becomes the
    // smallest signed value, which negating a signed integer could not reach.
    out.i = static_cast<std::int64_t>(0 - sig);
  }
  return true;
}

// The rest of a number that is read as a double: further integer digits, a
// fraction and an exponent. The value itself comes from the whole token.
bool TextReader::float_tail(std::size_t start, bool positive, bool any_nonzero, Number& out) {
  while (is_digit(peek_or_null())) any_nonzero |= s_[pos_++] != '0';
  if (peek_or_null() == '.') {
    ++pos_;
    bool digits = false;
    while (is_digit(peek_or_null())) {
      any_nonzero |= s_[pos_++] != '0';
      digits = true;
    }
    // "1." at the end of the text is reported as unfinished, "1.x" as an invalid number.
    if (!digits) return syntax_at_peek(pos_ < s_.size() ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue);
  }
  long long exp = 0;
  bool positive_exp = true;
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++pos_;
    if (peek_or_null() == '+') {
      ++pos_;
    } else if (peek_or_null() == '-') {
      ++pos_;
      positive_exp = false;
    }
    if (pos_ >= s_.size()) return syntax(Syntax::EofWhileParsingValue);
    if (!is_digit(s_[pos_++])) return syntax(Syntax::InvalidNumber);
    exp = s_[pos_ - 1] - '0';
    while (is_digit(peek_or_null())) {
      int d = s_[pos_++] - '0';
      // Keeps `exp` within 32 bits: in 1e9999999999 the tenth 9 is refused, since 999999999
      // exceeds (2147483647 - 9) / 10.
      if (exp > (INT32_MAX - d) / 10) {
        // An exponent beyond 32 bits: zero unless the value overflows.
        if (any_nonzero && positive_exp) return syntax(Syntax::NumberOutOfRange);
        while (is_digit(peek_or_null())) ++pos_;
        // The remaining digits have been consumed, so the reader stands behind the number.
        // 0e9999999999 and 1e-9999999999 both end here as zero with the sign kept.
        out.kind = Number::Kind::Float;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
  }
  double value = 0;
  const char* first = s_.data() + start;
  const char* last = s_.data() + pos_;
  // Converts the whole token in one go, which rounds once; building the value digit by digit would
  // add errors. The result does not depend on the locale.
  auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars gives the same error for values too large and too small and leaves `value`
  // unchanged.
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude.
    long long digits_before_point = 0, leading_zeros = 0;
    bool seen_nonzero = false, in_fraction = false;
    for (const char* p = first; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
      } else if (is_digit(*p)) {
        if (!in_fraction) ++digits_before_point;
        if (*p != '0')
          seen_nonzero = true;
        else if (!seen_nonzero)
          ++leading_zeros;
      }
    }
    // The position of the first nonzero digit relative to the decimal point, shifted by the
    // exponent. 1e400 gives 1 - 0 + 400 = 401, an overflow; 0.001e-400 gives 1 - 3 - 400 = -402
    // and is read as zero.
    long long magnitude = digits_before_point - leading_zeros + (positive_exp ? exp : -exp);
    if (magnitude > 0) return syntax(Syntax::NumberOutOfRange);
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || ptr != last) {
    return syntax(Syntax::InvalidNumber);
  }
  if (std::isinf(value)) return syntax(Syntax::NumberOutOfRange);
  out.kind = Number::Kind::Float;
  out.f = value;
  return true;
}

bool TextReader::decode_hex(unsigned& out) {
  // With fewer than four bytes left the text is treated as ended, and the error stands at its end
  // even if one of those bytes is not a hex digit.
  if (pos_ + 4 > s_.size()) {
    pos_ = s_.size();
    return syntax(Syntax::EofWhileParsingString);
  }
  // The error stands after the first byte that is not a hex digit.
  const char* first = s_.data() + pos_;
  const char* end = std::from_chars(first, first + 4, out, 16).ptr;
  pos_ += static_cast<std::size_t>(end - first);
  if (end == first + 4) return true;
  ++pos_;
  return syntax(Syntax::InvalidEscape);
}

// Called with the backslash already consumed. A null `out` means the string is being skipped: the
// escape is checked but nothing is stored.
bool TextReader::parse_escape(std::string* out) {
  constexpr std::string_view kLetters = "\"\\/bfnrt", kBytes = "\"\\/\b\f\n\r\t";
  if (pos_ >= s_.size()) return syntax(Syntax::EofWhileParsingString);
  const char letter = s_[pos_++];
  // The two strings run in parallel, so the letter at index k stands for byte k, for instance n
  // for a line feed.
  if (const std::size_t k = kLetters.find(letter); k != std::string_view::npos) {
    if (out) *out += kBytes[k];
    return true;
  }
  if (letter != 'u') return syntax(Syntax::InvalidEscape);
  unsigned n = 0;
  if (!decode_hex(n)) return false;
  // A skipped string needs only four hex digits per escape; whether surrogates form pairs is not
  // checked.
  if (!out) return true;
  // A trailing surrogate cannot come first. Values outside the surrogate range are complete code
  // points and are appended at once.
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax(Syntax::LoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(*out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= s_.size()) return syntax(Syntax::EofWhileParsingString);
    if (s_[pos_++] != expected) return syntax(Syntax::UnexpectedEndOfHexEscape);
  }
  unsigned n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax(Syntax::LoneLeadingSurrogate);
  // Each half carries ten bits. D83D and DE00 give 0x3D << 10 = 0xF400, joined with 0x200 to
  // 0xF600, plus 0x10000 = 0x1F600.
  append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// The opening quote has been consumed. Plain bytes are not copied singly: `run` marks where the
// pending stretch began, and the stretch is appended when a quote or backslash ends it.
bool TextReader::parse_str(std::string* out) {
  std::size_t run = pos_;
  // parse_str appends, so this marks where its own text begins and the UTF-8 check can leave out
  // what was there before.
  const std::size_t from = out ? out->size() : 0;
  for (;;) {
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == s_.size()) return syntax(Syntax::EofWhileParsingString);
    const char c = s_[pos_];
    if (c != '"' && c != '\\') {
      // Only a string that is kept counts the control character as read.
      if (out) ++pos_;
      return syntax(Syntax::ControlCharacter);
    }
    if (out) out->append(s_.data() + run, pos_ - run);
    ++pos_;
    // UTF-8 is checked once, over the finished string; a skipped string passes without that check.
    if (c == '"') return !out || is_valid_utf8(std::string_view(*out).substr(from)) || syntax(Syntax::InvalidCodePoint);
    if (!parse_escape(out)) return false;
    // The escape has been stored already, so the next stretch begins behind it.
    run = pos_;
  }
}

// A skipped number is checked for its syntax only, not for its range.
bool TextReader::ignore_number() {
  // The caller has consumed a minus sign but not the first digit. At the end of the text 0 stands
  // in for a byte and fails as an invalid number.
  int c = pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : 0;
  if (c == '0') {
    if (is_digit(peek_or_null())) return syntax_at_peek(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) ++pos_;
  } else {
    return syntax(Syntax::InvalidNumber);
  }
  if (peek_or_null() == '.') {
    ++pos_;
    bool digits = false;
    while (is_digit(peek_or_null())) ++pos_, digits = true;
    if (!digits) return syntax_at_peek(Syntax::InvalidNumber);
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++pos_;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++pos_;
    int d = pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : 0;
    if (!is_digit(d)) return syntax(Syntax::InvalidNumber);
    while (is_digit(peek_or_null())) ++pos_;
  }
  return true;
}

// Skips one value without building it and without a nesting limit: the open
// containers are kept as a stack of their brackets.
bool TextReader::ignore_value() {
  std::string open;
  for (;;) {
    int c = peek_nonspace();
    if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingValue);
    bool opened = false;
    switch (c) {
      case 'n':
      case 't':
      case 'f':
        eat();
        if (!parse_ident(literal_rest(c))) return false;
        break;
      case '-':
        eat();
        if (!ignore_number()) return false;
        break;
      case '"':
        eat();
        if (!parse_str(nullptr)) return false;
        break;
      case '[':
      case '{':
        eat();
        open += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          if (!ignore_number()) return false;
          break;
        }
        return syntax_at_peek(Syntax::ExpectedValue);
    }
    // Nothing is open, so the scalar just read was the whole value.
    if (open.empty()) return true;
    // Directly after an opening bracket a comma is not allowed, as no member precedes it; after a
    // finished value it is.
    bool accept_comma = !opened;
    // Close every container that ends here; stop at the next member.
    for (;;) {
      char frame = open.back();
      c = peek_nonspace();
      if (c < 0) return syntax_at_peek(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
      // Leaves for the next member without looking for a closing bracket, so "[1,]" fails at the
      // top of the loop with "expected value", and an object fails for want of a string key.
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        // A container that closes is itself a finished member of the one around it, so a comma or
        // another closing bracket may follow: in [{"a":1}] the } and then the ] are taken here.
        open.pop_back();
        if (open.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return syntax_at_peek(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
      break;
    }
    // In an object the key and colon are read here, so the top of the loop meets a value in either
    // kind of container.
    if (open.back() == '{') {
      c = peek_nonspace();
      if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingObject);
      if (c != '"') return syntax_at_peek(Syntax::KeyMustBeString);
      eat();
      if (!parse_str(nullptr)) return false;
      c = peek_nonspace();
      if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingObject);
      if (c != ':') return syntax_at_peek(Syntax::ExpectedColon);
      eat();
    }
  }
}

// Reports a value of the wrong kind. A scalar is read to the end first, so a syntax error inside
// it takes precedence and the position stands behind it. An array or object is named by its
// bracket and left unread. White space must have been skipped beforehand.
bool TextReader::invalid_type_here(std::string_view expected) {
  std::string found;
  int c = peek_or_null();
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      eat();
      if (!parse_ident(literal_rest(c))) return false;
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(&s)) return false;
      found = "string " + quoted_debug(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return syntax_at_peek(Syntax::ExpectedValue);
      Number n;
      if (!parse_number(n)) return false;
      found = describe(n);
    }
  }
  return end_value(data(msg_invalid_type(found, expected)));
}

bool TextReader::read_bool(bool& out) {
  int c = peek_nonspace();
  if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingValue);
  if (c != 't' && c != 'f') return invalid_type_here("a boolean");
  eat();
  // Set before the remaining letters are checked, so `out` means nothing when this returns false.
  out = c == 't';
  return parse_ident(literal_rest(c));
}

bool TextReader::read_number(Number& out, std::string_view expected) {
  int c = peek_nonspace();
  if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingValue);
  if (c == '-' || is_digit(c)) return parse_number(out);
  return invalid_type_here(expected);
}

// A signed number is always negative, so below the range of a signed type
// only by `min`.
bool TextReader::read_integer(Number& out, std::int64_t min, std::uint64_t max, std::string_view name) {
  if (!read_number(out, name)) return false;
  // A fraction or exponent makes a number a double even if its value is whole, so 1.0 is refused
  // as the wrong type, and so is -0.
  if (out.kind == Number::Kind::Float) return end_value(data(msg_invalid_type(describe(out), name)));
  // For limits -128 and 127, 200 fails on `max` and -129 on `min`; both are invalid values, not
  // invalid types.
  const bool fits = out.kind == Number::Kind::Unsigned ? out.u <= max : out.i >= min;
  return fits || end_value(data(msg_invalid_value(describe(out), name)));
}

bool TextReader::read_double(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  // Integers beyond 2^53 may be rounded here.
  out = n.kind == Number::Kind::Unsigned ? static_cast<double>(n.u)
        : n.kind == Number::Kind::Signed ? static_cast<double>(n.i)
                                         : n.f;
  return true;
}

bool TextReader::read_string(std::string& out, std::string_view expected) {
  int c = peek_nonspace();
  if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingValue);
  if (c != '"') return invalid_type_here(expected);
  eat();
  // parse_str appends, so old contents must go first.
  out.clear();
  return parse_str(&out);
}

bool TextReader::read_any(nlohmann::json& out) {
  int c = peek_nonspace();
  if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingValue);
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      eat();
      out = c == 'n' ? nlohmann::json() : nlohmann::json(c == 't');
      return parse_ident(literal_rest(c));
    case '"':
      // The string is created first and then filled in place, which avoids a second copy.
      out = nlohmann::json::string_t();
      return read_string(out.get_ref<nlohmann::json::string_t&>(), "a string");
    case '[':
      out = nlohmann::json::array();
      return Decode<nlohmann::json::array_t>::text(*this, out.get_ref<nlohmann::json::array_t&>());
    case '{':
      out = nlohmann::json::object();
      return Decode<nlohmann::json::object_t>::text(*this, out.get_ref<nlohmann::json::object_t&>());
    default:
      if (c != '-' && !is_digit(c)) return syntax_at_peek(Syntax::ExpectedValue);
      Number n;
      if (!parse_number(n)) return false;
      if (n.kind == Number::Kind::Unsigned)
        out = n.u;
      else if (n.kind == Number::Kind::Signed)
        out = n.i;
      else
        out = n.f;
      return true;
  }
}

bool TextReader::enter() {
  // The count runs downwards and fails on reaching zero, so the last unit is never usable.
  // ignore_value does not call this and has no such limit.
  if (--depth_ == 0) return syntax_at_peek(Syntax::RecursionLimitExceeded);
  return true;
}

// Moves to the next member of an array or object. False means an error; the regular end is true
// with `has` false. The closing bracket is left unread for end_seq or end_map. `first` must start
// as true, and turns false once a member is found.
bool TextReader::next_member(char close, bool& has, bool& first) {
  has = false;
  int c = peek_nonspace();
  if (c < 0) return syntax_at_peek(close == ']' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
  if (c == close) return true;
  if (!first) {
    if (c != ',')
      return syntax_at_peek(close == ']' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
    eat();
    c = peek_nonspace();
    // A comma promises another member, so "[1,]" is reported as a trailing comma rather than as
    // the end.
    if (c == close) return syntax_at_peek(Syntax::TrailingComma);
    if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingValue);
  }
  first = false;
  has = true;
  return true;
}

bool TextReader::next_key(bool& has, bool& first, std::string& key) {
  if (!next_member('}', has, first)) return false;
  // The object has ended and `key` keeps its old contents, so callers must look at `has` before
  // using it.
  if (!has) return true;
  if (peek_or_null() != '"') return syntax_at_peek(Syntax::KeyMustBeString);
  eat();
  key.clear();
  return parse_str(&key);
}

bool TextReader::object_colon() {
  int c = peek_nonspace();
  if (c == ':') {
    eat();
    return true;
  }
  return syntax_at_peek(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
}

bool TextReader::end_map() {
  int c = peek_nonspace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingObject);
  // Something other than the closing brace follows the last member that was read; a comma gets its
  // own message.
  return syntax_at_peek(c == ',' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
}

bool TextReader::end_seq_after(std::size_t used) {
  // Only an embedded reader counts surplus elements; otherwise end_seq reports them as a syntax
  // error with a position.
  if (!embedded_ || failed_) return end_seq();
  int c = peek_nonspace();
  if (c != ',') return end_seq();
  // The elements past the record's fields are counted for the message.
  std::size_t count = used;
  // `used` elements have been read already, so a comma is required before the next one.
  bool first = false, has = false;
  for (;;) {
    if (!next_element(has, first)) return false;
    if (!has) break;
    if (!ignore_value()) return false;
    // With 2 elements used and 4 in the array this reaches 4, and the message says "invalid length
    // 4, expected fewer elements in array".
    ++count;
  }
  // The array must be well formed to its end before its length is reported, so a syntax error
  // inside takes precedence.
  if (!end_seq()) return false;
  return data(msg_invalid_length(count, "fewer elements in array"));
}

bool TextReader::end_seq() {
  int c = peek_nonspace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c < 0) return syntax_at_peek(Syntax::EofWhileParsingList);
  if (c == ',') {
    eat();
    // The comma is consumed to see what follows: a closing bracket makes it a trailing comma,
    // anything else means surplus elements.
    return syntax_at_peek(peek_nonspace() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
  }
  return syntax_at_peek(Syntax::TrailingCharacters);
}

bool TextReader::finish() {
  // An earlier failure stays the result; the check for text after the value applies only to a
  // successful read.
  if (failed_) return false;
  if (peek_nonspace() >= 0) return syntax_at_peek(Syntax::TrailingCharacters);
  return true;
}

}  // namespace mivo::json::detail

namespace mivo::json {

std::optional<std::vector<Member>> object_members(std::string_view text) {
  detail::TextReader r(text, true);
  std::vector<Member> members;
  auto collect = [&](std::size_t&) { return detail::collect_spans(r, true, members, detail::any_key); };
  // A valid value that is not an object is skipped and yields an empty list, so only malformed
  // text or text after the value gives no result.
  const bool ok = r.peek_nonspace() != '{' ? r.ignore_value() : detail::text_container(r, '{', "a map", collect);
  if (!ok || !r.finish()) return std::nullopt;
  return members;
}

Result<nlohmann::json> parse_value(std::string_view text) { return read<nlohmann::json>(text); }

}  // namespace mivo::json
