// Byte concatenation, kept runs and the MPEG-TS codec scan: no media tools.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mivo/m3u8_merge.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using mivo_test::Sandbox;

TEST(KeptRuns, are_the_maximal_runs_outside_every_range) {
  struct Case {
    std::uint64_t n;
    std::vector<AdRange> ranges;
    std::vector<AdRange> expected;
  };
  const std::vector<Case> cases = {
      {10, {{2, 4}, {3, 6}}, {{0, 2}, {6, 10}}},  // overlapping ranges
      {10, {{0, 3}}, {{3, 10}}},                  // at the start
      {10, {{8, 20}}, {{0, 8}}},                  // past the end
      {10, {{12, 15}}, {{0, 10}}},                // wholly beyond
      {10, {}, {{0, 10}}},
      {10, {{6, 8}, {1, 2}}, {{0, 1}, {2, 6}, {8, 10}}},  // unsorted
      {10, {{4, 4}, {5, 3}}, {{0, 10}}},                  // empty and reversed
      {10, {{0, 10}}, {}},
      {0, {{0, 3}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_runs(c.n, c.ranges), c.expected) << "n=" << c.n << " ranges=" << ::testing::PrintToString(c.ranges);
  }
}

// Files named after their position holding distinct bytes.
std::vector<fs::path> numbered_files(const Sandbox& box, int count, std::size_t size = 3) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(box.write("segments/" + std::to_string(i) + ".ts", std::string(size, static_cast<char>('a' + i))));
  }
  return files;
}

TEST(ConcatPaths, joins_inputs_in_order_across_read_chunks) {
  Sandbox box;
  // Larger than one read chunk and not a multiple of the write buffer, so
  // chunk and buffer boundaries fall inside files.
  std::string big(700 * 1024 + 13, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  std::vector<fs::path> inputs = {box.write("a", "head-"), box.write("b", big), box.write("c", ""),
                                  box.write("d", "-tail")};
  const fs::path out = box.write("out.ts", "old content that must go away entirely");
  auto written = concat_paths(inputs, out);
  ASSERT_TRUE(written) << written.error();
  const std::string expected = "head-" + big + "-tail";
  EXPECT_EQ(*written, expected.size());
  EXPECT_EQ(Sandbox::read(out), expected);
}

TEST(ConcatPaths, reports_the_failing_step_and_keeps_what_was_written) {
  Sandbox box;
  const fs::path first = box.write("first.ts", "0123456789");
  const fs::path missing = box.path() / "missing.ts";
  const fs::path out = box.path() / "out.ts";
  auto open_failed = concat_paths({first, missing}, out);
  ASSERT_FALSE(open_failed);
  EXPECT_EQ(open_failed.error().text, "open segment " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(Sandbox::read(out), "0123456789");

  auto create_failed = concat_paths({first}, box.path() / "no-such-dir" / "out.ts");
  ASSERT_FALSE(create_failed);
  EXPECT_EQ(create_failed.error().text, "create output file: No such file or directory (os error 2)");

  // A folder in the input list opens but cannot be read.
  auto read_failed = concat_paths({first, box.path()}, out);
  ASSERT_FALSE(read_failed);
  EXPECT_EQ(read_failed.error().text, "read: Is a directory (os error 21)");
}

TEST(ConcatSegments, leaves_out_the_positions_inside_ranges) {
  Sandbox box;
  auto files = numbered_files(box, 5);
  struct Case {
    std::vector<AdRange> ranges;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{1, 3}}, "aaadddeee"},
      {{}, "aaabbbcccdddeee"},
      {{{0, 1}, {4, 9}}, "bbbcccddd"},
      {{{2, 3}, {1, 3}}, "aaadddeee"},
  };
  for (const auto& c : cases) {
    const fs::path out = box.path() / "out.ts";
    auto written = concat_segments_filtered(files, c.ranges, out);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(Sandbox::read(out), c.expected) << ::testing::PrintToString(c.ranges);
    EXPECT_EQ(*written, c.expected.size());
  }
  auto all = concat_segments(files, box.path() / "all.ts");
  ASSERT_TRUE(all);
  EXPECT_EQ(Sandbox::read(box.path() / "all.ts"), "aaabbbcccdddeee");
}

