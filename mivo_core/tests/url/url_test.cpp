#include "mivo/url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using mivo::QueryPair;
using mivo::Url;

Url must_parse(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << url.error();
  return url ? std::move(*url) : *Url::parse("about:blank");
}

struct ResolveCase {
  const char* relative;
  const char* expected;
};

TEST(ResolveUrl, resolves_playlist_references_against_the_playlist_url) {
  const std::string base = "https://cdn.example.com/live/a/b/index.m3u8?token=1#x";
  const std::vector<ResolveCase> cases = {
      {"seg1.ts", "https://cdn.example.com/live/a/b/seg1.ts"},
      {"./seg1.ts", "https://cdn.example.com/live/a/b/seg1.ts"},
      {"../c/seg1.ts", "https://cdn.example.com/live/a/c/seg1.ts"},
      {"../../../../../x.ts", "https://cdn.example.com/x.ts"},
      {"/x/seg1.ts", "https://cdn.example.com/x/seg1.ts"},
      {"seg1.ts?k=2", "https://cdn.example.com/live/a/b/seg1.ts?k=2"},
      {"?k=2", "https://cdn.example.com/live/a/b/index.m3u8?k=2"},
      {"//other.example.net/v/720.m3u8", "https://other.example.net/v/720.m3u8"},
      {"http://other.example.net:8080/k.bin", "http://other.example.net:8080/k.bin"},
      {"720p/seg 01.ts", "https://cdn.example.com/live/a/b/720p/seg%2001.ts"},
      {"  seg1.ts\n", "https://cdn.example.com/live/a/b/seg1.ts"},
      {"", "https://cdn.example.com/live/a/b/index.m3u8?token=1"},
  };
  for (const auto& c : cases) {
    auto resolved = mivo::resolve_url(base, c.relative);
    ASSERT_TRUE(resolved) << c.relative << ": " << resolved.error();
    EXPECT_EQ(*resolved, c.expected) << c.relative;
  }
  // A base without a path after the host resolves from the root.
  EXPECT_EQ(mivo::resolve_url("http://127.0.0.1:8080", "seg.ts").value_or(""), "http://127.0.0.1:8080/seg.ts");
}

TEST(ResolveUrl, fails_with_the_offending_text) {
  auto bad_base = mivo::resolve_url("index.m3u8", "seg1.ts");
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().text, "invalid URL: index.m3u8 (relative URL without a base)");
  auto bad_ref = mivo::resolve_url("https://a.example/", "http://exa mple.com/");
  ASSERT_FALSE(bad_ref);
  EXPECT_EQ(bad_ref.error().text, "invalid URL: http://exa mple.com/ (invalid host)");
  auto bad_port = Url::parse("http://a.example:99999/");
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().text, "invalid URL: http://a.example:99999/ (invalid port)");
}

TEST(Url, error_text_stays_on_one_line_and_short) {
  const std::string long_input = "http://a b/" + std::string(5000, 'x') + "\x01";
  auto url = Url::parse(long_input);
  ASSERT_FALSE(url);
  EXPECT_LT(url.error().text.size(), 400u);
  EXPECT_EQ(url.error().text.find_first_of("\n\r\x01"), std::string::npos);
}

TEST(Url, exposes_components_ports_and_origin) {
  const Url url = must_parse("HTTPS://User:Pa%20ss@WWW.Example.COM:8443/a/./b/../c?q=1&r#frag");
  EXPECT_EQ(url.href(), "https://User:Pa%20ss@www.example.com:8443/a/c?q=1&r#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.username(), "User");
  EXPECT_EQ(url.password(), "Pa%20ss");
  EXPECT_EQ(url.host(), "www.example.com:8443");
  EXPECT_EQ(url.hostname(), "www.example.com");
  EXPECT_EQ(url.port(), "8443");
  EXPECT_EQ(url.port_number(), 8443);
  EXPECT_EQ(url.pathname(), "/a/c");
  EXPECT_EQ(url.search(), "?q=1&r");
  EXPECT_EQ(url.query(), "q=1&r");
  EXPECT_EQ(url.hash(), "#frag");
  EXPECT_EQ(url.fragment(), "frag");
  EXPECT_EQ(url.origin(), "https://www.example.com:8443");
  EXPECT_TRUE(url.is_special());
  EXPECT_TRUE(url.has_host());
  EXPECT_FALSE(url.has_opaque_path());

  struct PortCase {
    const char* input;
    std::optional<std::uint16_t> port_number;
    const char* port;
  };
  for (const PortCase& c : std::vector<PortCase>{{"http://a/", 80, ""},
                                                 {"https://a:443/", 443, ""},
                                                 {"wss://a/", 443, ""},
                                                 {"ws://a:0/", 0, "0"},
                                                 {"file:///x", std::nullopt, ""},
                                                 {"sc://a:7/", 7, "7"},
                                                 {"sc://a/", std::nullopt, ""}}) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.port_number(), c.port_number) << c.input;
    EXPECT_EQ(u.port(), c.port) << c.input;
  }
}

TEST(Url, tells_hostless_and_opaque_urls_apart) {
  const Url data = must_parse("data:text/plain,hi?x#y");
  EXPECT_FALSE(data.has_host());
  EXPECT_TRUE(data.has_opaque_path());
  EXPECT_EQ(data.pathname(), "text/plain,hi");
  EXPECT_EQ(data.origin(), "null");

  const Url file = must_parse("file:///tmp/a%20b.mp4");
  EXPECT_TRUE(file.has_host());
  EXPECT_EQ(file.hostname(), "");
  EXPECT_EQ(file.origin(), "null");

  const Url ipv6 = must_parse("http://[0:0::1]:8080/");
  EXPECT_EQ(ipv6.hostname(), "[::1]");
  EXPECT_EQ(ipv6.host(), "[::1]:8080");
  EXPECT_EQ(must_parse("http://0x7f.1/").hostname(), "127.0.0.1");
}

