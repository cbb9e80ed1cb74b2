/*
 * Checks the text helpers with tables of inputs and exact expected bytes. Most tests loop over a
 * local table and stream the case's input, code or expected text into the assertion, so a failure
 * names its row. The HTTP status test instead walks a whole range of codes and checks properties
 * of each text. The UTF-8 tests lean on each other: the lossy decoder serves as a cross-check of
 * the validator, and the validator of the encoder. The tests share no state and can run in any
 * order.
 */
#include "mivo/text.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(OsErrorText, matches_the_strerror_text_and_the_code) {
  struct Case {
    int errnum;
    const char* expected;
  };
  // The wordings and numbers are those of Linux with glibc, where ETIMEDOUT is 110, for example.
  // The last row has no errno name: the system text already contains the number, so 98765 appears
  // twice.
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {EEXIST, "File exists (os error 17)"},
      {ENOSPC, "No space left on device (os error 28)"},
      {EROFS, "Read-only file system (os error 30)"},
      {ETIMEDOUT, "Connection timed out (os error 110)"},
      {98765, "Unknown error 98765 (os error 98765)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::os_error_text(c.errnum), c.expected) << c.errnum;
}

TEST(HttpStatusText, names_the_code_and_its_canonical_reason) {
  struct Case {
    int code;
    const char* expected;
  };
  // The last three rows have no registered reason, so a placeholder takes its place: 299 and 599
  // lie inside the usual classes, 0 outside them.
  const Case cases[] = {
      {100, "http status 100 Continue"},
      {200, "http status 200 OK"},
      {206, "http status 206 Partial Content"},
      {302, "http status 302 Found"},
      {403, "http status 403 Forbidden"},
      {404, "http status 404 Not Found"},
      {408, "http status 408 Request Timeout"},
      {416, "http status 416 Range Not Satisfiable"},
      {418, "http status 418 I'm a teapot"},
      {429, "http status 429 Too Many Requests"},
      {451, "http status 451 Unavailable For Legal Reasons"},
      {500, "http status 500 Internal Server Error"},
      {503, "http status 503 Service Unavailable"},
      {511, "http status 511 Network Authentication Required"},
      {299, "http status 299 <unknown status code>"},
      {599, "http status 599 <unknown status code>"},
      {0, "http status 0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::http_status_text(c.code), c.expected) << c.code;
}

// The classifier reads the first word after "http status " as the code and
// treats a lower-case "timeout"/"timed out" anywhere as a time-out; every
// text made here must keep both readings right.
TEST(HttpStatusText, every_text_reads_back_as_its_code_and_never_as_a_timeout) {
  int registered = 0;
  for (int code = 0; code < 1000; ++code) {
    std::string text = mivo::http_status_text(code);
    // This must hold before going on: the substr below skips exactly the 12 characters of the
    // prefix.
    ASSERT_EQ(text.rfind("http status ", 0), 0u);
    std::string rest = text.substr(12);
    // If no space follows the code, find gives npos and the whole rest is taken as the word.
    std::string word = rest.substr(0, rest.find(' '));
    EXPECT_EQ(word, std::to_string(code));
    // A code without a reason must not end in the separator that would have preceded it.
    EXPECT_NE(text.back(), ' ') << code;
    // The search is case-sensitive, so "Request Timeout" for 408 passes by its capital T alone;
    // lower-casing the reasons would break this.
    EXPECT_EQ(text.find("timeout"), std::string::npos) << text;
    EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
    // An empty reason marks a code as unregistered; the others are counted and must lie within 100
    // to 511.
    if (!mivo::canonical_reason(code).empty()) {
      ++registered;
      EXPECT_GE(code, 100);
      EXPECT_LE(code, 511);
    }
  }
  // 100-103; 200-208, 226; 300-308 but 306; 400-418, 421-426, 428, 429, 431, 451; 500-508, 510, 511.
  EXPECT_EQ(registered, 62);
}

TEST(Utf8Lossy, replaces_each_maximal_ill_formed_subpart_once) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xFFb" would be one oversized escape, not a byte and a letter. In the last row F1 80 80 is a
  // valid start cut short and gives one replacement, E1 80 gives another and the lone C2 a third;
  // the later 80 and 80 BF are stray bytes and give one each.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80", r},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong: C0 is never a lead byte
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                      // truncated at the end: one subpart
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xC3", r},
      // The example of the Unicode standard's U+FFFD substitution section.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::utf8_lossy(c.input), c.expected) << c.input;
}

TEST(Utf8Validity, accepts_exactly_the_well_formed_sequences) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"ascii only", true},
      {"\xC2\x80\xDF\xBF", true},                      // U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", true},  // U+0800, U+D7FF, U+E000
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},      // U+10000, U+10FFFF
      {"\xC1\xBF", false},                             // overlong two-byte form
      {"\xE0\x9F\xBF", false},                         // overlong three-byte form
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},                     // no such lead byte
      {"a\x80", false},                                // stray continuation byte
      {"\xE2\x82", false},                             // cut at the end
      {"\xE2\x82"
       "A",
       false},  // cut before the next character
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(mivo::is_valid_utf8(bytes), valid) << bytes;
    // Replacement changes the bytes exactly when something is ill-formed, so an unchanged result
    // must agree with the validator.
    EXPECT_EQ(mivo::utf8_lossy(bytes) == bytes, valid) << bytes;
  }
}

