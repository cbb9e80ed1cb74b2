// The one rule for names made from outside text, and the names the engine
// derives from them, created on a real folder.
#include "mivo/file_names.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "mivo/text.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// 300 bytes of Japanese: 100 characters of 3 bytes.
const std::string kLongTitle = repeat("\xE6\x97\xA5", 100);

TEST(SafeName, one_rule_for_every_name_from_outside) {
  // The rows with a zero byte give their length, as a literal would end there. One literal is
  // split because a hexadecimal escape such as \x07 would swallow the letters d and e after it.
  // Outer spaces are cut but a final dot stays, so "name ." is unchanged, and a byte that is not
  // UTF-8 becomes the three-byte replacement character.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {std::string("\0clip", 5), "clip"},
      {std::string("a\0b", 3), "ab"},
      {"two\nlines\r", "twolines"},
      {"tab\tbell\x07"
       "del\x7F"
       "c1\xC2\x85"
       "end",
       "tabbelldelc1end"},
      {"..", "download"},
      {".", "download"},
      {"...", "download"},
      {" . ", "download"},
      {"\n..\n", "download"},
      {"", "download"},
      {"   ", "download"},
      {"../up", ".._up"},
      {"a/b\\c", "a_b_c"},
      {"name.", "name."},
      {"name ", "name"},
      {"name .", "name ."},
      {".hidden", ".hidden"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      {"keeps: * ? | < > \"", "keeps: * ? | < > \""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mivo::safe_name(c.in, "download"), c.out) << c.in;
    // Applying the rule again must change nothing, so a name may pass through it more than once.
    EXPECT_EQ(mivo::safe_name(mivo::safe_name(c.in, "download"), "download"), c.out) << "twice: " << c.in;
  }
}

// Each of the nine becomes an underscore, and the wide space U+3000 is trimmed like a plain one.
// No fallback is passed, so the caller must handle an empty result, as for "..".
TEST(SafeName, sanitize_filename_adds_the_nine_characters_and_may_be_empty) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a:b/c?  ", "a_b_c_"},     {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"\u3000wide\u3000", "wide"}, {"..", ""},
      {std::string("\0", 1), ""},   {"title\nwith a break", "titlewith a break"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::sanitize_filename(c.in), c.out) << c.in;
}

TEST(SafeName, a_long_name_is_cut_at_a_character_boundary_keeping_extension_and_counter) {
  struct Case {
    // The ending that must survive the cut. It is empty for the 26-letter extension, which is too
    // long to be kept and leaves a plain prefix of the input.
    std::string in, tail;
  } cases[] = {
      {kLongTitle, ""},
      {kLongTitle + ".mp4", ".mp4"},
      {kLongTitle + " (12).mp4", " (12).mp4"},
      {kLongTitle + " (3)", " (3)"},
      {"x" + kLongTitle + " " + kLongTitle, ""},
      {repeat("a", 400) + ".averyveryverylongextension", ""},
  };
  for (const auto& c : cases) {
    const std::string name = mivo::safe_name(c.in, "download");
    EXPECT_LE(name.size(), mivo::kOutsideNameBytes) << c.in;
    // Dropping a partly cut character of three bytes costs at most two bytes, so a shorter result
    // would mean that too much was removed.
    EXPECT_GE(name.size(), mivo::kOutsideNameBytes - 3) << "cut no shorter than a character needs: " << c.in;
    EXPECT_TRUE(mivo::is_valid_utf8(name)) << c.in;
    EXPECT_TRUE(name.ends_with(c.tail)) << name;
    // What stands before the tail must be the unchanged beginning of the input.
    EXPECT_TRUE(c.in.starts_with(name.substr(0, name.size() - c.tail.size()))) << name;
    EXPECT_EQ(mivo::safe_name(name, "download"), name) << "the rule holds on its own result";
  }
  EXPECT_EQ(mivo::fit_name("short.mp4"), "short.mp4");
}

TEST(SafeName, a_numbered_name_keeps_its_counter_within_the_budget) {
  const std::string base = mivo::safe_name(kLongTitle, "download");
  // The base has already been cut to the budget and the counter adds 13 bytes, so numbered_name
  // has to shorten the base again rather than just append.
  const std::string numbered = mivo::numbered_name(base, 4294967295ull);
  EXPECT_LE(numbered.size(), mivo::kOutsideNameBytes);
  EXPECT_TRUE(numbered.ends_with(" (4294967295)")) << numbered;
  EXPECT_TRUE(mivo::is_valid_utf8(numbered));
  EXPECT_EQ(mivo::numbered_name("clip", 2, ".mp4"), "clip (2).mp4");
  // The extension is passed separately, so the 8 bytes of " (7).mp4" must be reserved together.
  const std::string with_ext = mivo::numbered_name(base, 7, ".mp4");
  EXPECT_LE(with_ext.size(), mivo::kOutsideNameBytes);
  EXPECT_TRUE(with_ext.ends_with(" (7).mp4")) << with_ext;
}

TEST(SafeName, every_name_the_engine_derives_from_a_cut_name_can_be_created) {
  mivo_test::Sandbox box;
  const std::string piece = repeat("p", mivo::kNamePieceBytes);
  // Joins a title cut to the budget with a ten-digit counter, so the names derived below start
  // from a stem that is already near its limit.
  const std::string stem = mivo::numbered_name(mivo::safe_name(kLongTitle, "download"), 4294967295ull);
  const std::string with_ext = mivo::safe_name(kLongTitle + ".mp4", "download");
  // The second folder adds a piece of the greatest length allowed as well.
  for (const std::string& folder : {stem + ".mp4.mvd", stem + "." + piece + ".mvd"}) {
    // With an error code the call does not throw, so a refused name is reported and the loop goes
    // on.
    std::error_code ec;
    EXPECT_TRUE(fs::create_directory(box.path() / folder, ec)) << ec.message();
  }
  for (const std::string& file : {stem + ".mp4", stem + ".ts", stem + "." + piece + ".auto." + piece,
                                  with_ext + ".mivo-validator", with_ext + ".part", with_ext + ".tmp"}) {
    // Creating the file tests the file system's real limit on a name's length; a refused name
    // leaves the stream in a failed state without an exception.
    std::ofstream out(box.path() / file);
    EXPECT_TRUE(out.good()) << file.size() << " bytes";
  }
}

}  // namespace
