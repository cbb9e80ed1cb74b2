/*
 * Checks both Base64 alphabets in both directions, from known pairs through round trips to refused
 * input. Decoding returns either the bytes or an error whose exact text, with symbol code and
 * offset, is part of what the tests fix.
 */
#include "mivo/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// The last row holds a zero byte, so its length is given explicitly; its code also exercises the
// slash of the standard alphabet.
TEST(Base64, encodes_and_decodes_the_rfc_4648_vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xFB\xFF\xBF", 4), "APv/vw=="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(mivo::base64_encode(plain), encoded);
    auto decoded = mivo::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, round_trips_every_byte_value_at_every_tail_length) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Modulo 3 these lengths leave 1, 2, 0 and 1, which covers each padding case; only the length
  // 256 includes the byte 255.
  for (std::size_t len : {253u, 254u, 255u, 256u}) {
    std::string plain = all.substr(0, len);
    auto standard = mivo::base64_decode(mivo::base64_encode(plain));
    ASSERT_TRUE(standard);
    EXPECT_EQ(*standard, plain);
    auto url = mivo::base64url_decode(mivo::base64url_encode(plain));
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, plain);
  }
}

// A last symbol is refused when its unused bits are not zero. In "Zm9=" the 9 stands for 61,
// binary 111101, and its low two bits belong to no byte; the 8 of "Zm8=" is 60, binary 111100.
TEST(Base64, strict_decoding_rejects_non_canonical_input_with_its_reason) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v\r\nYmFy", "Invalid symbol 13, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
      {"Zm9", "Invalid input length: 3"},
      {"Zg", "Invalid input length: 2"},
      {"Zg===", "Invalid input length: 5"},
      {"Z===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zg==Zg==", "Invalid padding"},
      {"Zm=v", "Invalid padding"},
      {"Zm9=", "Invalid last symbol 57, offset 2."},   // "fo" is Zm8=
      {"Zh==", "Invalid last symbol 104, offset 1."},  // "f" is Zg==
  };
  for (const auto& [text, reason] : cases) {
    auto decoded = mivo::base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text, reason) << text;
  }
}

TEST(Base64Url, uses_the_url_alphabet_without_padding) {
  // The first three bytes split into the values 62, 63, 62, 63, the only two on which the
  // alphabets differ.
  const std::string bytes("\xFB\xFF\xBF\xFE", 4);
  EXPECT_EQ(mivo::base64url_encode(bytes), "-_-__g");
  EXPECT_EQ(mivo::base64_encode(bytes), "+/+//g==");
  EXPECT_EQ(mivo::base64url_encode("foob"), "Zm9vYg");

  // Padding is an ordinary bad symbol here, and a length of 5 leaves one symbol, whose 6 bits
  // cannot fill a byte.
  const std::pair<std::string, std::string> rejected[] = {
      {"Zm9vYg==", "Invalid symbol 61, offset 6."},
      {"+/+/", "Invalid symbol 43, offset 0."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh", "Invalid last symbol 104, offset 1."},
  };
  for (const auto& [text, reason] : rejected) {
    auto decoded = mivo::base64url_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text, reason) << text;
  }
  auto ok = mivo::base64url_decode("eyJ1IjoiaHR0cDovL2EvYiJ9");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"u":"http://a/b"})");
}

}  // namespace
