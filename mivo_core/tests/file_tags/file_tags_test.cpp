/*
 * Exercises mivo's file-tag helpers from two sides. The pure functions, such as the ones reading
 * task metadata, deriving file names and building attribute bytes, are checked against tables of
 * input and expected result. The functions that write extended attributes run on real files in a
 * sandbox, and the outcome is read back through direct lgetxattr calls, so a mistake in the
 * module's own naming or reading can't hide itself. In the attribute tests the order of calls
 * matters, since each step starts from the value the step before left on the file.
 */
#include "mivo/file_tags.hpp"

#include <sys/xattr.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::TaskSpec;

// Builds a URL task in which only the metadata text varies, so a difference between two cases can
// come from nothing else.
TaskSpec with_meta(std::optional<std::string> meta) {
  return TaskSpec(TaskSpec::Url{"https://a.test/v", std::nullopt, meta});
}

// The attribute as the Linux kernel holds it, read without the module
// under test.
std::optional<std::string> raw_xattr(const fs::path& p, const std::string& name) {
  // Linux keeps unprivileged attributes under the "user." prefix, so the Apple and XDG names are
  // stored with it in front.
  const std::string full = "user." + name;
  // A zero-sized buffer asks for the length alone. The l variant looks at a symbolic link itself
  // rather than its target.
  const ssize_t size = ::lgetxattr(p.c_str(), full.c_str(), nullptr, 0);
  // Any failure ends here, whether the attribute or the file is absent, so nullopt doesn't tell
  // the two apart. An attribute that exists but is empty gives size 0 and comes back as an empty
  // string.
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  if (::lgetxattr(p.c_str(), full.c_str(), value.data(), value.size()) != size) return std::nullopt;
  return value;
}

// Flags of 0 create the attribute or replace it. A failed ASSERT returns from this helper and
// marks the test failed, but the calling test carries on.
void put_raw_xattr(const fs::path& p, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(p.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0);
}

const std::string kTags = "com.apple.metadata:_kMDItemUserTags";
const std::string kInfo = "com.apple.FinderInfo";