TEST(ConcatSegments, repeats_a_cut_init_section_before_the_fragments_that_need_it) {
  Sandbox box;
  // An fMP4 layout: init sections start with an "ftyp" box, fragments with
  // "moof"/"styp". Positions: 0 init A, 1-2 fragments, 3 init B (the
  // advertisement's), 4 fragment, 5 init A again, 6-7 fragments.
  auto box_file = [&](int i, std::string_view type, char fill) {
    std::string bytes = std::string("\0\0\0\x10", 4) + std::string(type) + std::string(8, fill);
    return box.write("seg/" + std::to_string(i), bytes);
  };
  std::vector<fs::path> files = {box_file(0, "ftyp", 'A'), box_file(1, "moof", '1'), box_file(2, "moof", '2'),
                                 box_file(3, "ftyp", 'B'), box_file(4, "moof", '4'), box_file(5, "ftyp", 'A'),
                                 box_file(6, "moof", '6'), box_file(7, "styp", '7')};
  auto content_of = [&](std::vector<int> positions) {
    std::string s;
    for (int p : positions) s += Sandbox::read(files[p]);
    return s;
  };
  struct Case {
    std::vector<AdRange> ranges;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {{{3, 5}}, {0, 1, 2, 5, 6, 7}},     // the advertisement with its own init
      {{{1, 2}}, {0, 2, 3, 4, 5, 6, 7}},  // a fragment only: the init is already there
      {{{0, 2}}, {0, 2, 3, 4, 5, 6, 7}},  // the init itself cut: written again for 2
      {{{4, 6}}, {0, 1, 2, 3, 0, 6, 7}},  // init A of 6 cut: the earlier init A is in effect
  };
  for (const auto& c : cases) {
    const fs::path out = box.path() / "out.mp4";
    ASSERT_TRUE(concat_segments_filtered(files, c.ranges, out));
    EXPECT_EQ(Sandbox::read(out), content_of(c.expected)) << ::testing::PrintToString(c.ranges);
  }
}

// Read calls made by this process (and the children it waited for) so far.
std::uint64_t read_calls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "syscr:") return value;
  }
  ADD_FAILURE() << "no syscr in /proc/self/io";
  return 0;
}

// A cut with hundreds of kept runs looks at each segment file a fixed
// number of times, not once per run before it.
TEST(MergeRuns, reads_each_segment_a_fixed_number_of_times_however_many_runs) {
  Sandbox box;
  constexpr int kFiles = 1200;
  auto files = numbered_files(box, kFiles);
  std::vector<AdRange> ranges;
  for (std::uint64_t i = 3; i < kFiles; i += 4) ranges.push_back({i, i + 1});  // 300 kept runs
  MediaTools tools;
  tools.ffmpeg = "/bin/true";  // stands in for the join, which is not what is counted here
  const fs::path work = box.path() / "work";
  fs::create_directories(work);

  const std::uint64_t before_merge = read_calls();
  auto merged = merge_runs_to_mp4(files, ranges, work, "clip", tools);
  const std::uint64_t merge_reads = read_calls() - before_merge;
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->bytes, 3u * (kFiles - ranges.size()));
  EXPECT_LT(merge_reads, 6u * kFiles);

  const std::uint64_t before_concat = read_calls();
  ASSERT_TRUE(concat_segments_filtered(files, ranges, box.path() / "out.ts"));
  EXPECT_LT(read_calls() - before_concat, 6u * kFiles);
}

