// Playlist parsing and the playlist cache records.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mivo/m3u8_parser.hpp"

namespace {

using namespace mivo::m3u8;

const std::string kBase = "https://cdn.example.com/a/b/index.m3u8?t=1";

// A key fetcher that answers from a table and records every call.
struct Keys {
  // Looked up by the full resolved address, query included. An address that is not in the table
  // answers as a 404, so a test provokes a failed fetch by leaving its key out.
  std::map<std::string, Bytes> table;
  std::vector<std::string> calls;
  // The returned function holds a pointer to this object, so the Keys must outlive the parse that
  // uses it. The call is recorded before the lookup, so a fetch that fails is listed in calls too.
  KeyFetcher fetcher() {
    return [this](const std::string& url) -> mivo::Result<Bytes> {
      calls.push_back(url);
      auto it = table.find(url);
      if (it == table.end()) return mivo::fail(mivo::Failure::http(404, "GET " + url + " returned 404 Not Found"));
      return it->second;
    };
  }
};

// Without keys an empty table is used, so a playlist that unexpectedly fetches a key gets a 404.
// As the function returns a value it cannot use ASSERT: a failure is recorded and an empty
// playlist comes back. Callers that index segments should therefore assert their number first.
MediaPlaylist media(const std::string& text, Keys* keys = nullptr) {
  Keys none;
  auto parsed = parse_playlist(text, kBase, (keys != nullptr ? keys : &none)->fetcher());
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text);
  // The test of parsed must come first, because a failed result holds no variant to look into.
  if (!parsed || !std::holds_alternative<MediaPlaylist>(*parsed)) {
    ADD_FAILURE() << "not a media playlist";
    return {};
  }
  return std::get<MediaPlaylist>(*parsed);
}

// Works like media for the other alternative of the result, with the same rule: after a failure
// the list is empty, so check its size before indexing. The key fetcher is left empty, since these
// texts have no key tag.
std::vector<VariantStream> master(const std::string& text) {
  auto parsed = parse_playlist(text, kBase, {});
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text);
  if (!parsed || !std::holds_alternative<std::vector<VariantStream>>(*parsed)) {
    ADD_FAILURE() << "not a master playlist";
    return {};
  }
  return std::get<std::vector<VariantStream>>(*parsed);
}

TEST(M3u8Parser, requires_extm3u_anywhere_in_the_text) {
  auto missing = parse_playlist("#EXTINF:4,\nseg.ts\n", kBase, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "not a valid M3U8 file");
  // Two blank lines before the header are accepted, whereas the text above fails although its
  // segment is well formed.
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
  // The base directory /a/b/ is only two levels deep, so in ../../../../up.ts the two surplus
  // steps are dropped at the root and the host is kept.
  for (const auto& c : cases) EXPECT_EQ(resolve_url(kBase, c.reference), c.expected) << c.reference;
}

// The order has two levels: variants with a picture come first, then bandwidth decides, highest
// first. That is why the two of 9000000 end up behind one that has no bandwidth at all.
TEST(M3u8Parser, master_variants_sort_by_exact_bandwidth_attribute_keeping_ties_in_order) {
  auto variants = master(
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nfirst-hd.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x1\nno-bandwidth.m3u8\n"
      "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=500000,BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
      "second-hd.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=9000000\n# a comment, not a URI\nno-picture.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=9000000\n\nno-picture-either.m3u8\n");
  // The last two have a URI after a comment or blank line, but no
  // RESOLUTION beside variants that have one: they go after the videos.
  ASSERT_EQ(variants.size(), 6u);
  // Both HD variants have 2000000, so they keep the order of the text. The second has no
  // RESOLUTION, but its CODECS list names avc1, a video codec, and it is placed among the videos.
  EXPECT_EQ(variants[0].url, "https://cdn.example.com/a/b/first-hd.m3u8");
  EXPECT_EQ(variants[0].resolution, "1280x720");
  EXPECT_EQ(variants[1].url, "https://cdn.example.com/a/b/second-hd.m3u8");
  EXPECT_EQ(variants[1].bandwidth, 2000000u);  // not AVERAGE-BANDWIDTH's 500000
  EXPECT_EQ(variants[2].bandwidth, 800000u);
  // A missing BANDWIDTH counts as 0, which puts this variant last among the videos. Its RESOLUTION
  // still makes it one, so it stays ahead of the pictureless pair.
  EXPECT_EQ(variants[3].url, "https://cdn.example.com/a/b/no-bandwidth.m3u8");
  EXPECT_EQ(variants[3].bandwidth, 0u);
  EXPECT_EQ(variants[4].url, "https://cdn.example.com/a/b/no-picture.m3u8");
  EXPECT_EQ(variants[5].url, "https://cdn.example.com/a/b/no-picture-either.m3u8");
  EXPECT_FALSE(variants[4].video);
  EXPECT_TRUE(variants[3].video);
}

