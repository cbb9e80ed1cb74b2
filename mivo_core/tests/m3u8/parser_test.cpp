// Playlist parsing and the playlist cache records.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo/m3u8_parser.hpp"

namespace {

using namespace mivo::m3u8;

const std::string kBase = "https://cdn.example.com/a/b/index.m3u8?t=1";

// A key fetcher that answers from a table and records every call.
struct Keys {
  std::map<std::string, Bytes> table;
  std::vector<std::string> calls;
  KeyFetcher fetcher() {
    return [this](const std::string& url) -> std::optional<Bytes> {
      calls.push_back(url);
      auto it = table.find(url);
      if (it == table.end()) return std::nullopt;
      return it->second;
    };
  }
};

MediaPlaylist media(const std::string& text, Keys* keys = nullptr) {
  Keys none;
  auto parsed = parse_playlist(text, kBase, (keys != nullptr ? keys : &none)->fetcher());
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  if (!parsed || !std::holds_alternative<MediaPlaylist>(*parsed)) {
    ADD_FAILURE() << "not a media playlist";
    return {};
  }
  return std::get<MediaPlaylist>(*parsed);
}

std::vector<VariantStream> master(const std::string& text) {
  auto parsed = parse_playlist(text, kBase, {});
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  if (!parsed || !std::holds_alternative<std::vector<VariantStream>>(*parsed)) {
    ADD_FAILURE() << "not a master playlist";
    return {};
  }
  return std::get<std::vector<VariantStream>>(*parsed);
}

TEST(M3u8Parser, requires_extm3u_anywhere_in_the_text) {
  auto missing = parse_playlist("#EXTINF:4,\nseg.ts\n", kBase, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "not a valid M3U8 file");
  EXPECT_EQ(media("\n\n#EXTM3U\n#EXTINF:4,\nseg.ts\n").segments.size(), 1u);
}

TEST(M3u8Parser, resolves_references_like_a_browser) {
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"seg1.ts", "https://cdn.example.com/a/b/seg1.ts"},
      {"../c/seg1.ts", "https://cdn.example.com/a/c/seg1.ts"},
      {"/x/seg1.ts", "https://cdn.example.com/x/seg1.ts"},
      {"seg1.ts?k=2", "https://cdn.example.com/a/b/seg1.ts?k=2"},
      {"//other.example.com/s.ts", "https://other.example.com/s.ts"},
      {"http://h.example.com/abs.ts", "http://h.example.com/abs.ts"},
      {"../../../../up.ts", "https://cdn.example.com/up.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(kBase, c.reference), c.expected) << c.reference;
}

TEST(M3u8Parser, master_variants_sort_by_exact_bandwidth_attribute_keeping_ties_in_order) {
  auto variants = master(
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nfirst-hd.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x1\nno-bandwidth.m3u8\n"
      "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=500000,BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
      "second-hd.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=9000000\n# a comment, not a URI\nlost.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=9000000\n\nlost-too.m3u8\n");
  ASSERT_EQ(variants.size(), 4u);
  EXPECT_EQ(variants[0].url, "https://cdn.example.com/a/b/first-hd.m3u8");
  EXPECT_EQ(variants[0].resolution, "1280x720");
  EXPECT_EQ(variants[1].url, "https://cdn.example.com/a/b/second-hd.m3u8");
  EXPECT_EQ(variants[1].bandwidth, 2000000u);  // not AVERAGE-BANDWIDTH's 500000
  EXPECT_EQ(variants[2].bandwidth, 800000u);
  EXPECT_EQ(variants[3].url, "https://cdn.example.com/a/b/no-bandwidth.m3u8");
  EXPECT_EQ(variants[3].bandwidth, 0u);
}

TEST(M3u8Parser, init_segment_discontinuities_and_sequence_numbers) {
  auto p = media(
      "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXTINF:6.0,\ns0.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:5.5,title\ns1.m4s\n"
      "#EXTINF:abc,\ns2.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:4,\ns3.m4s\n#EXT-X-ENDLIST\n");
  ASSERT_EQ(p.segments.size(), 5u);
  const Segment& init = p.segments[0];
  EXPECT_TRUE(init.is_init);
  EXPECT_EQ(init.index, 0u);
  EXPECT_EQ(init.duration, 0);
  EXPECT_FALSE(init.sequence.has_value());
  EXPECT_EQ(init.url, "https://cdn.example.com/a/b/init.mp4");
  std::vector<std::uint64_t> groups, sequences, indices;
  for (std::size_t i = 1; i < p.segments.size(); ++i) {
    groups.push_back(p.segments[i].discontinuity_index);
    sequences.push_back(p.segments[i].sequence.value_or(999));
    indices.push_back(p.segments[i].index);
  }
  EXPECT_EQ(groups, (std::vector<std::uint64_t>{0, 1, 1, 2}));
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{7, 8, 9, 10}));
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(p.segments[2].duration, 5.5);
  EXPECT_EQ(p.segments[3].duration, 0);  // "abc" is no number
  EXPECT_DOUBLE_EQ(p.total_duration, 15.5);
  EXPECT_TRUE(p.has_discontinuity);
  EXPECT_EQ(p.base_url, kBase);
}

