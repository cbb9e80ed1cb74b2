#include "mivo/content_disposition.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using std::nullopt;

// The forms servers send, the RFC 6266 test cases among them.
TEST(ContentDisposition, filename_star_comes_before_filename_and_each_form_reads) {
  struct Case {
    const char* value;
    std::optional<std::string> name;
  } cases[] = {
      {R"(attachment; filename="Holiday Photos 2026.tar")", "Holiday Photos 2026.tar"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment;filename=report.pdf;size=12", "report.pdf"},
      {R"(ATTACHMENT; FILENAME="a.zip")", "a.zip"},
      {R"(inline; filename="shown.txt")", "shown.txt"},
      {R"(filename="no type.bin")", "no type.bin"},
      {R"(attachment; filename="quoted \"part\".txt")", "quoted _part_.txt"},
      {R"(attachment; filename="semi;colon.txt"; x=1)", "semi;colon.txt"},
      // RFC 8187 ext-values: UTF-8 and ISO-8859-1, and before "filename".
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "naïve file.txt"},
      {"attachment; filename*=utf-8'en'%E2%82%AC%20rates.pdf", "€ rates.pdf"},
      {"attachment; filename*=iso-8859-1'en'%A3%20rates.pdf", "£ rates.pdf"},
      {R"(attachment; filename="EURO rates.pdf"; filename*=utf-8''%e2%82%ac%20rates.pdf)", "€ rates.pdf"},
      {R"(attachment; filename*=UTF-8''first.txt; filename*=UTF-8''second.txt)", "first.txt"},
      // A filename* that cannot be read leaves the filename.
      {R"(attachment; filename*=UTF-8''bad%ZZ.txt; filename="plain.txt")", "plain.txt"},
      {R"(attachment; filename*=UTF-8''%FF%FE.txt; filename="plain.txt")", "plain.txt"},
      {R"(attachment; filename*=koi8-r''%F0.txt; filename="plain.txt")", "plain.txt"},
      {R"(attachment; filename*=no-quotes.txt; filename="plain.txt")", "plain.txt"},
      {"attachment; filename*=UTF-8''cut%2", nullopt},
      // No name at all.
      {"attachment", nullopt},
      {"", nullopt},
      {"attachment; filename=", nullopt},
      {R"(attachment; filename="")", nullopt},
      {"attachment; name=field", nullopt},
      {R"(attachment; filename="unterminated)", "unterminated"},
      // Outside input: only a plain name of one file comes out.
      {R"(attachment; filename="../../etc/passwd")", "passwd"},
      {R"(attachment; filename="C:\\Users\\me\\evil.exe")", "evil.exe"},
      {"attachment; filename*=UTF-8''..%2F..%2Fup.txt", "up.txt"},
      {R"(attachment; filename="..")", nullopt},
      {R"(attachment; filename="dir/")", nullopt},
      {"attachment; filename*=UTF-8''line%0Abreak%00.txt", "linebreak.txt"},
      {R"(attachment; filename="what?<>|*:.txt")", "what______.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::disposition_file_name(c.value), c.name) << c.value;
}

TEST(ContentDisposition, the_type_is_the_first_piece_in_lower_case) {
  EXPECT_EQ(mivo::disposition_type("Attachment; filename=a"), "attachment");
  EXPECT_EQ(mivo::disposition_type(" inline "), "inline");
  EXPECT_EQ(mivo::disposition_type("filename=a"), "");
  EXPECT_EQ(mivo::disposition_type(""), "");
}

}  // namespace
