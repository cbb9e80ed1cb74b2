// Merge and remux on streams made by the system's ffmpeg, checked with
// ffprobe: durations, streams, packet counts and the decoded frames.
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo/m3u8_merge.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using mivo_test::Sandbox;

// Runs the merge functions on real media and judges each result against the stream it came from.
// The fixture finds both tools and gives each test a sandbox; the helpers list a stream's files,
// sum their sizes and read tool output as lines. The tests then take one of two roads: concatenate
// and remux, or cut ranges and join the remaining runs. Results are compared by packet count and
// by per-frame hashes, at 25 frames a second. The remaining tests cover HEVC detection, tool
// lookup and what failures leave behind.
class MergeMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL returns from SetUp, and googletest then skips the test body, so no test runs with the
    // tools unset.
    if (!mivo_test::ffmpeg_available())
      FAIL() << "ffmpeg and ffprobe are not installed (scripts/setup.sh installs them)";
    tools_.ffmpeg = mivo_test::find_on_path("ffmpeg");
    tools_.ffprobe = mivo_test::find_on_path("ffprobe");
  }

  // Tests pass this whole, or build a variant with one tool left out to close that road.
  MediaTools tools_;
  Sandbox box_;
};

// The stream's files in playlist order, the init section first.
std::vector<fs::path> files_of(const mivo_test::HlsStream& stream) {
  std::vector<fs::path> files;
  // Fragments cannot be decoded without the init section, so it must come first. It also shifts
  // positions: with an init section, segments[0] is files[1].
  if (stream.init) files.push_back(stream.dir / *stream.init);
  for (const auto& s : stream.segments) files.push_back(stream.dir / s.name);
  return files;
}

std::uint64_t total_size(const std::vector<fs::path>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += fs::file_size(f);
  return total;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline and yields no extra entry after a final one, so 150 terminated lines
  // give exactly 150 entries.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes the half-open span from `from` to `to`, which must not exceed lines.size(). The newlines
// go back in so that the result can be compared with raw tool output.
std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += lines[i] + "\n";
  return out;
}

// Gives an empty string when ffprobe prints nothing. A failed probe is recorded without stopping
// the test, since EXPECT does not return.
std::string video_tag(const fs::path& file) {
  auto probed =
      mivo_test::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_tag_string", "-of", "default=nokey=1:noprint_wrappers=1", file.string()});
  EXPECT_TRUE(probed.ok()) << probed.err;
  return lines_of(probed.out).empty() ? "" : lines_of(probed.out).front();
}

// Makes one second of video, 25 frames, in the container named by `format`. It throws on failure
// because googletest's ASSERT macros cannot be used in a function that returns a value.
fs::path make_hevc(const fs::path& out, const std::string& format) {
  auto made = mivo_test::run_command({"ffmpeg",
                                      "-v",
                                      "error",
                                      "-nostdin",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=size=160x96:rate=25",
                                      "-t",
                                      "1",
                                      "-c:v",
                                      "libx265",
                                      "-preset",
                                      "ultrafast",
                                      "-x265-params",
                                      "log-level=error",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-f",
                                      format,
                                      out.string()});
  if (!made.ok()) throw std::runtime_error("libx265: " + made.err);
  return out;
}

TEST_F(MergeMedia, remux_of_concatenated_segments_keeps_every_frame) {
  struct Case {
    const char* what;
    mivo_test::HlsSpec spec;
  };
  const std::vector<Case> cases = {
      {"mpeg-ts", {.seconds = 4}},
      {"fmp4 with an init section", {.seconds = 4, .fmp4 = true}},
  };
  // Both passes share the sandbox and the same file names, so the second one also has to replace
  // the first one's movie.ts and movie.mp4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& stream = mivo_test::hls_stream(c.spec);
    // The name is fixed, not a sign of the content: in the second case this file holds an init
    // section followed by fragments.
    const fs::path ts = box_.path() / "movie.ts";
    auto written = concat_segments(files_of(stream), ts);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, total_size(files_of(stream)));

    auto mp4 = try_remux_to_mp4(ts, tools_);
    ASSERT_TRUE(mp4);
    EXPECT_EQ(*mp4, box_.path() / "movie.mp4");
    EXPECT_TRUE(fs::exists(ts)) << "the caller deletes the TS file";

    auto info = mivo_test::probe_media(*mp4);
    EXPECT_NE(info.format_name.find("mp4"), std::string::npos) << info.format_name;
    EXPECT_NEAR(info.duration, 4.0, 0.15);
    ASSERT_NE(info.first("video"), nullptr);
    EXPECT_EQ(info.first("video")->codec_name, "h264");
    // 4 seconds at 25 frames a second.
    EXPECT_EQ(info.first("video")->packets, 100u);
    ASSERT_NE(info.first("audio"), nullptr);
    EXPECT_EQ(info.first("audio")->codec_name, "aac");
    EXPECT_EQ(video_tag(*mp4), "avc1");
    // Equal counts could still hide a repeated or damaged picture; the hashes of the decoded
    // frames would not.
    EXPECT_EQ(mivo_test::video_framemd5(*mp4), mivo_test::video_framemd5(stream.playlist_path()));
  }
}