TEST(M3u8Parser, tags_between_duration_and_uri_keep_the_segment) {
  auto p = media(
      "#EXTM3U\n#EXTINF:9.5,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n"
      "#EXTINF:9.5,\n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00Z\n#EXT-X-BYTERANGE:500\nall.ts\n"
      "#EXTINF:3,\n#EXT-X-DISCONTINUITY\nother.ts\n"
      "#EXTINF:2,\n#EXTINF:1,\nlast.ts\n");
  ASSERT_EQ(p.segments.size(), 4u);
  EXPECT_EQ(p.segments[0].byte_range, (ByteRange{1000, 0}));
  EXPECT_EQ(p.segments[1].byte_range, (ByteRange{500, 1000}));  // continues the previous range
  EXPECT_EQ(p.segments[2].discontinuity_index, 1u);
  EXPECT_FALSE(p.segments[2].byte_range.has_value());
  // An EXTINF without a URI makes no segment but counts in the total.
  EXPECT_EQ(p.segments[3].duration, 1);
  EXPECT_DOUBLE_EQ(p.total_duration, 9.5 + 9.5 + 3 + 2 + 1);
}

TEST(M3u8Parser, byte_ranges_it_cannot_fetch_fail_the_playlist) {
  for (const char* text :
       {"#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:500\na.ts\n",
        "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:100@0\na.ts\n#EXTINF:4,\n#EXT-X-BYTERANGE:100\nb.ts\n",
        "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:x@3\na.ts\n"}) {
    auto parsed = parse_playlist(text, kBase, {});
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().rfind("unsupported playlist: ", 0), 0u) << parsed.error();
  }
  auto p = media(
      "#EXTM3U\n#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"720@0\"\n#EXTINF:4,\n#EXT-X-BYTERANGE:5000@720\nall.mp4\n");
  EXPECT_EQ(p.segments[0].byte_range, (ByteRange{720, 0}));
  EXPECT_EQ(p.segments[1].byte_range, (ByteRange{5000, 720}));
}

TEST(M3u8Parser, one_key_for_the_whole_playlist) {
  Keys keys;
  keys.table["https://cdn.example.com/a/b/k1.bin?tok=s3cret"] = Bytes(16, 7);
  auto p = media("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin?tok=s3cret\"\n#EXTINF:4,\ns0.ts\n#EXTINF:4,\ns1.ts\n",
                 &keys);
  ASSERT_TRUE(p.encryption.has_value());
  EXPECT_EQ(p.encryption->method, "AES-128");
  EXPECT_EQ(p.encryption->key, Bytes(16, 7));
  EXPECT_TRUE(p.encryption->iv.empty());
  for (const auto& s : p.segments) EXPECT_EQ(s.encryption, p.encryption);
  EXPECT_EQ(keys.calls.size(), 1u);
}