TEST(M3u8Parser, init_segment_discontinuities_and_sequence_numbers) {
  auto p = media(
      "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXTINF:6.0,\ns0.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:5.5,title\ns1.m4s\n"
      "#EXTINF:abc,\ns2.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:4,\ns3.m4s\n#EXT-X-ENDLIST\n");
  // Four EXTINF entries and the init segment, which EXT-X-MAP puts at the front of the same list.
  ASSERT_EQ(p.segments.size(), 5u);
  const Segment& init = p.segments[0];
  EXPECT_TRUE(init.is_init);
  EXPECT_EQ(init.index, 0u);
  EXPECT_EQ(init.duration, 0);
  // The init segment takes an index but no sequence number, so the first media segment has index 1
  // and still gets the playlist's 7.
  EXPECT_FALSE(init.sequence.has_value());
  EXPECT_EQ(init.url, "https://cdn.example.com/a/b/init.mp4");
  std::vector<std::uint64_t> groups, sequences, indices;
  for (std::size_t i = 1; i < p.segments.size(); ++i) {
    groups.push_back(p.segments[i].discontinuity_index);
    // 999 stands for a missing number, so a segment without one shows up as a mismatch in the
    // comparison below.
    sequences.push_back(p.segments[i].sequence.value_or(999));
    indices.push_back(p.segments[i].index);
  }
  // Each discontinuity tag raises the group for the segment after it and for those that follow: s0
  // is in 0, s1 and s2 in 1, s3 in 2.
  EXPECT_EQ(groups, (std::vector<std::uint64_t>{0, 1, 1, 2}));
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{7, 8, 9, 10}));
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(p.segments[2].duration, 5.5);
  EXPECT_EQ(p.segments[3].duration, 0);  // "abc" is no number
  // 6 + 5.5 + 0 + 4: the unreadable duration adds nothing, but its segment is kept and still uses
  // up sequence number 9.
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
  // The discontinuity tag stands between the EXTINF and the URI, and still applies to that very
  // segment.
  EXPECT_EQ(p.segments[2].discontinuity_index, 1u);
  // A byte range belongs to one segment only; the next one without the tag is the whole file.
  EXPECT_FALSE(p.segments[2].byte_range.has_value());
  // An EXTINF without a URI makes no segment but counts in the total.
  EXPECT_EQ(p.segments[3].duration, 1);
  EXPECT_DOUBLE_EQ(p.total_duration, 9.5 + 9.5 + 3 + 2 + 1);
}