TEST_F(MergeMedia, hevc_is_recognised_and_tagged_hvc1) {
  const fs::path ts = make_hevc(box_.path() / "hevc.ts", "mpegts");
  auto head = Sandbox::read(ts);
  std::vector<std::uint8_t> bytes(head.begin(), head.end());
  EXPECT_EQ(ts_video_codec(bytes), VideoCodec::Hevc);
  EXPECT_TRUE(input_is_hevc(ts, {}));  // from the head alone

  auto mp4 = try_remux_to_mp4(ts, tools_);
  ASSERT_TRUE(mp4);
  // ffmpeg's default tag for HEVC in MP4 is hev1, so hvc1 shows that the codec was recognised and
  // the tag chosen for it.
  EXPECT_EQ(video_tag(*mp4), "hvc1");
  EXPECT_EQ(mivo_test::probe_media(*mp4).first("video")->packets, 25u);

  // Not MPEG-TS: only ffprobe can tell.
  const fs::path mkv = make_hevc(box_.path() / "hevc.mkv", "matroska");
  EXPECT_TRUE(input_is_hevc(mkv, tools_));
  // With no program map to scan and no ffprobe to ask, an unknown codec counts as not HEVC.
  EXPECT_FALSE(input_is_hevc(mkv, {.ffmpeg = tools_.ffmpeg, .ffprobe = std::nullopt}));

  const auto& h264 = mivo_test::hls_stream({.seconds = 2, .audio = false});
  EXPECT_FALSE(input_is_hevc(h264.dir / h264.segments.front().name, tools_));
}

TEST_F(MergeMedia, cut_runs_are_joined_without_the_advertisement) {
  const auto& program = mivo_test::hls_stream({.seconds = 6});
  const auto& ad = mivo_test::hls_stream({.seconds = 2, .width = 640, .height = 360});
  auto composed = mivo_test::compose_ad_stream(box_.path() / "stream", program, ad, 3);
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < composed.segments; ++i) {
    // The advertisement is the half-open range from ad_start to ad_end. Positions after it map
    // back by its length: with a range of 3 to 5, position 6 is program segment 4.
    const bool in_ad = i >= composed.ad_start && i < composed.ad_end;
    const auto& name =
        in_ad ? ad.segments[i - composed.ad_start].name
              : program.segments[i < composed.ad_start ? i : i - (composed.ad_end - composed.ad_start)].name;
    files.push_back(composed.dir / (in_ad ? "ad" : "main") / name);
  }
  // A quote in the folder's name has to survive ffmpeg's concat list.
  const fs::path work = box_.path() / "it's work";
  fs::create_directories(work);

  auto merged = merge_runs_to_mp4(files, {{composed.ad_start, composed.ad_end}}, work, "movie", tools_);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->path, work / "movie.mp4");
  std::vector<fs::path> kept(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(composed.ad_start));
  kept.insert(kept.end(), files.begin() + static_cast<std::ptrdiff_t>(composed.ad_end), files.end());
  // `bytes` counts the source segments that were kept, not the size of the finished MP4.
  EXPECT_EQ(merged->bytes, total_size(kept));

  auto info = mivo_test::probe_media(merged->path);
  EXPECT_NEAR(info.duration, program.duration, 0.2);
  ASSERT_NE(info.first("video"), nullptr);
  // The advertisement is 640 wide, so a width of 320 shows that the program's picture was kept.
  EXPECT_EQ(info.first("video")->width, 320);
  EXPECT_EQ(info.first("video")->packets, 150u);
  EXPECT_EQ(mivo_test::video_framemd5(merged->path), mivo_test::video_framemd5(program.playlist_path()));

  // The folder was made for this merge alone, so whatever else is found here was left by it.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"movie.mp4"}) << "run files and the concat list are removed";
}

TEST_F(MergeMedia, cut_fmp4_runs_each_start_with_their_init_section) {
  const auto& stream = mivo_test::hls_stream({.seconds = 6, .fmp4 = true});
  auto files = files_of(stream);  // 0: init, 1..6: one-second fragments
  ASSERT_EQ(files.size(), 7u);
  // Cutting 3 and 4 leaves the runs 0 to 2 and 5 to 6. The second has no init section of its own
  // and is decodable only if file 0 is written before it.
  auto merged = merge_runs_to_mp4(files, {{3, 5}}, box_.path(), "movie", tools_);
  ASSERT_TRUE(merged);
  auto info = mivo_test::probe_media(merged->path);
  EXPECT_NEAR(info.duration, 4.0, 0.2);
  EXPECT_EQ(info.first("video")->packets, 100u);
  // Fragments 3 and 4 held frames 50 to 99.
  auto source = lines_of(mivo_test::video_framemd5(stream.playlist_path()));
  // Must hold before the lines are joined, because joined() indexes up to 150 without checking.
  ASSERT_EQ(source.size(), 150u);
  // The second half moves up by 50 frames in the merged file, so this comparison relies on hash
  // lines that carry no timestamp.
  std::string expected = joined(source, 0, 50) + joined(source, 100, 150);
  EXPECT_EQ(mivo_test::video_framemd5(merged->path), expected);
}

