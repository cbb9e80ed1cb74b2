// File and folder names made from outside text: page titles, the names the
// browser extension sends, album folders, job-manifest names, URL path
// segments and the pieces of a media description. One rule for all of
// them, so that no such name leaves its folder, smuggles a line break into
// a list file that a tool reads, or is longer than the file system takes
// once the engine has added its own suffixes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivo {

// The most bytes of one name on the file systems the engine writes to.
inline constexpr std::size_t kNameMaxBytes = 255;

// What the engine may still append to a name made by the rule: a work
// suffix ("{}.mp4.mvd" 8 bytes, "{}.mivo-validator" 15), or an extension
// and a sidecar part of at most kNamePieceBytes each with their dots
// ("{}.{ext}.mvd", "{}.{lang}.auto.{ext}" 39). A " (n)" counter is no
// suffix: it is kept inside the name's own budget.
inline constexpr std::size_t kNameSuffixRoom = 40;

// The longest name the rule gives.
inline constexpr std::size_t kOutsideNameBytes = kNameMaxBytes - kNameSuffixRoom;

// The longest extension or language code from a media description that
// goes into a name.
inline constexpr std::size_t kNamePieceBytes = 16;

// The name rule. `text` is read as UTF-8 (ill-formed bytes become U+FFFD);
// control characters (U+0000-U+001F, U+007F-U+009F) are removed, "/" and
// "\" become "_", surrounding white space is trimmed, and the result is cut
// to `max_bytes` at a character boundary, keeping its extension and a
// trailing " (n)". A result that is empty or only dots ("." and ".."
// among them) gives `fallback` instead, as it is. Applying the rule again
// changes nothing.
std::string safe_name(std::string_view text, std::string_view fallback, std::size_t max_bytes = kOutsideNameBytes);

// `name` cut to `max_bytes` at a character boundary: an extension (a dot
// that does not begin the name, then 1 to kNamePieceBytes ASCII letters or
// digits) and a " (n)" before it are kept whole, the rest before them is
// shortened and loses trailing white space. Shorter names are unchanged.
std::string fit_name(std::string_view name, std::size_t max_bytes = kOutsideNameBytes);

// "{stem} ({n}){extension}" in at most `max_bytes`: only the stem is
// shortened (at a character boundary, trailing white space dropped), never
// the counter or the extension.
std::string numbered_name(std::string_view stem, unsigned long long n, std::string_view extension = {},
                          std::size_t max_bytes = kOutsideNameBytes);

// A file name made from a title or a name sent from outside: each of
// " * / : < > ? \ | becomes "_", then the name rule with no fallback, so
// the result may be empty.
std::string sanitize_filename(std::string_view text, std::size_t max_bytes = kOutsideNameBytes);

}  // namespace mivo