// In the first case b.ts takes 6.66 from a.ts and d.ts takes 4 from c.ts, although the target
// duration is 10. The target is used only while no EXTINF has been seen, as for first.ts with 8,
// and with neither the duration is 0. These borrowed durations count in the total.
TEST(M3u8Parser, a_uri_line_without_extinf_is_a_segment_of_the_previous_or_target_duration) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> files;
    std::vector<double> durations;
    double total;
  } cases[] = {
      {"after a segment",
       "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:6.66,\na.ts\nb.ts\n#EXTINF:4,\nc.ts\nd.ts\n#EXT-X-ENDLIST\n",
       {"a.ts", "b.ts", "c.ts", "d.ts"},
       {6.66, 6.66, 4, 4},
       6.66 * 2 + 8},
      {"before any EXTINF",
       "#EXTM3U\n#EXT-X-TARGETDURATION:8\nfirst.ts\n#EXTINF:3,\nsecond.ts\n",
       {"first.ts", "second.ts"},
       {8, 3},
       11},
      {"no duration at all", "#EXTM3U\nonly.ts\n", {"only.ts"}, {0}, 0},
  };
  for (const auto& c : cases) {
    auto p = media(c.text);
    std::vector<std::string> files;
    std::vector<double> durations;
    std::vector<std::uint64_t> sequences;
    for (const Segment& s : p.segments) {
      files.push_back(s.url.substr(s.url.rfind('/') + 1));
      durations.push_back(s.duration);
      sequences.push_back(s.sequence.value_or(999));
      // The segment's number has just been pushed, so size() - 1 is its position in the list.
      EXPECT_EQ(s.index, sequences.size() - 1) << c.name;
    }
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(durations, c.durations) << c.name;
    EXPECT_DOUBLE_EQ(p.total_duration, c.total) << c.name;
    // Without EXT-X-MEDIA-SEQUENCE numbering starts at 0, and a bare URI line uses up a number
    // like any other segment.
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i) << c.name;
  }
}

// Either an end tag or the type VOD marks the stream as complete. EVENT does not, since such a
// playlist may still grow.
TEST(M3u8Parser, a_playlist_without_an_end_is_live) {
  struct Case {
    const char* tags;
    bool live;
  } cases[] = {{"#EXT-X-ENDLIST\n", false},
               {"#EXT-X-PLAYLIST-TYPE:VOD\n", false},
               {"#EXT-X-PLAYLIST-TYPE:EVENT\n", true},
               {"", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(media(std::string("#EXTM3U\n#EXTINF:4,\na.ts\n") + c.tags).live, c.live) << c.tags;
  }
}

// EXT-X-SKIP stands for 20 segments the text does not list, numbers 100 to 119, so the first one
// listed is s120. Reading on would give a playlist that silently lacks its start, so the parse
// fails instead.
TEST(M3u8Parser, a_delta_update_is_refused_as_a_whole_stream) {
  auto parsed = parse_playlist(
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-SERVER-CONTROL:CAN-SKIP-UNTIL=24\n#EXT-X-MEDIA-SEQUENCE:100\n"
      "#EXT-X-SKIP:SKIPPED-SEGMENTS=20\n#EXTINF:4,\ns120.ts\n#EXTINF:4,\ns121.ts\n",
      kBase, {});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text, kDeltaUpdateError);
}

// A range without an offset continues the one before it in the same file. The first text has no
// earlier range, the second has one but in a.ts rather than b.ts, and the third has a length that
// is no number.
TEST(M3u8Parser, byte_ranges_it_cannot_fetch_fail_the_playlist) {
  for (const char* text :
       {"#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:500\na.ts\n",
        "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:100@0\na.ts\n#EXTINF:4,\n#EXT-X-BYTERANGE:100\nb.ts\n",
        "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:x@3\na.ts\n"}) {
    auto parsed = parse_playlist(text, kBase, {});
    ASSERT_FALSE(parsed) << text;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(parsed.error().text.rfind("unsupported playlist: ", 0), 0u) << parsed.error();
  }
  auto p = media(
      "#EXTM3U\n#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"720@0\"\n#EXTINF:4,\n#EXT-X-BYTERANGE:5000@720\nall.mp4\n");
  // The map's range comes from a quoted attribute and the segment's from its own tag. Together
  // they cover one file without overlap: 0 to 719, then 5000 bytes from 720.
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
  // An absent IV attribute stays empty in the record; the parser does not fill in a value derived
  // from the sequence number.
  EXPECT_TRUE(p.encryption->iv.empty());
  for (const auto& s : p.segments) EXPECT_EQ(s.encryption, p.encryption);
  // Two segments use the key, but it is fetched once, for the tag and not for each segment.
  EXPECT_EQ(keys.calls.size(), 1u);
}