TEST_F(MergeMedia, run_merge_gives_nothing_when_its_road_is_closed) {
  const auto& stream = mivo_test::hls_stream({.seconds = 4});
  const auto files = files_of(stream);
  auto garbage =
      std::vector<fs::path>{box_.write("g0.ts", std::string(4000, 'x')), box_.write("g1.ts", std::string(4000, 'y')),
                            box_.write("g2.ts", std::string(4000, 'z'))};
  struct Case {
    const char* what;
    std::vector<fs::path> files;
    std::vector<AdRange> ranges;
    MediaTools tools;
  };
  // A join needs at least two kept runs. Cutting 0 to 2 leaves only the tail and no ranges leave
  // one whole run, while cutting 1 to 2 leaves two, so those cases get as far as ffmpeg.
  const std::vector<Case> cases = {
      {"one run left", files, {{0, 2}}, tools_},
      {"no ranges", files, {}, tools_},
      {"no ffmpeg", files, {{1, 2}}, {.ffmpeg = std::nullopt, .ffprobe = tools_.ffprobe}},
      {"ffmpeg cannot start", files, {{1, 2}}, {.ffmpeg = box_.path() / "no-ffmpeg", .ffprobe = std::nullopt}},
      {"ffmpeg fails", garbage, {{1, 2}}, tools_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = box_.path() / "work";
    // Made afresh for each case, so that leftovers are blamed on the case that wrote them.
    fs::create_directories(work);
    EXPECT_FALSE(merge_runs_to_mp4(c.files, c.ranges, work, "movie", c.tools));
    EXPECT_TRUE(fs::is_empty(work)) << "no run file, list or output is left";
    fs::remove_all(work);
  }
}

TEST_F(MergeMedia, managed_tools_come_from_the_support_folder_only) {
  // The folder does not exist yet, so the first lookups below find no managed tools.
  const fs::path data = box_.path() / "data";
  ::setenv("MIVO_APP_DATA_DIR", data.c_str(), 1);
  // The media are made with the system's tools before PATH is emptied.
  const auto& stream = mivo_test::hls_stream({.seconds = 2});
  const fs::path ts = box_.path() / "movie.ts";
  ASSERT_TRUE(concat_segments(files_of(stream), ts));
  const fs::path mkv = make_hevc(box_.path() / "hevc.mkv", "matroska");
  // A tool missing from the support folder may come from PATH: keep it empty.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directories(box_.path() / "empty-path");
  ::setenv("PATH", (box_.path() / "empty-path").c_str(), 1);
  // The environment belongs to the whole process. The destructor also runs when an ASSERT returns
  // early, so later tests get their PATH back.
  struct Restore {
    std::string path;
    ~Restore() {
      ::unsetenv("MIVO_APP_DATA_DIR");
      ::setenv("PATH", path.c_str(), 1);
    }
  } restore{saved_path};

  // Neither in the support folder nor on PATH: no tools.
  EXPECT_FALSE(find_ffmpeg_path());
  EXPECT_FALSE(managed_media_tools().ffprobe);
  // Called without tools, the function looks them up itself, which is what this test is about.
  EXPECT_FALSE(try_remux_to_mp4(ts));
  EXPECT_FALSE(input_is_hevc(mkv));

  const fs::path bin = data / "app.corvalent.mivo" / "bin";
  fs::create_directories(bin);
  // Links to the system's tools keep the programs the same and change only where they are found.
  fs::create_symlink(*tools_.ffmpeg, bin / "ffmpeg");
  fs::create_symlink(*tools_.ffprobe, bin / "ffprobe");
  // The link's own path is expected, not the target it resolves to.
  EXPECT_EQ(find_ffmpeg_path(), (bin / "ffmpeg").string());
  EXPECT_EQ(managed_media_tools().ffprobe, bin / "ffprobe");
  EXPECT_TRUE(input_is_hevc(mkv));
  auto mp4 = try_remux_to_mp4(ts);
  ASSERT_TRUE(mp4);
  ::setenv("PATH", saved_path.c_str(), 1);  // the check below probes with the system's ffprobe
  EXPECT_EQ(mivo_test::probe_media(*mp4).first("video")->packets, 50u);
}

TEST_F(MergeMedia, failed_remux_leaves_no_mp4) {
  const fs::path ts = box_.write("broken.ts", std::string(10000, 'x'));
  EXPECT_FALSE(try_remux_to_mp4(ts, tools_));
  EXPECT_FALSE(fs::exists(box_.path() / "broken.mp4"));
  const auto& stream = mivo_test::hls_stream({.seconds = 2});
  // A good segment but no ffmpeg: a missing tool gives an empty result, just as unreadable input
  // does.
  EXPECT_FALSE(try_remux_to_mp4(stream.dir / stream.segments.front().name, {}));
  // The input outlives a failed remux, so the caller still has the merged stream.
  EXPECT_TRUE(fs::exists(ts));
}

}  // namespace