TEST(Utf8Encoding, writes_each_length_at_its_boundaries) {
  // Each length appears at its edges: 7F/80, 7FF/800 and FFFF/10000. For 7FF the top five bits
  // give C0 | 1F = DF and the low six give 80 | 3F = BF. The zero character needs the counted
  // constructor, since a plain literal would end at it and be empty.
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', std::string(1, '\0')},  {0x7F, "\x7F"},           {0x80, "\xC2\x80"},       {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},        {0xFFFD, "\xEF\xBF\xBD"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    // Starting with a non-empty string shows that the encoder appends and keeps what is already
    // there.
    std::string out = "x";
    mivo::append_utf8(out, cp);
    EXPECT_EQ(out, "x" + bytes) << static_cast<unsigned>(cp);
    EXPECT_TRUE(mivo::is_valid_utf8(out));
  }
}

TEST(TrimUnicode, strips_white_space_code_points_at_both_ends_only) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Trimming has to work on whole code points, not bytes. NEXT LINE is C2 85, so a lone 85 stays,
  // and in the last row only the space goes while both bytes of the preceding letter survive.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" \t\nlink expired\r\n", "link expired"},
      {"a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xC2\x85x\xE2\x80\xA8", "x"},  // NEXT LINE, LINE SEPARATOR
      {"\xE2\x80\x80\xE2\x80\x8A"
       "x\xE2\x80\xAF",
       "x"},                                                       // EN QUAD, HAIR SPACE, NNBSP
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not white space
      {"\x0B\x0C"
       "x",
       "x"},
      {"\x85x\x85", "\x85x\x85"},  // a stray byte is not NEXT LINE
      {" \xE3\x80", "\xE3\x80"},   // a cut sequence at the end stays
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::trim_unicode(c.input), c.expected) << c.input;
}

TEST(Split, keeps_every_piece_between_separators) {
  using Pieces = std::vector<std::string_view>;
  // With n separators there are n + 1 pieces, so neighbouring, leading and trailing separators
  // give empty ones, and empty input gives one empty piece rather than none.
  EXPECT_EQ(mivo::split("a.b.c", '.'), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(mivo::split("a..b", '.'), (Pieces{"a", "", "b"}));
  EXPECT_EQ(mivo::split(".a.", '.'), (Pieces{"", "a", ""}));
  EXPECT_EQ(mivo::split("", '.'), (Pieces{""}));
  EXPECT_EQ(mivo::split("no separator", '-'), (Pieces{"no separator"}));
}

TEST(AsciiCase, folds_only_ascii_letters) {
  EXPECT_EQ(mivo::to_lower_ascii("No Space Left ON Device \xC3\x89"), "no space left on device \xC3\x89");
  EXPECT_TRUE(mivo::equals_ignore_ascii_case("CanCelled", "cancelled"));
  EXPECT_FALSE(mivo::equals_ignore_ascii_case("cancelled ", "cancelled"));
  // These two letters differ only in bit 0x20 of their second byte, 89 against A9, just as ASCII
  // cases do, yet must not match.
  EXPECT_FALSE(mivo::equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  // Again 0x20 apart, 5B against 7B, but not letters: folding by that bit without a range check
  // would make them equal.
  EXPECT_FALSE(mivo::equals_ignore_ascii_case("[", "{"));
}

TEST(LogEscaped, leaves_plain_text_and_utf8_and_escapes_what_could_break_a_line_or_a_terminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A backslash is doubled so that real text such as "\n" can't be mistaken for an escaped
  // newline. The controls U+0080 to U+009F are escaped byte by byte although they are valid UTF-8,
  // since a terminal may obey them: C2 9B acts like ESC [. U+00A0, just past that range, stays.
  // The explicit length of 7 keeps the bytes after the embedded null.
  const std::vector<Case> cases = {
      {"plain text: 'quoted' {x}", "plain text: 'quoted' {x}"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J and nel \xc2\x85",
       "csi \\xc2\\x9b2J and nel \\xc2\\x85"},
      {"bad \xff\xc3 utf8 \xe6\x97", "bad \\xff\\xc3 utf8 \\xe6\\x97"},
      {"no-break\xc2\xa0space", "no-break\xc2\xa0space"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::log_escaped(c.in), c.out) << c.out;
}

}  // namespace
