// Token writer: serde_json's compact and pretty layouts, its string escaping
// and its number form.
#include "mivo/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "mivo/json_reader.hpp"

namespace mivo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Which bytes need escaping: 0 none, 'u' as \u00xx, else the short form.
constexpr auto kEscape = [] {
  // Indexed by the unsigned byte value, so bytes from 0x80 up stay 0 and UTF-8 sequences pass
  // through as they are. The short forms must be set after the loop, since they overwrite the 'u'
  // it gave to those control characters.
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room and its error code is not looked at. No terminator is written; res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view v) {
  out += '"';
  // Start of the bytes not yet copied. Plain bytes are appended in one piece when an escape or the
  // end is reached: for a"b the quote at index 1 flushes a, run becomes 2, and the final append
  // adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char esc = kEscape[static_cast<unsigned char>(v[i])];
    if (esc == 0) continue;
    out.append(v.data() + run, i - run);
    run = i + 1;
    if (esc == 'u') {
      auto c = static_cast<unsigned char>(v[i]);
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    } else {
      char e[2] = {'\\', esc};
      out.append(e, 2);
    }
  }
  out.append(v.data() + run, v.size() - run);
  out += '"';
}

// Shortest round-trip digits laid out the way serde_json (ryu) prints them:
// plain decimals with ".0" for integral values while the decimal exponent
// stays within -5..16, scientific "1.5e-7" / "1e16" outside.
void append_number(std::string& out, double v) {
  // JSON has no form for NaN or the infinities, so they become null and do not read back as
  // numbers.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Shortest round-trip output has at most 17 significant digits, which fits here once the point
  // is dropped.
  char digits[20];
  int length = 0;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[length++] = *p;
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so the plus of "e+03" has to be stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  // Zeros needed after the digits to reach the decimal point. 1500 arrives as 1.5e+03: digits
  // "15", kk 4, k 2, which gives "1500.0".
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, so "12", the point and
    // "5" are written.
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    // The value is below 1: 0.00015 has digits "15" and kk -3, so three zeros stand between the
    // point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, length - 1);
    }
    out += 'e';
    // kk - 1 is the exponent to_chars gave, now printed without a plus or padding: 1e+16 becomes
    // "1e16".
    append_integer(out, kk - 1);
  }
}

void Writer::null() { out_ += "null"; }

void Writer::boolean(bool v) { out_ += v ? "true" : "false"; }

void Writer::unsigned_integer(std::uint64_t v) { append_integer(out_, v); }

void Writer::signed_integer(std::int64_t v) { append_integer(out_, v); }

void Writer::number(double v) { append_number(out_, v); }

void Writer::string(std::string_view v) { append_string(out_, v); }

void Writer::newline() {
  // Indents by the current depth_, so open and close must have adjusted it before this runs.
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::open(char bracket) {
  out_ += bracket;
  ++depth_;
}

void Writer::close(char bracket, bool empty) {
  // The depth drops first so that the closing bracket lines up with the line that opened the
  // container. An empty one gets no line break and stays as {} or [].
  --depth_;
  if (pretty_ && !empty) newline();
  out_ += bracket;
}

void Writer::begin_object() { open('{'); }

void Writer::key(std::string_view k, bool first) {
  // Writes the separator itself, so the member's value follows directly with no element call in
  // between.
  element(first);
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void Writer::end_object(bool empty) { close('}', empty); }

void Writer::begin_array() { open('['); }

void Writer::element(bool first) {
  if (!first) out_ += ',';
  if (pretty_) newline();
}

void Writer::end_array(bool empty) { close(']', empty); }

void Writer::value(const nlohmann::json& v) {
  // Containers are handed on with this same Writer, so depth and layout carry over into nested
  // values. Signed and unsigned integers stay apart because a value above the int64 maximum fits
  // only the unsigned form.
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return detail::Encode<nlohmann::json::object_t>::write(*this, v.get_ref<const nlohmann::json::object_t&>());
    case nlohmann::json::value_t::array:
      return detail::Encode<nlohmann::json::array_t>::write(*this, v.get_ref<const nlohmann::json::array_t&>());
    case nlohmann::json::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      signed_integer(v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      number(v.get<double>());
      return;
    case nlohmann::json::value_t::binary:
      return detail::Encode<std::vector<std::uint8_t>>::write(*this, v.get_binary());
    default:
      null();
      return;
  }
}

namespace detail {

nlohmann::json reparse(const std::string& text) {
  auto v = parse_value(text);
  // Text that does not parse gives a null value, which the caller cannot tell from a parsed null.
  return v ? std::move(v).value() : nlohmann::json();
}

}  // namespace detail
}  // namespace mivo::json
