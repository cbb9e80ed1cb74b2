// The forms of playlist servers write, each served on 127.0.0.1 with real
// media (made by ffmpeg) behind every URI, and what the engine makes of
// each: the video it must download, the parts it must skip, the playlists
// it must refuse before it downloads anything.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mivo/m3u8.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"
#include "fake_clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using mivo::FailureKind;

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) { return mivo_test::Sandbox::read(file); }

// Runs ffmpeg; a gtest failure with its message when it fails.
void run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
  const auto ran = mivo_test::run_command(args);
  ASSERT_TRUE(ran.ok()) << ran.err;
}

std::string without_end(std::string text) {
  for (std::string_view line : {"#EXT-X-ENDLIST\n", "#EXT-X-PLAYLIST-TYPE:VOD\n"}) {
    if (auto at = text.find(line); at != std::string::npos) text.erase(at, line.size());
  }
  return text;
}

// What one form must end as.
struct Expected {
  bool refused = false;
  // Downloaded: the segments of the video stream the file holds, in order.
  std::vector<std::size_t> video_segments;
  std::optional<std::string_view> warning;
  // Refused: the failure.
  FailureKind kind = FailureKind::Other;
  std::string text;
};

struct Form {
  std::string name;
  std::map<std::string, std::string> files;  // path below the served folder -> text
  std::string entry;                         // the playlist the download is given
  Expected expected;
};

class PlaylistForms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mivo_test::ffmpeg_available())
      FAIL() << "ffmpeg and ffprobe are not installed (scripts/setup.sh installs them)";
    env.find_tool = [](std::string_view tool) { return mivo_test::find_on_path(tool); };
    env.clock = &clock;  // retry pauses pass at once
    video = mivo_test::copy_stream(mivo_test::hls_stream(mivo_test::HlsSpec{}), www() / "video");
    ASSERT_EQ(video.segments.size(), 4u);
  }

  fs::path www() const { return box.path() / "www"; }
  fs::path out() const { return box.path() / "out"; }

  // "/video/{segment}" of the video stream's segment i.
  std::string segment_path(std::size_t i) const { return "/video/" + video.segments.at(i).name; }

  mivo_test::PlaylistEntry entry(std::size_t i) const {
    mivo_test::PlaylistEntry e;
    e.uri = segment_path(i);
    e.duration = video.segments.at(i).duration;
    return e;
  }

  // An audio-only stream of AAC in MPEG-TS, as servers list beside video.
  void make_audio_only() {
    fs::create_directories(www() / "audio");
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac", "-b:a", "64k", "-f", "hls",
                "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
                (www() / "audio" / "a%d.ts").string(), (www() / "audio" / "index.m3u8").string()});
  }

  // Thumbnail tiles (JPEG pictures), as image playlists list them.
  void make_tiles() {
    fs::create_directories(www() / "tiles");
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=1", "-frames:v", "3", "-q:v", "5",
                (www() / "tiles" / "tile%d.jpg").string()});
  }

  // The decoded frames of the video stream's segments `indices`, joined.
  std::string frames_of(const std::vector<std::size_t>& indices, const std::string& name) const {
    std::string joined;
    for (std::size_t i : indices) joined += read(video.dir / video.segments.at(i).name);
    const fs::path file = box.path() / "expected" / (name + ".ts");
    write(file, joined);
    return mivo_test::video_framemd5(file);
  }

  mivo_test::Sandbox box;
  m3u8_test::FakeClock clock;
  M3u8Environment env;
  mivo_test::HlsStream video;
};