TEST(CleanupSegments, deletes_every_file_and_ignores_missing_ones) {
  Sandbox box;
  auto files = numbered_files(box, 3);
  files.insert(files.begin() + 1, box.path() / "never-there.ts");
  cleanup_segments(files);
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

// --- MPEG-TS program tables, built by hand ---------------------------------

using Packet = std::vector<std::uint8_t>;

// One 188-byte packet carrying `section` after a pointer field, optionally
// behind an adaptation field of `adaptation` bytes.
Packet table_packet(std::uint16_t pid, const std::vector<std::uint8_t>& section, std::uint8_t adaptation = 0) {
  Packet p = {0x47, static_cast<std::uint8_t>(0x40 | (pid >> 8)), static_cast<std::uint8_t>(pid & 0xFF)};
  if (adaptation > 0) {
    p.push_back(0x30);
    p.push_back(adaptation);
    p.push_back(0x00);  // adaptation flags
    p.insert(p.end(), adaptation - 1, 0xFF);
  } else {
    p.push_back(0x10);
  }
  p.push_back(0x00);  // pointer field
  p.insert(p.end(), section.begin(), section.end());
  p.resize(188, 0xFF);
  return p;
}

std::vector<std::uint8_t> with_length_and_crc(std::vector<std::uint8_t> section) {
  const std::size_t length = section.size() - 3 + 4;  // after the length field, CRC included
  section[1] = static_cast<std::uint8_t>(0xB0 | (length >> 8));
  section[2] = static_cast<std::uint8_t>(length & 0xFF);
  section.insert(section.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  return section;
}

Packet pat(std::uint16_t pmt_pid, std::uint8_t adaptation = 0) {
  return table_packet(
      0,
      with_length_and_crc(
          {0x00, 0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x10,  // program 0: the network PID, not a PMT
           0x00, 0x01, static_cast<std::uint8_t>(0xE0 | (pmt_pid >> 8)), static_cast<std::uint8_t>(pmt_pid & 0xFF)}),
      adaptation);
}

struct Es {
  std::uint8_t type;
  std::uint8_t descriptor_bytes = 0;
};

Packet pmt(std::uint16_t pid, const std::vector<Es>& streams, std::uint8_t adaptation = 0) {
  std::vector<std::uint8_t> s = {0x02, 0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
  std::uint16_t es_pid = 0x100;
  for (const Es& e : streams) {
    s.insert(s.end(), {e.type, static_cast<std::uint8_t>(0xE0 | (es_pid >> 8)),
                       static_cast<std::uint8_t>(es_pid & 0xFF), 0xF0, e.descriptor_bytes});
    s.insert(s.end(), e.descriptor_bytes, 0x0A);
    ++es_pid;
  }
  return table_packet(pid, with_length_and_crc(s), adaptation);
}

std::vector<std::uint8_t> join(const std::vector<Packet>& packets, std::size_t garbage_before = 0) {
  std::vector<std::uint8_t> out(garbage_before, 0x00);
  for (const Packet& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TsVideoCodec, finds_the_first_video_stream_of_the_program_map) {
  constexpr std::uint16_t kPmt = 0x1000;
  const Packet junk(188, 0x11);  // a packet-sized block without a sync byte
  Packet truncated_pmt = pmt(kPmt, {{0x24}});
  truncated_pmt.resize(100);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::optional<VideoCodec> expected;
  };
  const std::vector<Case> cases = {
      {"h264", join({pat(kPmt), pmt(kPmt, {{0x1B}, {0x0F}})}), VideoCodec::H264},
      {"aac listed before hevc", join({pat(kPmt), pmt(kPmt, {{0x0F}, {0x24}})}), VideoCodec::Hevc},
      {"descriptors skipped", join({pat(kPmt), pmt(kPmt, {{0x0F, 6}, {0x24, 3}})}), VideoCodec::Hevc},
      {"garbage before the first sync byte", join({pat(kPmt), pmt(kPmt, {{0x1B}})}, 37), VideoCodec::H264},
      {"resync after a broken packet", join({pat(kPmt), junk, pmt(kPmt, {{0x24}})}), VideoCodec::Hevc},
      {"adaptation fields", join({pat(kPmt, 7), pmt(kPmt, {{0x24}}, 20)}), VideoCodec::Hevc},
      {"another pmt pid", join({pat(0x0ABC), pmt(0x0ABC, {{0x24}})}), VideoCodec::Hevc},
      {"audio only", join({pat(kPmt), pmt(kPmt, {{0x0F}})}), std::nullopt},
      {"pmt before the pat names it", join({pmt(kPmt, {{0x24}}), pat(kPmt)}), std::nullopt},
      {"pmt on a pid the pat does not name", join({pat(kPmt), pmt(0x0200, {{0x24}})}), std::nullopt},
      {"last packet incomplete", join({pat(kPmt), truncated_pmt}), std::nullopt},
      {"no sync byte at all", std::vector<std::uint8_t>(4096, 0x00), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ts_video_codec(c.data), c.expected) << c.what;
}

// --- the ffprobe answer ------------------------------------------------------

// A stand-in ffprobe that prints `out` and exits with `status`: what a
// real ffprobe prints is covered by the media tests; this pins how the
// answer is read.
fs::path fake_ffprobe(const Sandbox& box, const std::string& name, const std::string& out, int status) {
  fs::path script = box.write("bin/" + name, "#!/bin/sh\nprintf '" + out + "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(InputIsHevc, asks_ffprobe_when_the_head_has_no_program_map) {
  Sandbox box;
  const fs::path file = box.write("not-ts.bin", std::string(1000, 'x'));
  struct Case {
    std::string out;
    int status;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"hevc\\n", 0, true},
      {"hevc\\nhevc\\n", 0, true},  // MPEG-TS: once for the program, once for the stream
      {"HEVC\\n", 0, true},
      {"\\n  Hevc \\nh264\\n", 0, true},
      {"h264\\nh264\\n", 0, false},
      {"hevc_x\\n", 0, false},
      {"", 0, false},
      {"hevc\\n", 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    MediaTools tools{.ffmpeg = std::nullopt,
                     .ffprobe = fake_ffprobe(box, "probe" + std::to_string(n++), c.out, c.status)};
    EXPECT_EQ(input_is_hevc(file, tools), c.expected) << c.out << " exit " << c.status;
  }
  EXPECT_FALSE(input_is_hevc(file, {}));
  EXPECT_FALSE(input_is_hevc(file, {.ffmpeg = std::nullopt, .ffprobe = box.path() / "no-such-ffprobe"}));
}

TEST(InputIsHevc, trusts_the_head_scan_when_it_answers) {
  Sandbox box;
  const fs::path hevc = box.write("hevc.ts", "");
  {
    auto bytes = join({pat(0x1000), pmt(0x1000, {{0x24}})});
    box.write("hevc.ts", std::string(bytes.begin(), bytes.end()));
    auto h264 = join({pat(0x1000), pmt(0x1000, {{0x1B}})});
    box.write("h264.ts", std::string(h264.begin(), h264.end()));
  }
  // An ffprobe that would say the opposite is not asked.
  MediaTools contrary{.ffmpeg = std::nullopt, .ffprobe = fake_ffprobe(box, "contrary", "hevc\\n", 0)};
  EXPECT_TRUE(input_is_hevc(hevc, {}));
  EXPECT_FALSE(input_is_hevc(box.path() / "h264.ts", contrary));
}

}  // namespace