TEST(M3u8Parser, key_changes_apply_to_the_segments_after_them) {
  Keys keys;
  keys.table["https://cdn.example.com/a/b/k1"] = Bytes(16, 1);
  keys.table["https://cdn.example.com/k2"] = Bytes(16, 2);
  auto p = media(
      "#EXTM3U\n#EXTINF:4,\nclear0.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x000102030405060708090a0b0c0d0e0f\n#EXTINF:4,\ns1.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"/k2\"\n#EXTINF:4,\ns2.ts\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\nclear3.ts\n",
      &keys);
  ASSERT_EQ(p.segments.size(), 4u);
  EXPECT_FALSE(p.segments[0].encryption.has_value());
  ASSERT_TRUE(p.segments[1].encryption.has_value());
  EXPECT_EQ(p.segments[1].encryption->key, Bytes(16, 1));
  EXPECT_EQ(p.segments[1].encryption->iv, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  ASSERT_TRUE(p.segments[2].encryption.has_value());
  EXPECT_EQ(p.segments[2].encryption->key, Bytes(16, 2));
  EXPECT_TRUE(p.segments[2].encryption->iv.empty());
  EXPECT_FALSE(p.segments[3].encryption.has_value());
  EXPECT_FALSE(p.encryption.has_value());
  EXPECT_EQ(keys.calls, (std::vector<std::string>{"https://cdn.example.com/a/b/k1", "https://cdn.example.com/k2"}));
}

TEST(M3u8Parser, a_key_that_cannot_be_fetched_fails_without_its_query) {
  Keys keys;
  auto parsed = parse_playlist("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key?token=abc\"\n#EXTINF:4,\ns.ts\n", kBase,
                               keys.fetcher());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "failed to fetch encryption key from https://cdn.example.com/a/b/key");
  EXPECT_EQ(keys.calls, (std::vector<std::string>{"https://cdn.example.com/a/b/key?token=abc"}));
}

TEST(M3u8Parser, other_methods_are_recorded_without_fetching_a_key) {
  Keys keys;
  auto p = media(
      "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://asset\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXTINF:4,\ns.ts\n",
      &keys);
  EXPECT_TRUE(keys.calls.empty());
  ASSERT_TRUE(p.segments[0].encryption.has_value());
  EXPECT_EQ(p.segments[0].encryption->method, "SAMPLE-AES");
}

TEST(M3u8Parser, attribute_lists_match_names_exactly_and_keep_quoted_commas) {
  auto attrs = parse_attribute_list("#EXT-X-KEY:METHOD=AES-128, URI=\"https://k/x?a=1,b=2\" ,IV=0x01,method=lower");
  EXPECT_EQ(attrs["METHOD"], "AES-128");
  EXPECT_EQ(attrs["method"], "lower");
  EXPECT_EQ(attrs["URI"], "https://k/x?a=1,b=2");
  EXPECT_EQ(attrs["IV"], "0x01");
  EXPECT_EQ(extract_attr("#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5,BANDWIDTH=9", "BANDWIDTH"), "9");
  EXPECT_EQ(extract_attr("#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5", "BANDWIDTH"), std::nullopt);
  EXPECT_EQ(extract_attr("#EXT-X-STREAM-INF:RESOLUTION=", "RESOLUTION"), "");
}