// A key tag holds until the next one, and METHOD=NONE ends encryption, so the four segments are
// clear, k1, k2 and clear. An IV belongs to its own tag: s2 does not inherit the one given with
// k1.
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
  // The playlist's own record is empty here, where the segments differ, unlike in the test above,
  // where one key covers them all. Code that needs a key must therefore look at the segment.
  EXPECT_FALSE(p.encryption.has_value());
  EXPECT_EQ(keys.calls, (std::vector<std::string>{"https://cdn.example.com/a/b/k1", "https://cdn.example.com/k2"}));
}

TEST(M3u8Parser, a_key_that_cannot_be_fetched_fails_without_its_query) {
  Keys keys;
  auto parsed = parse_playlist("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key?token=abc\"\n#EXTINF:4,\ns.ts\n", kBase,
                               keys.fetcher());
  ASSERT_FALSE(parsed);
  // The fetch needs the full address with its token, but the message names it without the query,
  // so the token does not reach whoever reads the error. The fetcher's own 404 text, which
  // contains the full address, is not passed on either.
  EXPECT_EQ(parsed.error().text, "failed to fetch encryption key from https://cdn.example.com/a/b/key");
  EXPECT_EQ(keys.calls, (std::vector<std::string>{"https://cdn.example.com/a/b/key?token=abc"}));
}

TEST(M3u8Parser, other_methods_are_recorded_without_fetching_a_key) {
  Keys keys;
  auto p = media(
      "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://asset\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXTINF:4,\ns.ts\n",
      &keys);
  // The table is empty, so an attempted fetch would also have failed the playlist. An skd: address
  // is not something an HTTP client could ask for.
  EXPECT_TRUE(keys.calls.empty());
  ASSERT_TRUE(p.segments[0].encryption.has_value());
  EXPECT_EQ(p.segments[0].encryption->method, "SAMPLE-AES");
}

TEST(M3u8Parser, attribute_lists_match_names_exactly_and_keep_quoted_commas) {
  // Spaces around an attribute are dropped, the quotes are removed from the value, and the comma
  // in a=1,b=2 does not split it. Names are case-sensitive, so METHOD and method are two entries.
  auto attrs = parse_attribute_list("#EXT-X-KEY:METHOD=AES-128, URI=\"https://k/x?a=1,b=2\" ,IV=0x01,method=lower");
  EXPECT_EQ(attrs["METHOD"], "AES-128");
  EXPECT_EQ(attrs["method"], "lower");
  EXPECT_EQ(attrs["URI"], "https://k/x?a=1,b=2");
  EXPECT_EQ(attrs["IV"], "0x01");
  // AVERAGE-BANDWIDTH ends in the wanted name, so a plain text search would find 5 first. The next
  // line checks that it is not taken as a substitute either.
  EXPECT_EQ(extract_attr("#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5,BANDWIDTH=9", "BANDWIDTH"), "9");
  EXPECT_EQ(extract_attr("#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5", "BANDWIDTH"), std::nullopt);
  // An attribute that is present without a value gives an empty text; one that is absent gives
  // nullopt, so callers can tell them apart.
  EXPECT_EQ(extract_attr("#EXT-X-STREAM-INF:RESOLUTION=", "RESOLUTION"), "");
}

// Digits are read two at a time after the prefix, and what does not fit is passed over without an
// error: 0x123 gives 0x12 and drops the single 3, zz is skipped, and +f reads as 15. The length is
// not checked here, so a result can be shorter than 16 bytes.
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

