// Small text helpers shared by every module: the error texts of OS and
// HTTP failures, UTF-8 repair and trimming, and outside text made safe for
// a log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivo {

// "{strerror text} (os error {errnum})", e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The canonical reason phrase of a registered HTTP status code
// ("Not Found" for 404, "I'm a teapot" for 418); empty for any other code.
std::string_view canonical_reason(int code);

// "http status {code} {reason}", or "http status {code} <unknown status
// code>" when the code has no canonical reason. The first word after
// "http status " is always the decimal code, which is what the error
// classifier reads back.
std::string http_status_text(int code);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with
// U+FFFD (the substitution rule of the Unicode standard, as browsers do).
std::string utf8_lossy(std::string_view bytes);

// `bytes` as it may stand inside one log line: a backslash doubled, line
// breaks and tabs as \n, \r and \t, every other control character (C0,
// DEL, and C1 in its UTF-8 form) and every byte that is not part of
// well-formed UTF-8 as \xNN; all else, other UTF-8 included, unchanged. So
// text from outside can neither start a line of its own nor send a
// terminal its escape sequences.
std::string log_escaped(std::string_view bytes);

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates,
// stray continuation bytes, cut sequences or values above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the Unicode scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

// `text` without leading and trailing Unicode white space. The input is
// read as UTF-8; bytes that are not well-formed UTF-8 are never trimmed.
std::string_view trim_unicode(std::string_view text);

// The pieces of `text` between the occurrences of `separator`, empty ones
// included: "a..b" gives "a", "", "b", and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// ASCII letters A-Z turned into a-z; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// Equality that ignores the case of ASCII letters only.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace mivo