// Each row names the member to look at through a pointer to member, so one table covers all three
// fields.
TEST(SpecMeta, reads_only_string_members_of_valid_url_meta) {
  using Text = std::optional<std::string> mivo::UrlTaskMeta::*;
  const Text name = &mivo::UrlTaskMeta::name;
  const Text page_url = &mivo::UrlTaskMeta::page_url;
  const Text output_dir = &mivo::UrlTaskMeta::output_dir;
  struct Case {
    std::optional<std::string> meta;
    Text member;
    std::optional<std::string> expected;
  };
  // Members are judged one by one: a numeric name gives nothing while output_dir beside it is
  // still read. An empty string is a value, not an absence, and keys match by exact case. Text
  // after the closing brace spoils the whole object.
  const Case cases[] = {
      {R"({"name":"Clip","output_dir":"/d"})", name, "Clip"},
      {R"({"name":"Clip","output_dir":"/d"})", output_dir, "/d"},
      {R"({"name":""})", name, ""},
      {R"({"name":5})", name, std::nullopt},
      {R"({"name":null})", name, std::nullopt},
      {R"({"name":["x"]})", name, std::nullopt},
      {R"({"name":5,"output_dir":"/d"})", output_dir, "/d"},
      {R"({"page_url":"https://p.test/"})", name, std::nullopt},
      {R"({"name":"Clip"} trailing)", name, std::nullopt},
      {R"(["name","Clip"])", name, std::nullopt},
      {"not json", name, std::nullopt},
      {std::nullopt, name, std::nullopt},
      {R"({"page_url":"https://p.test/"})", page_url, "https://p.test/"},
      {R"({"page_url":{"href":"https://p.test/"}})", page_url, std::nullopt},
      {R"({"Name":"Clip"})", name, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mivo::spec_url_meta(with_meta(c.meta)).*c.member, c.expected) << c.meta.value_or("<none>");
  }
  // A custom task yields the empty record even though its payload has a well-formed name, because
  // the metadata belongs to URL tasks.
  EXPECT_EQ(mivo::spec_url_meta(TaskSpec(TaskSpec::Custom{R"({"name":"x"})"})), mivo::UrlTaskMeta{});
}

// The result is a pair of name and folder, with the second argument standing in when the metadata
// has no usable folder.
TEST(SpecMeta, output_target_needs_a_name_and_falls_back_to_the_default_folder) {
  using Target = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(mivo::spec_mvd_target(with_meta(R"({"name":"v"})"), "/dl"), Target({"v", "/dl"}));
  EXPECT_EQ(mivo::spec_mvd_target(with_meta(R"({"name":"v","output_dir":"/out"})"), "/dl"), Target({"v", "/out"}));
  // A folder of the wrong type counts as absent, so the default is used instead of the call
  // failing.
  EXPECT_EQ(mivo::spec_mvd_target(with_meta(R"({"name":"v","output_dir":7})"), "/dl"), Target({"v", "/dl"}));
  // A folder without a name isn't enough to form a target.
  EXPECT_EQ(mivo::spec_mvd_target(with_meta(R"({"output_dir":"/out"})"), "/dl"), std::nullopt);
  EXPECT_EQ(mivo::spec_mvd_target(TaskSpec(TaskSpec::Custom{"{}"}), "/dl"), std::nullopt);
}

// The expected fraction is 0.9 * finished / total, capped at 0.9. Five of ten gives 0.45, and
// twenty files for ten segments still give 0.9.
TEST(SegmentProgress, counts_finished_segments_against_the_cached_playlist) {
  struct Case {
    const char* label;
    std::optional<int> playlist_segments;  // none: no playlist.json
    std::vector<std::string> files;
    bool segments_folder;
    std::optional<double> expected;
  };
  // The upper bound is excluded: numbered(0, 5) yields 000000.ts to 000004.ts.
  auto numbered = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(fmt::format("{:06}.ts", i));
    return v;
  };
  std::vector<std::string> half = numbered(0, 5);
  // Its extension is .part, so this sixth file must leave the count at five.
  half.push_back("000005.ts.part");
  // Three of these six names count, giving 0.9 * 3 / 10 = 0.27. By the rules of std::filesystem,
  // a.b.ts, ..ts and 000002.ts have the extension .ts, while a bare .ts is a name without
  // extension. The comparison is case-sensitive.
  std::vector<std::string> odd = {".ts", "notes.TS", "000001.tsx", "a.b.ts", "..ts", "000002.ts"};
  // Zero progress and unknown progress are kept apart: an existing but empty segment folder gives
  // 0.0, a missing folder gives nullopt. A playlist without segments also gives nullopt, as there
  // is no total to divide by.
  const Case cases[] = {
      {"half done with one partial", 10, half, true, 0.45},
      {"all done", 10, numbered(0, 10), true, 0.9},
      {"more files than segments", 10, numbered(0, 20), true, 0.9},
      {"none yet", 4, {}, true, 0.0},
      {"extension rules", 10, odd, true, 0.27},
      {"empty playlist", 0, numbered(0, 3), true, std::nullopt},
      {"no playlist", std::nullopt, numbered(0, 3), true, std::nullopt},
      {"no segment folder", 10, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    mivo_test::Sandbox box;
    // The function is later given just the parent folder and "My Clip", so it has to add the
    // .mp4.mvd suffix itself.
    const fs::path work = box.path() / "My Clip.mp4.mvd";
    fs::create_directories(work);
    if (c.playlist_segments) {
      std::string segs;
      // The entries are identical because their number is what counts. The comma goes before every
      // entry but the first, which keeps the list valid JSON.
      for (int i = 0; i < *c.playlist_segments; ++i) segs += (i ? "," : "") + std::string(R"({"uri":"s.ts"})");
      box.write("My Clip.mp4.mvd/playlist.json", R"({"target_duration":6,"segments":[)" + segs + "]}");
    }
    // The row without this folder must have an empty file list, since a file written below would
    // need the folder.
    if (c.segments_folder) fs::create_directories(work / "segments");
    for (const auto& f : c.files) box.write("My Clip.mp4.mvd/segments/" + f, "x");
    const auto got = mivo::mvd_segment_progress(box.path(), "My Clip");
    if (!c.expected) {
      EXPECT_EQ(got, std::nullopt) << c.label;
    } else {
      // Stops this test before the dereference below if there is no value.
      ASSERT_TRUE(got.has_value()) << c.label;
      EXPECT_NEAR(*got, *c.expected, 1e-12) << c.label;
    }
  }
}

// A segment file is present in each round, so the playlist is the sole reason for getting nothing.
// The last text shows that the key "segments" is case-sensitive.
TEST(SegmentProgress, unreadable_playlists_give_nothing) {
  for (const char* playlist :
       {"not json", R"({"segments":{}})", R"({"segments":5})", R"([1,2])", R"({"Segments":[1]})"}) {
    mivo_test::Sandbox box;
    box.write("v.mp4.mvd/playlist.json", playlist);
    box.write("v.mp4.mvd/segments/000000.ts", "x");
    EXPECT_EQ(mivo::mvd_segment_progress(box.path(), "v"), std::nullopt) << playlist;
  }
}

TEST(SafeFilename, takes_the_last_non_empty_path_piece) {
  // Query and fragment are dropped and dot segments are resolved before the last piece is taken,
  // so a/.. leaves the root and no name; %2e%2e counts as dots too. Other escapes stay encoded,
  // and a raw space becomes %20. The long name shrinks to 211 + 4 = 215 characters.
  const std::map<std::string, std::optional<std::string>> cases = {
      {"https://h.test/media/clip.mp4", "clip.mp4"},
      {"https://h.test/media/clip.mp4?x=1#f", "clip.mp4"},
      {"https://h.test/media/", "media"},
      {"https://h.test/media//", "media"},
      {"https://h.test/", std::nullopt},
      {"https://h.test", std::nullopt},
      {"https://h.test/my%20clip.mp4", "my%20clip.mp4"},
      {"https://h.test/a b.mp4", "a%20b.mp4"},
      {"https://h.test/a/b/../c.ts", "c.ts"},
      {"https://h.test/a/..", std::nullopt},
      {"https://h.test/%2e%2e/x/..", std::nullopt},
      {"/relative/path.mp4", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      // Under the name rule: only dots name nothing, a long piece is cut
      // keeping its extension.
      {"https://h.test/a/...", std::nullopt},
      {"https://h.test/a/....?x", std::nullopt},
      {"https://h.test/" + std::string(300, 'v') + ".mp4", std::string(211, 'v') + ".mp4"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(mivo::safe_filename_from_url(url), expected) << url;
}

// Input of any length but 32 is discarded in favour of zeros; the lengths 16 and 33 cover both
// sides.
TEST(FinderInfo, package_bit_is_set_in_byte_8_keeping_a_32_byte_value) {
  std::array<unsigned char, 32> zeros_with_bit{};
  zeros_with_bit[8] = 0x10;
  EXPECT_EQ(mivo::finder_info_with_package_bit(std::nullopt), zeros_with_bit);
  EXPECT_EQ(mivo::finder_info_with_package_bit(std::string(16, '\x7f')), zeros_with_bit);
  EXPECT_EQ(mivo::finder_info_with_package_bit(std::string(33, '\x7f')), zeros_with_bit);

  std::string existing(32, '\0');
  // Gives each byte a different value with the high bit set, so a shifted copy or a sign mix-up
  // would show.
  for (int i = 0; i < 32; ++i) existing[i] = static_cast<char>(0xA0 + i);
  // 0x0F has the low four bits set and 0x10 clear, so 0x1F afterwards proves the bit is added by
  // OR and doesn't overwrite the byte.
  existing[8] = 0x0F;
  const auto info = mivo::finder_info_with_package_bit(existing);
  for (int i = 0; i < 32; ++i) {
    if (i == 8) {
      EXPECT_EQ(info[i], 0x1F);
    } else {
      EXPECT_EQ(info[i], static_cast<unsigned char>(existing[i])) << i;
    }
  }
  // Feeding the result back changes nothing, so setting the bit twice is harmless.
  EXPECT_EQ(mivo::finder_info_with_package_bit(std::string_view(reinterpret_cast<const char*>(info.data()), 32)), info);
}

TEST(ColorTag, red_property_list_is_written_byte_for_byte) {
  // The layout is an 8-byte header, string marker 0x55 with five characters, then array marker
  // 0xA1 with a reference to object 0. Two 8-byte offsets follow, 8 for the string and 14 for the
  // array, and a 32-byte trailer that ends with the table's own offset, 16. Zero bytes are added
  // as counted strings because a literal would end at its first zero.
  const std::string expected = std::string("bplist00") + "\x55" + "Red\n6" + "\xA1" + std::string(1, '\0') +
                               std::string(7, '\0') + "\x08" + std::string(7, '\0') + "\x0E" + std::string(6, '\0') +
                               "\x08\x01" + std::string(7, '\0') + "\x02" + std::string(7, '\0') + "\x01" +
                               std::string(7, '\0') + "\x10";
  // Catches a miscounted expectation first: 8 + 6 + 2 + 16 + 32 = 64.
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(mivo::file_tags::color_tag_plist(6), expected);
}

TEST(ColorTag, every_label_has_its_own_list_and_others_have_none) {
  const std::map<int, std::string> labels = {{1, "Gray\n1"},   {2, "Green\n2"}, {3, "Purple\n3"}, {4, "Blue\n4"},
                                             {5, "Yellow\n5"}, {6, "Red\n6"},   {7, "Orange\n7"}};
  for (const auto& [colour, label] : labels) {
    const auto plist = mivo::file_tags::color_tag_plist(static_cast<std::uint8_t>(colour));
    ASSERT_TRUE(plist.has_value()) << colour;
    const std::size_t l = label.size();
    // Everything but the label has a fixed size: 8 header, 1 marker, 2 array, 16 offset table and
    // 32 trailer bytes make 59.
    ASSERT_EQ(plist->size(), 59 + l) << colour;
    // The low four bits of the marker hold the length, which works here because the longest label
    // has 8 characters.
    EXPECT_EQ(static_cast<unsigned char>((*plist)[8]), 0x50 + l);
    EXPECT_EQ(plist->substr(9, l), label);
    EXPECT_EQ(static_cast<unsigned char>(plist->back()), 11 + l) << "offset of the offset table";
    // The table starts at 11 + l, and its second big-endian entry ends 15 bytes later, at 26 + l.
    // For "Red\n6" that is byte 31, holding 14.
    EXPECT_EQ(static_cast<unsigned char>((*plist)[26 + l]), 9 + l) << "offset of the array";
  }
  // Colour 0 means no tag and therefore has no list; 255 is the largest value the parameter type
  // can carry.
  for (int colour : {0, 8, 9, 255}) {
    EXPECT_EQ(mivo::file_tags::color_tag_plist(static_cast<std::uint8_t>(colour)), std::nullopt) << colour;
  }
}

TEST(ColorTag, property_lists_decode_with_an_independent_reader) {
  // Python's plistlib reads the published binary format.
  mivo_test::Sandbox box;
  box.write("check.py", "import plistlib,sys\nfor p in sys.argv[1:]:\n print(repr(plistlib.load(open(p,'rb'))))\n");
  std::string command = "/usr/bin/python3 " + (box.path() / "check.py").string();
  for (int colour = 1; colour <= 7; ++colour) {
    // The dereference relies on colours 1 to 7 each having a list.
    const auto file = box.write("tag" + std::to_string(colour), *mivo::file_tags::color_tag_plist(colour));
    command += " " + file.string();
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  // pclose waits for the script and returns its status, so a missing interpreter or a list that
  // plistlib rejects fails here, before the output is compared.
  ASSERT_EQ(::pclose(pipe), 0) << out;
  // repr prints a line feed as a backslash and an n, hence the doubled backslashes. The brackets
  // show that each list is an array of one string.
  EXPECT_EQ(out,
            "['Gray\\n1']\n['Green\\n2']\n['Purple\\n3']\n['Blue\\n4']\n['Yellow\\n5']\n['Red\\n6']\n['Orange\\n7']\n");
}

TEST(FinderAttributes, are_written_on_real_files_and_folders) {
  mivo_test::Sandbox box;
  const fs::path file = box.write("done.mp4", "media");
  const fs::path folder = box.path() / "v.mp4.mvd";
  fs::create_directories(folder);

  mivo::file_tags::set_color_tag(file, 6);
  EXPECT_EQ(raw_xattr(file, kTags), mivo::file_tags::color_tag_plist(6));
  mivo::file_tags::set_color_tag(file, 2);  // replaces the label
  EXPECT_EQ(raw_xattr(file, kTags), mivo::file_tags::color_tag_plist(2));
  mivo::file_tags::set_color_tag(file, 8);  // does nothing
  // Still the list for colour 2: an unknown colour neither writes nor clears, unlike colour 0 in
  // the next step.
  EXPECT_EQ(raw_xattr(file, kTags), mivo::file_tags::color_tag_plist(2));
  mivo::file_tags::set_color_tag(file, 0);
  EXPECT_EQ(raw_xattr(file, kTags), std::nullopt);
  mivo::file_tags::set_color_tag(file, 0);  // nothing to remove: still fine
  EXPECT_EQ(raw_xattr(file, kTags), std::nullopt);

  // The folder has no such attribute yet, so the result is 32 zeros plus the bit.
  mivo::set_macos_package_bit(folder);
  std::string expected(32, '\0');
  expected[8] = 0x10;
  EXPECT_EQ(raw_xattr(folder, kInfo), expected);

  // A 16-byte value is not kept; a 32-byte one keeps its other bytes.
  put_raw_xattr(folder, kInfo, std::string(16, '\x01'));
  mivo::set_macos_package_bit(folder);
  EXPECT_EQ(raw_xattr(folder, kInfo), expected);
  std::string kept(32, '\x01');
  put_raw_xattr(folder, kInfo, kept);
  mivo::set_macos_package_bit(folder);
  // 0x01 | 0x10 = 0x11, with the other 31 bytes unchanged.
  kept[8] = 0x11;
  EXPECT_EQ(raw_xattr(folder, kInfo), kept);
}

// Linux refuses user attributes on a symbolic link, so both calls on the link fail, and they have
// to do so silently.
TEST(FinderAttributes, symbolic_links_are_not_followed_and_failures_are_ignored) {
  mivo_test::Sandbox box;
  const fs::path target = box.write("target.mp4", "media");
  const fs::path link = box.path() / "link.mp4";
  fs::create_symlink(target, link);
  mivo::file_tags::set_color_tag(link, 4);
  mivo::set_macos_package_bit(link);
  // Reading the target shows that no call slipped through the link to the file behind it.
  EXPECT_EQ(raw_xattr(target, kTags), std::nullopt);
  EXPECT_EQ(raw_xattr(target, kInfo), std::nullopt);

  const fs::path missing = box.path() / "gone";
  mivo::file_tags::set_color_tag(missing, 3);
  mivo::file_tags::set_color_tag(missing, 0);
  mivo::set_macos_package_bit(missing);
  // The three calls neither throw nor create the path they were given.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace

TEST(XdgTags, colour_names_are_replaced_and_other_tags_kept) {
  using mivo::file_tags::xdg_tags_with_colour;
  struct Case {
    std::optional<std::string_view> current;
    std::uint8_t colour;
    std::optional<std::string> expected;
  };
  // Colour names are taken out wherever they stand and the new one goes to the end; empty pieces
  // vanish and spaces inside a tag stay. An empty result and nullopt differ: the first says no tag
  // is left, the second that the colour is unknown and the attribute should stay as it is.
  const Case cases[] = {
      {std::nullopt, 6, "Red"},      {"", 1, "Gray"},
      {"work,Red", 2, "work,Green"}, {"Blue,work,,holiday 2024,Orange", 5, "work,holiday 2024,Yellow"},
      {"work,Red", 0, "work"},       {"Purple", 0, ""},
      {std::nullopt, 0, ""},         {"red,Reds", 4, "red,Reds,Blue"},  // only the exact names are colours
      {"work", 8, std::nullopt},
  };
  for (const Case& c : cases) {
    // The cast makes the colour print as a number, as a uint8_t would be streamed as a character.
    EXPECT_EQ(xdg_tags_with_colour(c.current, c.colour), c.expected)
        << (c.current ? std::string(*c.current) : "(none)") << " colour " << int(c.colour);
  }
}

TEST(XdgTags, are_written_beside_the_finder_tags_on_a_real_file) {
  mivo_test::Sandbox box;
  const fs::path file = box.write("done.mp4", "media");
  const std::string kXdg = "xdg.tags";
  // Uses a name of its own, so the probe leaves the attributes under test untouched.
  if (::lsetxattr(file.c_str(), "user.mivo.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "the file system of " << box.path() << " refuses user extended attributes";
  }
  mivo::file_tags::set_color_tag(file, 6);
  EXPECT_EQ(raw_xattr(file, kXdg), "Red");
  EXPECT_EQ(raw_xattr(file, kTags), mivo::file_tags::color_tag_plist(6));

  put_raw_xattr(file, kXdg, "work,Red,family");  // tags the user set in a file manager
  mivo::file_tags::set_color_tag(file, 3);
  // Red leaves its place in the middle and Purple is appended, so the user's tags keep their
  // order.
  EXPECT_EQ(raw_xattr(file, kXdg), "work,family,Purple");
  mivo::file_tags::set_color_tag(file, 9);
  EXPECT_EQ(raw_xattr(file, kXdg), "work,family,Purple");
  mivo::file_tags::set_color_tag(file, 0);
  EXPECT_EQ(raw_xattr(file, kXdg), "work,family");
  EXPECT_EQ(raw_xattr(file, kTags), std::nullopt);

  put_raw_xattr(file, kXdg, "Green");
  mivo::file_tags::set_color_tag(file, 0);  // no tag left: the attribute goes
  EXPECT_EQ(raw_xattr(file, kXdg), std::nullopt);
}