// Covers the forms a record can take: an init segment with a range and no key, an encrypted
// segment, and one that is a gap, the trailing true. The key has only two bytes, which works
// because the cache reader does not apply the parser's rule of 16.
MediaPlaylist sample_playlist() {
  MediaPlaylist p;
  p.base_url = "https://h/x.m3u8";
  EncryptionInfo key{"AES-128", {1, 255}, std::nullopt, {}};
  p.segments.push_back({0, "https://h/init.mp4", 0, true, std::nullopt, 0, std::nullopt, ByteRange{720, 0}});
  p.segments.push_back({1, "https://h/s1.ts", 4.5, false, key, 1, 7, std::nullopt});
  p.segments.push_back({2, "https://h/s2.ts", 4.5, false, key, 1, 8, std::nullopt, true});
  p.encryption = key;
  p.total_duration = 4.5;
  p.has_discontinuity = true;
  p.live = true;
  return p;
}

TEST(M3u8PlaylistCache, writes_compact_json_in_record_order_and_reads_it_back) {
  MediaPlaylist p = sample_playlist();
  std::string json = playlist_to_json(p);
  // Comparing the whole text fixes the field order and the spelling: null for an absent optional,
  // number arrays for bytes, 0.0 for a whole double. Renaming or moving a field breaks this on
  // purpose, as existing cache files use these names.
  EXPECT_EQ(json,
            "{\"base_url\":\"https://h/x.m3u8\",\"segments\":["
            "{\"index\":0,\"url\":\"https://h/init.mp4\",\"duration\":0.0,\"is_init\":true,\"encryption\":null,"
            "\"discontinuity_index\":0,\"sequence\":null,\"byte_range\":{\"length\":720,\"offset\":0},\"gap\":false},"
            "{\"index\":1,\"url\":\"https://h/s1.ts\",\"duration\":4.5,\"is_init\":false,"
            "\"encryption\":{\"method\":\"AES-128\",\"key\":[1,255],\"key_url\":null,\"iv\":[]},"
            "\"discontinuity_index\":1,\"sequence\":7,\"byte_range\":null,\"gap\":false},"
            "{\"index\":2,\"url\":\"https://h/s2.ts\",\"duration\":4.5,\"is_init\":false,"
            "\"encryption\":{\"method\":\"AES-128\",\"key\":[1,255],\"key_url\":null,\"iv\":[]},"
            "\"discontinuity_index\":1,\"sequence\":8,\"byte_range\":null,\"gap\":true}],"
            "\"encryption\":{\"method\":\"AES-128\",\"key\":[1,255],\"key_url\":null,\"iv\":[]},"
            "\"total_duration\":4.5,\"has_discontinuity\":true,\"source_url\":null,\"live\":true}");
  auto back = playlist_from_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  // A cache written before the field existed is of an ended stream.
  auto older = playlist_from_json(json.substr(0, json.find(",\"live\"")) + "}");
  ASSERT_TRUE(older) << older.error();
  EXPECT_FALSE(older->live);
  // So is one of segments that are none of them gaps.
  std::string no_gaps = json;
  // 12 is the length of the erased text, comma included. Only the false entries go; the gap of the
  // third segment stays, so the result must still equal p.
  for (std::size_t at; (at = no_gaps.find(",\"gap\":false")) != std::string::npos;) no_gaps.erase(at, 12);
  auto gapless = playlist_from_json(no_gaps);
  ASSERT_TRUE(gapless) << gapless.error();
  EXPECT_EQ(*gapless, p);
}