TEST_F(PlaylistForms, each_form_is_downloaded_skipped_or_refused_as_it_should_be) {
  make_audio_only();
  make_tiles();
  const std::string video_inf = "RESOLUTION=320x180,CODECS=\"avc1.64000d,mp4a.40.2\"";
  std::vector<mivo_test::PlaylistEntry> all;
  for (std::size_t i = 0; i < video.segments.size(); ++i) all.push_back(entry(i));
  const std::string vod = mivo_test::media_playlist_text(all);

  // Segment 2 is missing on the server; the playlist marks it as a gap.
  std::vector<mivo_test::PlaylistEntry> gapped = all;
  gapped[2].uri = "/video/missing-2.ts";
  gapped[2].tags_before = {"#EXT-X-GAP"};
  std::vector<mivo_test::PlaylistEntry> first_gapped = all;
  first_gapped[0].uri = "/video/missing-0.ts";
  first_gapped[0].tags_before = {"#EXT-X-GAP"};

  std::string commented = "#EXTM3U\n# made by a packager\n\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
  for (std::size_t i = 0; i < video.segments.size(); ++i) {
    commented += fmt::format("#EXTINF:{:.6f},\n# segment {}\n\n{}\n", video.segments[i].duration, i, segment_path(i));
  }
  commented += "#EXT-X-ENDLIST\n";

  std::string tiles = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:168\n#EXT-X-IMAGES-ONLY\n";
  for (int i = 1; i <= 3; ++i)
    tiles +=
        fmt::format("#EXT-X-TILES:RESOLUTION=320x180,LAYOUT=1x1,DURATION=168\n#EXTINF:168,\n/tiles/tile{}.jpg\n", i);
  tiles += "#EXT-X-ENDLIST\n";
  std::string iframes = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-I-FRAMES-ONLY\n";
  for (std::size_t i = 0; i < video.segments.size(); ++i) {
    iframes +=
        fmt::format("#EXTINF:{:.6f},\n#EXT-X-BYTERANGE:18800@0\n{}\n", video.segments[i].duration, segment_path(i));
  }
  iframes += "#EXT-X-ENDLIST\n";
  const std::string iframe_inf =
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9000000,RESOLUTION=320x180,CODECS=\"avc1.64000d\",URI=\"/iframes.m3u8\"\n";
  const std::string image_inf =
      "#EXT-X-IMAGE-STREAM-INF:BANDWIDTH=9500000,RESOLUTION=320x180,CODECS=\"jpeg\",URI=\"/tiles.m3u8\"\n";

  const Expected whole{.video_segments = {0, 1, 2, 3}};
  const Expected still{.refused = true, .kind = FailureKind::NotAVideo, .text = std::string(kStillImagesError)};
  const std::vector<Form> forms = {
      {"fractional-bandwidth",
       {{"video.m3u8", vod},
        {"master.m3u8",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=7680000.6," + video_inf +
             "\n/video.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=65000,CODECS=\"mp4a.40.2\"\n/audio/index.m3u8\n"}},
       "/master.m3u8",
       whole},
      {"audio-only-listed-higher",
       {{"video.m3u8", vod},
        {"master.m3u8",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"mp4a.40.2\"\n/audio/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=500000," +
             video_inf + "\n/video.m3u8\n"}},
       "/master.m3u8",
       whole},
      {"no-resolution-beside-one-that-has",
       {{"video.m3u8", vod},
        {"master.m3u8",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000\n/audio/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x180\n/video.m3u8\n"}},
       "/master.m3u8",
       whole},
      {"comment-and-blank-before-the-uri",
       {{"video.m3u8", vod},
        {"master.m3u8",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x180\n# the HD rendition\n\n"
         "/video.m3u8\n"}},
       "/master.m3u8",
       whole},
      {"comments-and-blanks-in-the-media-playlist", {{"video.m3u8", commented}}, "/video.m3u8", whole},
      {"gap",
       {{"video.m3u8", mivo_test::media_playlist_text(gapped)}},
       "/video.m3u8",
       Expected{.video_segments = {0, 1, 3}, .warning = kStreamGapsWarning}},
      {"gap-first-in-a-live-playlist",
       {{"video.m3u8", without_end(mivo_test::media_playlist_text(first_gapped))}},
       "/video.m3u8",
       Expected{.video_segments = {1, 2, 3}, .warning = kLivePartialWarning}},
      {"images-only", {{"tiles.m3u8", tiles}}, "/tiles.m3u8", still},
      {"i-frames-only", {{"iframes.m3u8", iframes}}, "/iframes.m3u8", still},
      {"master-of-still-renditions-only",
       {{"iframes.m3u8", iframes}, {"tiles.m3u8", tiles}, {"master.m3u8", "#EXTM3U\n" + iframe_inf + image_inf}},
       "/master.m3u8",
       still},
      {"master-with-still-renditions-beside-the-video",
       {{"video.m3u8", vod},
        {"iframes.m3u8", iframes},
        {"tiles.m3u8", tiles},
        {"master.m3u8", "#EXTM3U\n" + iframe_inf + image_inf +
                            "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x180\n/video.m3u8\n"}},
       "/master.m3u8",
       whole},
  };

  mivo_test::HttpServer server;
  server.serve_dir("/", www());
  // One form: an assertion that fails ends that form only.
  const auto check = [&](const Form& form) {
    for (const auto& [path, text] : form.files) write(www() / path, text);
    server.clear_log();
    M3u8Request request;
    request.url = server.url(form.entry);
    request.output_dir = out();
    request.name = form.name;
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    request.segment_concurrency = 1;  // the requests in playlist order
    auto outcome = download_m3u8(request, env);

    std::vector<std::string> media_requests;
    for (const auto& r : server.requests()) {
      if (!r.path.ends_with(".m3u8")) media_requests.push_back(r.path);
    }
    if (form.expected.refused) {
      ASSERT_FALSE(outcome) << outcome->path;
      EXPECT_EQ(outcome.error().kind, form.expected.kind) << outcome.error();
      EXPECT_EQ(outcome.error().text, form.expected.text);
      EXPECT_EQ(media_requests, std::vector<std::string>{}) << "nothing of it is downloaded";
      EXPECT_FALSE(fs::exists(out() / (form.name + ".mp4")));
      EXPECT_FALSE(fs::exists(out() / (form.name + ".ts")));
      return;
    }
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->path, out() / (form.name + ".mp4"));
    EXPECT_EQ(outcome->warning,
              form.expected.warning ? std::optional<std::string>(*form.expected.warning) : std::nullopt);
    std::vector<std::string> expected_requests;
    for (std::size_t i : form.expected.video_segments) expected_requests.push_back(segment_path(i));
    EXPECT_EQ(media_requests, expected_requests) << "each segment once, in order; a gap never";
    const auto info = mivo_test::probe_media(outcome->path);
    ASSERT_NE(info.first("video"), nullptr) << "a picture, not sound alone";
    EXPECT_EQ(mivo_test::video_framemd5(outcome->path), frames_of(form.expected.video_segments, form.name));
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    check(form);
  }
}

// Fragmented MP4 plays only as what ffmpeg makes of it: without ffmpeg the
// user is offered it; declined, the download fails with the reason and
// keeps its segments, and the Retry that gets ffmpeg fetches none again.
TEST_F(PlaylistForms, fragmented_mp4_without_ffmpeg_offers_it_then_fails_keeping_the_segments) {
  mivo_test::HlsSpec spec;
  spec.fmp4 = true;
  const auto& stream = mivo_test::hls_stream(spec);
  ASSERT_TRUE(stream.init.has_value());
  mivo_test::HttpServer server;
  server.serve_dir("/", stream.dir);
  bool installed = false;
  env.find_tool = [&](std::string_view tool) -> std::optional<fs::path> {
    if (!installed) return std::nullopt;
    return mivo_test::find_on_path(tool);
  };
  int offers = 0;
  bool accept = false;
  M3u8Request request;
  request.url = server.url("/" + stream.playlist);
  request.output_dir = out();
  request.name = "fragments";
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.offer_ffmpeg = [&] {
    ++offers;
    installed = accept;
    return accept;
  };
  const fs::path segments = work_dir_for(out(), "fragments") / kSegmentsDir;

  auto declined = download_m3u8(request, env);
  ASSERT_FALSE(declined) << declined->path;
  EXPECT_EQ(declined.error().kind, FailureKind::ToolMissing) << declined.error();
  EXPECT_EQ(declined.error().text, kFragmentedMp4NeedsFfmpeg);
  EXPECT_EQ(offers, 1);
  EXPECT_EQ(count_segment_files(segments), stream.segments.size() + 1) << "every segment and the init section kept";
  EXPECT_FALSE(fs::exists(out() / "fragments.ts"));
  EXPECT_FALSE(fs::exists(out() / "fragments.mp4"));
  const std::size_t fetched = server.requests().size();

  accept = true;
  auto retried = download_m3u8(request, env);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(offers, 2);
  EXPECT_EQ(retried->path, out() / "fragments.mp4");
  EXPECT_EQ(mivo_test::video_framemd5(retried->path), mivo_test::video_framemd5(stream.playlist_path()));
  for (std::size_t i = fetched; i < server.requests().size(); ++i) {
    EXPECT_TRUE(server.requests()[i].path.ends_with(".m3u8")) << server.requests()[i].path << " fetched again";
  }
}

}  // namespace
