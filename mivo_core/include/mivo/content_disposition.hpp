// The file name a server gives a download in its Content-Disposition
// header (RFC 6266, with the RFC 8187 encoding of "filename*"). The value
// is outside input: what comes out is always a plain name for one file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivo {

// The disposition type of a Content-Disposition value ("attachment",
// "inline", ...), lower case; empty when the value opens with a parameter.
std::string disposition_type(std::string_view value);

// The file name a Content-Disposition value gives: its "filename*" (an
// ext-value in UTF-8 or ISO-8859-1, percent-decoded) before its "filename"
// (a token or a quoted string), the first of each counting; a "filename*"
// that cannot be read leaves the "filename". Only the last piece of a path
// counts ("../x/report.pdf" gives "report.pdf"), then the name rule
// (sanitize_filename: no control characters, no separators). None when
// the value names no file or nothing of the name is left.
std::optional<std::string> disposition_file_name(std::string_view value);

}  // namespace mivo