TEST(M3u8Parser, iv_text_reads_as_hexadecimal_pairs) {
  struct Case {
    const char* text;
    Bytes expected;
  } cases[] = {
      {"0x000102030405060708090a0b0c0d0e0f", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"0X0a", {10}},
      {"0x123", {0x12}},
      {"0x+fAB", {15, 0xab}},
      {"0xzz01", {1}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iv(c.text), c.expected) << c.text;
}

MediaPlaylist sample_playlist() {
  MediaPlaylist p;
  p.base_url = "https://h/x.m3u8";
  EncryptionInfo key{"AES-128", {1, 255}, std::nullopt, {}};
  p.segments.push_back({0, "https://h/init.mp4", 0, true, std::nullopt, 0, std::nullopt, ByteRange{720, 0}});
  p.segments.push_back({1, "https://h/s1.ts", 4.5, false, key, 1, 7, std::nullopt});
  p.encryption = key;
  p.total_duration = 4.5;
  p.has_discontinuity = true;
  return p;
}

TEST(M3u8PlaylistCache, writes_compact_json_in_record_order_and_reads_it_back) {
  MediaPlaylist p = sample_playlist();
  std::string json = playlist_to_json(p);
  EXPECT_EQ(json,
            "{\"base_url\":\"https://h/x.m3u8\",\"segments\":["
            "{\"index\":0,\"url\":\"https://h/init.mp4\",\"duration\":0.0,\"is_init\":true,\"encryption\":null,"
            "\"discontinuity_index\":0,\"sequence\":null,\"byte_range\":{\"length\":720,\"offset\":0}},"
            "{\"index\":1,\"url\":\"https://h/s1.ts\",\"duration\":4.5,\"is_init\":false,"
            "\"encryption\":{\"method\":\"AES-128\",\"key\":[1,255],\"key_url\":null,\"iv\":[]},"
            "\"discontinuity_index\":1,\"sequence\":7,\"byte_range\":null}],"
            "\"encryption\":{\"method\":\"AES-128\",\"key\":[1,255],\"key_url\":null,\"iv\":[]},"
            "\"total_duration\":4.5,\"has_discontinuity\":true,\"source_url\":null}");
  auto back = playlist_from_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(M3u8PlaylistCache, reading_rejects_what_is_not_a_whole_playlist) {
  const std::string segment = R"({"index":0,"url":"u","duration":1.0,"is_init":false,"discontinuity_index":0})";
  struct Case {
    std::string json;
    std::string error_start;  // empty: reads
  } cases[] = {
      {R"({"base_url":"b","segments":[],"total_duration":0.0})", "missing field `has_discontinuity`"},
      {R"({"base_url":"b","segments":[)" + segment + R"(],"total_duration":1.0,"has_discontinuity":false})", ""},
      {R"({"base_url":"b","base_url":"c","segments":[],"total_duration":0.0,"has_discontinuity":false})",
       "duplicate field `base_url`"},
      {R"({"base_url":"b","segments":[{"index":0,"url":"u","duration":1.0,"is_init":false,"discontinuity_index":0,)"
       R"("encryption":{"method":"AES-128","key":[256],"iv":[]}}],"total_duration":1.0,"has_discontinuity":false})",
       "invalid value"},
      {R"({"base_url":"b","segments":[],"total_duration":0.0,"has_discontinuity":false} x)", "trailing characters"},
      {R"({"base_url":"b","segments":7,"total_duration":0.0,"has_discontinuity":false})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = playlist_from_json(c.json);
    if (c.error_start.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_FALSE(read->segments[0].encryption.has_value());
      EXPECT_FALSE(read->encryption.has_value());
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().rfind(c.error_start, 0), 0u) << read.error();
    }
  }
}

TEST(M3u8PlaylistCache, same_stream_ignores_tokens_but_not_segments) {
  MediaPlaylist a;
  a.segments.push_back({0, "https://h/s0.ts?token=1", 4, false, std::nullopt, 0, 0, std::nullopt});
  a.segments.push_back({1, "https://h/s1.ts?token=1", 4, false, std::nullopt, 0, 1, std::nullopt});
  MediaPlaylist fresh_tokens = a;
  for (auto& s : fresh_tokens.segments) s.url.replace(s.url.find("token=1"), 7, "token=2");
  EXPECT_TRUE(same_stream(a, fresh_tokens));
  MediaPlaylist other_duration = a;
  other_duration.segments[1].duration = 3.9;
  EXPECT_FALSE(same_stream(a, other_duration));
  MediaPlaylist other_path = a;
  other_path.segments[0].url = "https://h/other.ts?token=1";
  EXPECT_FALSE(same_stream(a, other_path));
  MediaPlaylist longer = a;
  longer.segments.push_back(a.segments[1]);
  EXPECT_FALSE(same_stream(a, longer));
}

}  // namespace
