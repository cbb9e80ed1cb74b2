// International host names: the cases where browsers and libidn2's own
// checks disagree, plus the checks that must still reject.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "mivo/url.hpp"

namespace {

struct HostCase {
  const char* input;
  const char* hostname;  // nullptr: the URL must not parse
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.input; }

class InternationalHost : public testing::TestWithParam<HostCase> {};

TEST_P(InternationalHost, comes_out_as_browsers_write_it) {
  const HostCase& c = GetParam();
  auto url = mivo::Url::parse(c.input);
  if (c.hostname == nullptr) {
    EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->hostname(), c.hostname) << c.input;
  // What the parser writes must read back as itself.
  auto again = mivo::Url::parse(url->href());
  ASSERT_TRUE(again) << url->href() << ": " << again.error();
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InternationalHost,
    testing::Values(
        HostCase{"http://M\xC3\x9CNCHEN.de/", "xn--mnchen-3ya.de"},
        HostCase{"http://fa\xC3\x9F.de/", "xn--fa-hia.de"},  // non-transitional: sharp s kept
        HostCase{"http://XN--MNCHEN-3YA.de/", "xn--mnchen-3ya.de"}, HostCase{"http://\xC3\xBC..de./", "xn--tda..de."},
        // Hyphens at the start, end and in positions 3-4 are allowed.
        HostCase{"http://ab--c\xC3\xBC.de/", "xn--ab--c-ova.de"}, HostCase{"http://-\xC3\xBC-.de/", "xn-----xka.de"},
        HostCase{"http://xn--ab--c-ova.de/", "xn--ab--c-ova.de"},
        // Symbols and emoji are valid labels.
        HostCase{"http://\xE2\x98\x83.net/", "xn--n3h.net"}, HostCase{"http://xn--n3h.net/", "xn--n3h.net"},
        HostCase{"http://\xF0\x9F\x98\x80.example/", "xn--e28h.example"},
        HostCase{"http://a\xE2\x98\x83-b.example/", "xn--a-b-sm5a.example"},
        HostCase{"http://\xC3\xBC\xE2\x98\x83.example/", "xn--tda270q.example"},
        // No DNS length limit.
        HostCase{"http://a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 "a\xC3\xBC"
                 ".de/",
                 "xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-4edbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.de"},
        // Still refused: leading combining mark, non-character, joiner out of
        // context, invalid Punycode, right-to-left label starting with a digit,
        // a full-width percent sign that maps to "%".
        HostCase{"http://\xCC\x81"
                 "a.de/",
                 nullptr},
        HostCase{"http://a\xEF\xBF\xBF"
                 "b.de/",
                 nullptr},
        HostCase{"http://a\xE2\x80\x8C"
                 "b.de/",
                 nullptr},
        HostCase{"http://xn--a.de/", nullptr}, HostCase{"http://xn--ab--c-.de/", nullptr},  // decodes to ASCII only
        HostCase{"http://1\xD8\xA3.de/", nullptr},
        HostCase{"http://a\xEF\xBC\x85"
                 "41.de/",
                 nullptr},
        // A NUL inside a label must not cut the name short at "bank\xC3\xA4".
        HostCase{"http://bank%C3%A4%00evil.com/", nullptr},
        // A label too long for libidn2 is mapped in parts; those parts must
        // not let through ASCII the whole-label check refuses.
        HostCase{"http://\xE4\xBD\xA0,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", nullptr},
        HostCase{"http://\xE4\xBD\xA0,a/", nullptr},
        // U+FE61 (small asterisk) maps to "*" in a part after hyphens.
        HostCase{"http://\xC2\xA4----h\xEF\xB9\xA1/", nullptr},
        HostCase{"http://\xE4\xBD\xA0_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", nullptr},
        HostCase{"http://\xE4\xBD\xA0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/",
                 "xn---aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-jn81i"}));

// A name too long for libidn2 is mapped by the parser itself, which must
// still refuse a label that comes out as "xn--" with non-ASCII after it: no
// Punycode holds such a label, so its href would not parse again.
TEST(InternationalHost, a_label_mapped_to_the_ace_prefix_with_non_ascii_is_refused) {
  const std::string letters(260, 'a');
  for (const std::string prefix : {"xn--", "xN--", "\xEF\xBD\x98\xEF\xBD\x8E--"}) {  // the last full-width
    for (const std::string suffix : {"/", ".de/"}) {
      const std::string input = "http://" + prefix + letters + "\xC3\xBC" + suffix;
      auto url = mivo::Url::parse(input);
      EXPECT_FALSE(url) << input << " parsed as " << url->href();
    }
  }
  // The same length without the prefix is a name browsers take.
  auto url = mivo::Url::parse("http://" + letters + "\xC3\xBC/");
  ASSERT_TRUE(url) << url.error();
  auto again = mivo::Url::parse(url->href());
  ASSERT_TRUE(again) << url->href() << ": " << again.error();
  EXPECT_EQ(again->href(), url->href());
}

TEST(InternationalHost, percent_encoded_utf8_is_decoded_first) {
  auto url = mivo::Url::parse("https://%C3%BC.example/");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->hostname(), "xn--tda.example");
  EXPECT_FALSE(mivo::Url::parse("https://%C3.example/")) << "invalid UTF-8 in a host";
}

}  // namespace