TEST(M3u8PlaylistCache, reading_rejects_what_is_not_a_whole_playlist) {
  // Has only the required fields. Encryption, sequence, byte_range and gap are left out, and the
  // one case that reads shows that a segment may lack them.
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
  // The failing cases each break one rule: a required field is missing, a field comes twice, 256
  // does not fit a byte, text follows the closing brace, or a number stands where a list belongs.
  for (const auto& c : cases) {
    auto read = playlist_from_json(c.json);
    if (c.error_start.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_FALSE(read->segments[0].encryption.has_value());
      EXPECT_FALSE(read->encryption.has_value());
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().text.rfind(c.error_start, 0), 0u) << read.error();
    }
  }
}

TEST(M3u8PlaylistCache, same_stream_ignores_tokens_but_not_segments) {
  MediaPlaylist a;
  a.segments.push_back({0, "https://h/s0.ts?token=1", 4, false, std::nullopt, 0, 0, std::nullopt});
  a.segments.push_back({1, "https://h/s1.ts?token=1", 4, false, std::nullopt, 0, 1, std::nullopt});
  MediaPlaylist fresh_tokens = a;
  // Replaces the 7 characters of the token in each address and leaves scheme, host and path alone,
  // as a server does when it signs the same stream anew.
  for (auto& s : fresh_tokens.segments) s.url.replace(s.url.find("token=1"), 7, "token=2");
  EXPECT_TRUE(same_stream(a, fresh_tokens));
  MediaPlaylist other_duration = a;
  // A difference of 0.1 s in a single segment is enough to make it another stream.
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

namespace {

// Returns a plain word on success, so a hostile text that is wrongly accepted shows up as an
// ordinary mismatch with the expected error.
std::string parse_error(const std::string& text, Keys* keys = nullptr) {
  Keys none;
  auto parsed = parse_playlist(text, kBase, (keys != nullptr ? keys : &none)->fetcher());
  return parsed ? std::string("parsed") : parsed.error().text;
}

}  // namespace

// Hostile playlists fail at once with a clear error instead of reaching the
// downloader, the cache or the preview with numbers they cannot hold.
TEST(M3u8ParserHostile, numbers_no_download_can_hold_fail_the_playlist) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // 2^64 is 18446744073709551616. The first range ends 16 past it, and the second starts exactly
  // 2^28 below it and is one byte longer than that. The third has no offset of its own: it
  // continues at 18446744073709551100, and 1000 more bytes pass the limit. For the durations,
  // 1e308 fits a double but twice that does not, so the sum needs a check of its own.
  const std::vector<Case> cases = {
      {"range end past 2^64", "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:32@18446744073709551600\na.ts\n",
       "unsupported playlist: byte range 32@18446744073709551600 ends past the largest offset"},
      {"range 2^28 below 2^64", "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:268435457@18446744073441116160\na.ts\n",
       "unsupported playlist: byte range 268435457@18446744073441116160 ends past the largest offset"},
      {"implicit offset wraps",
       "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:100@18446744073709551000\na.ts\n#EXTINF:4,\n#EXT-X-BYTERANGE:"
       "1000\na.ts\n",
       "unsupported playlist: byte range 1000@18446744073709551100 ends past the largest offset"},
      {"map range past 2^64", "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"32@18446744073709551600\"\n",
       "unsupported playlist: EXT-X-MAP byte range \"32@18446744073709551600\""},
      {"infinite duration", "#EXTM3U\n#EXTINF:inf,\na.ts\n", "invalid segment duration \"inf\""},
      {"not a number", "#EXTM3U\n#EXTINF:nan,\na.ts\n", "invalid segment duration \"nan\""},
      {"negative duration", "#EXTM3U\n#EXTINF:-4,\na.ts\n", "invalid segment duration \"-4\""},
      {"beyond a double", "#EXTM3U\n#EXTINF:1e309,\na.ts\n", "invalid segment duration \"1e309\""},
      {"sum overflows", "#EXTM3U\n#EXTINF:1e308,\na.ts\n#EXTINF:1e308,\nb.ts\n", "playlist duration is not finite"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.what;

  // Neither a large number that fits nor a text that is no number fails.
  auto p = media(
      "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:16@18446744073709551599\na.ts\n#EXTINF:x,\nb.ts\n"
      "#EXTINF:1e-400,\nc.ts\n");
  ASSERT_EQ(p.segments.size(), 3u);
  // The largest end that fits: 18446744073709551599 + 16 is 2^64 - 1.
  EXPECT_EQ(p.segments[0].byte_range, (ByteRange{16, 18446744073709551599u}));
  EXPECT_EQ(p.segments[1].duration, 0);
  // 1e-400 is too small for a double and becomes 0, whereas 1e309 above is too large and fails.
  EXPECT_EQ(p.segments[2].duration, 0);
}

TEST(M3u8ParserHostile, an_aes_key_that_is_not_16_bytes_fails_before_the_next_key) {
  // Empty, one byte to either side of 16, and a 10 MiB body such as a wrong address might deliver.
  // The second key is valid, so a parser that read on would show a second call.
  for (std::size_t size : {0u, 15u, 17u, 10u * 1024u * 1024u}) {
    Keys keys;
    keys.table["https://cdn.example.com/a/b/k.bin?sig=1"] = Bytes(size, 7);
    keys.table["https://cdn.example.com/a/b/k2.bin"] = Bytes(16, 1);
    const std::string error = parse_error(
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin?sig=1\"\n#EXTINF:4,\ns0.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\"\n#EXTINF:4,\ns1.ts\n",
        &keys);
    EXPECT_EQ(error, fmt::format("invalid encryption key from https://cdn.example.com/a/b/k.bin: invalid key "
                                 "length: expected 16, got {}",
                                 size));
    EXPECT_EQ(keys.calls.size(), 1u) << "the parse stops at the wrong key";
  }
}

TEST(M3u8ParserHostile, segments_under_one_key_share_its_record_also_after_the_cache) {
  Keys keys;
  keys.table["https://cdn.example.com/a/b/k.bin"] = Bytes(16, 9);
  keys.table["https://cdn.example.com/a/b/k2.bin"] = Bytes(16, 8);
  std::string text = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n";
  for (int i = 0; i < 200; ++i) text += fmt::format("#EXTINF:4,\ns{}.ts\n", i);
  text += "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\",IV=0x01\n#EXTINF:4,\nlast.ts\n";
  const MediaPlaylist p = media(text, &keys);
  ASSERT_EQ(p.segments.size(), 201u);
  // Counts runs of neighbouring segments that hold the same record, not merely equal ones. It
  // starts at 1, so the playlist must have at least one segment.
  auto shared_runs = [](const MediaPlaylist& playlist) {
    std::size_t records = 1;
    for (std::size_t i = 1; i < playlist.segments.size(); ++i) {
      if (!playlist.segments[i].encryption.shares_record_with(playlist.segments[i - 1].encryption)) ++records;
    }
    return records;
  };
  // 200 segments under the first key and one under the second make two records; a copy for each
  // segment would give 201.
  EXPECT_EQ(shared_runs(p), 2u);
  EXPECT_EQ(p.segments[0].encryption->key, Bytes(16, 9));
  EXPECT_EQ(p.segments[200].encryption->iv, Bytes{1});

  auto read = playlist_from_json(playlist_to_json(p));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, p);
  // The JSON repeats the key in each segment, so the reader has to join equal neighbours again.
  // The comparison above cannot show this, as separate copies would be equal too.
  EXPECT_EQ(shared_runs(*read), 2u);
}

TEST(M3u8ParserHostile, text_that_is_not_utf8_reaches_the_cache_as_utf8) {
  // The bad bytes are of different kinds: \xff and \xfe never occur in UTF-8, \xc3 starts a pair
  // that is not completed, and \xe2\x82 is a three-byte character without its end. The base
  // address below has one as well.
  const std::string text = std::string("#EXTM3U\n#EXTINF:4,\nseg\xff\xfe.ts\n#EXT-X-KEY:METHOD=SAMPLE\xc3") +
                           ",URI=\"k\"\n#EXTINF:4,\nb\xe2\x82.ts\n";
  auto parsed = parse_playlist(text, std::string("https://cdn.example.com/\xff/index.m3u8"), {});
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& p = std::get<MediaPlaylist>(*parsed);
  const std::string json = playlist_to_json(p);
  auto read = playlist_from_json(json);
  ASSERT_TRUE(read) << read.error() << "\n" << json;
  // This would fail if the bytes were replaced only on writing, since the playlist in memory would
  // then differ from the one read back. The parser must do it before it builds the records.
  EXPECT_EQ(*read, p);
  ASSERT_EQ(p.segments.size(), 2u);
  // U+FFFD stands in for each bad byte: percent-encoded in the URL, as is
  // in the method.
  EXPECT_EQ(p.segments[0].url, "https://cdn.example.com/%EF%BF%BD/seg%EF%BF%BD%EF%BF%BD.ts");
  ASSERT_TRUE(p.segments[1].encryption);
  EXPECT_EQ(p.segments[1].encryption->method, "SAMPLE\xef\xbf\xbd");
}

TEST(M3u8ParserMaster, a_variant_names_the_audio_rendition_a_player_would_choose) {
  struct Case {
    const char* what;
    std::string media_lines;
    std::string variant_attrs;
    std::optional<std::string> audio_url;
  };
  // The lines differ in what should decide: this one has neither DEFAULT nor AUTOSELECT, so it
  // wins only when it is alone or no other has them. The subtitles line shares the group name and
  // is a default, so only its TYPE rules it out.
  const std::string en = R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="en",LANGUAGE="en",URI="en/a.m3u8")";
  const std::string de_default =
      R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="de",DEFAULT=YES,AUTOSELECT=YES,URI="de/a.m3u8")";
  const std::string fr_auto = R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="fr",AUTOSELECT=YES,URI="/fr/a.m3u8")";
  const std::string muxed_default = R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="main",DEFAULT=YES)";
  const std::string other_group = R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="other",NAME="x",DEFAULT=YES,URI="x.m3u8")";
  const std::string subtitles = R"(#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="aud",NAME="s",DEFAULT=YES,URI="s.m3u8")";
  const std::vector<Case> cases = {
      {"default wins", en + "\n" + de_default + "\n" + fr_auto, R"(,AUDIO="aud")",
       "https://cdn.example.com/a/b/de/a.m3u8"},
      {"else the first autoselect", en + "\n" + fr_auto, R"(,AUDIO="aud")", "https://cdn.example.com/fr/a.m3u8"},
      {"else the first", en, R"(,AUDIO="aud")", "https://cdn.example.com/a/b/en/a.m3u8"},
      {"the chosen one has no URI: its audio is in the variant", muxed_default + "\n" + en, R"(,AUDIO="aud")",
       std::nullopt},
      {"the group names no rendition", other_group, R"(,AUDIO="aud")", std::nullopt},
      {"subtitles are no audio", subtitles, R"(,AUDIO="aud")", std::nullopt},
      {"no AUDIO attribute", de_default, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The renditions may stand before or after the variant that names their group, so the choice
    // can be made only once the whole text has been read.
    for (bool renditions_first : {true, false}) {
      const std::string variant =
          "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360" + c.variant_attrs + "\nv.m3u8\n";
      const std::string text =
          "#EXTM3U\n" + (renditions_first ? c.media_lines + "\n" + variant : variant + c.media_lines + "\n");
      auto variants = master(text);
      ASSERT_EQ(variants.size(), 1u);
      EXPECT_EQ(variants[0].audio_url, c.audio_url) << text;
      EXPECT_EQ(variants[0].url, "https://cdn.example.com/a/b/v.m3u8");
    }
  }
}