TEST(Url, invalid_utf8_reads_as_replacement_characters) {
  EXPECT_EQ(must_parse("http://a/p\xFFq?\xC3#\xE2\x82").href(), "http://a/p%EF%BF%BDq?%EF%BF%BD#%EF%BF%BD");
  EXPECT_EQ(must_parse("http://a/\xF0\x9F\x98\x80").pathname(), "/%F0%9F%98%80");
  EXPECT_FALSE(
      Url::parse("http://\xFF"
                 "a/"));
}

TEST(QueryPairs, parse_form_encoded_text) {
  struct Case {
    const char* text;
    std::vector<QueryPair> pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=x%20y+z", {{"a", "1"}, {"b", "x y z"}}},
      {"&&a&=v&", {{"a", ""}, {"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"%41%zz=%C3%BC", {{"A%zz", "\xC3\xBC"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
      {"a+b%2B=c", {{"a b+", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::parse_form_urlencoded(c.text), c.pairs) << c.text;
}

TEST(QueryPairs, serialise_with_form_encoding) {
  EXPECT_EQ(mivo::serialize_form_urlencoded({{"a b", "\xC3\xBC&=+"}, {"*-._", "~!'()"}, {"", ""}}),
            "a+b=%C3%BC%26%3D%2B&*-._=%7E%21%27%28%29&=");
  EXPECT_EQ(mivo::serialize_form_urlencoded({}), "");
}

TEST(QueryPairs, read_from_and_written_to_a_url) {
  Url url = must_parse("https://www.example.com/watch?v=abc%3D&list=PL1&v=second#t=10");
  EXPECT_EQ(url.query_value("v"), "abc=");
  EXPECT_EQ(url.query_value("list"), "PL1");
  EXPECT_EQ(url.query_value("missing"), std::nullopt);
  ASSERT_EQ(url.query_pairs().size(), 3u);

  auto pairs = url.query_pairs();
  pairs[0].value = "x y";
  url.set_query_pairs(pairs);
  EXPECT_EQ(url.href(), "https://www.example.com/watch?v=x+y&list=PL1&v=second#t=10");
  url.set_query_pairs({});
  EXPECT_EQ(url.href(), "https://www.example.com/watch#t=10");
  EXPECT_EQ(url.query(), std::nullopt);
  EXPECT_TRUE(must_parse("http://a/").query_pairs().empty());
}

TEST(Url, setters_replace_query_and_fragment) {
  struct Case {
    const char* url;
    const char* search;  // nullptr: leave
    const char* hash;    // nullptr: leave
    const char* href;
  };
  const std::vector<Case> cases = {
      {"https://a.example/p?x#f", "?q=1 2", nullptr, "https://a.example/p?q=1%202#f"},
      {"https://a.example/p?x#f", "", nullptr, "https://a.example/p#f"},
      {"https://a.example/p?x#f", "?", nullptr, "https://a.example/p?#f"},
      {"https://a.example/p", "it's", nullptr, "https://a.example/p?it%27s"},
      {"sc://a/p", "it's#", nullptr, "sc://a/p?it's%23"},
      {"https://a.example/p?x#f", nullptr, "#top <", "https://a.example/p?x#top%20%3C"},
      {"https://a.example/p?x#f", nullptr, "", "https://a.example/p?x"},
      {"data:text/plain,x#f", nullptr, "", "data:text/plain,x"},
  };
  for (const auto& c : cases) {
    Url url = must_parse(c.url);
    if (c.search != nullptr) url.set_search(c.search);
    if (c.hash != nullptr) url.set_hash(c.hash);
    EXPECT_EQ(url.href(), c.href) << c.url;
    // The result reads back as the same URL.
    EXPECT_EQ(must_parse(url.href()).href(), url.href());
  }
}

TEST(Url, redaction_drops_query_and_fragment_only) {
  const Url url = must_parse("https://u:p@cdn.example.com:8443/v/seg.ts?token=secret#t");
  EXPECT_EQ(url.without_query_and_fragment().href(), "https://u:p@cdn.example.com:8443/v/seg.ts");
  EXPECT_EQ(url.href(), "https://u:p@cdn.example.com:8443/v/seg.ts?token=secret#t") << "original untouched";

  EXPECT_EQ(mivo::redact_query("https://cdn.example.com/a.m3u8?sig=1"), "https://cdn.example.com/a.m3u8");
  EXPECT_EQ(mivo::redact_query("HTTP://CDN.example.com/a b#x"), "http://cdn.example.com/a%20b");
  EXPECT_EQ(mivo::redact_query("not a url?secret=1"), "not a url");
  EXPECT_EQ(mivo::redact_query("relative/path#frag?x"), "relative/path");
}

TEST(Url, parses_against_a_base_url_object) {
  const Url base = must_parse("https://a.example/dir/page.html?q");
  auto url = Url::parse("../img/x.png", &base);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "https://a.example/img/x.png");
  const Url opaque = must_parse("mailto:x@y.example");
  EXPECT_FALSE(Url::parse("other", &opaque));
  EXPECT_EQ(Url::parse("#frag", &opaque).value_or(base).href(), "mailto:x@y.example#frag");
}

TEST(Url, deep_paths_and_long_queries_parse) {
  std::string deep = "https://a.example";
  for (int i = 0; i < 20000; ++i) deep += "/../d";
  deep += "?" + std::string(100000, 'q');
  const Url url = must_parse(deep);
  EXPECT_EQ(url.pathname(), "/d");
  EXPECT_EQ(url.query()->size(), 100000u);
}

}  // namespace
