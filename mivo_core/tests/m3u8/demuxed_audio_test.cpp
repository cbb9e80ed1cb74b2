// download_m3u8 on streams whose audio is a separate rendition: made by
// ffmpeg's HLS muxer (a video-only variant and an EXT-X-MEDIA audio
// playlist), served on 127.0.0.1 by the scripted server, and compared with
// what `ffmpeg -i master.m3u8 -c copy` makes of the same stream.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mivo/m3u8.hpp"
#include "mivo/m3u8_source.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;

// A video-only variant "v.m3u8" (segments v_NNN.ts) and its audio rendition
// "a.m3u8" (segments a_NNN.ts) in group "aud", listed by "master.m3u8".
struct DemuxedStream {
  // Root of the generated files; the fixture serves it under "/hls/", so a segment name below is
  // at once a file name here and the end of a URL.
  fs::path dir;
  // In playlist order: position i is the segment that a download stores as the file numbered i,
  // which the pause test relies on.
  std::vector<std::string> video_segments;
  std::vector<std::string> audio_segments;
};

// Takes each line that is neither empty nor a tag as a segment name, in playlist order. A playlist
// that cannot be opened gives an empty list, not an error.
std::vector<std::string> segment_lines(const fs::path& playlist) {
  std::vector<std::string> names;
  std::ifstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

// Runs the muxer once for both renditions, then reads the segment names back from the playlists it
// wrote, so no test has to assume how many segments a given length produces.
DemuxedStream make_demuxed(const fs::path& dir, int seconds) {
  fs::create_directories(dir);
  // Forcing a key frame at each second lets the muxer cut close to the one-second target, as a
  // segment can only start on a key frame. A list size of 0 keeps every segment in the playlist.
  // The stream map gives each stream its own playlist, and its names "v" and "a" replace %v in the
  // file names.
  auto made = mivo_test::run_command({"ffmpeg",
                                      "-v",
                                      "error",
                                      "-nostdin",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=size=320x180:rate=25",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=440:sample_rate=44100",
                                      "-t",
                                      std::to_string(seconds),
                                      "-map",
                                      "0:v",
                                      "-map",
                                      "1:a",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "ultrafast",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-force_key_frames",
                                      "expr:gte(t,n_forced*1)",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "64k",
                                      "-f",
                                      "hls",
                                      "-hls_time",
                                      "1",
                                      "-hls_playlist_type",
                                      "vod",
                                      "-hls_list_size",
                                      "0",
                                      "-master_pl_name",
                                      "master.m3u8",
                                      "-var_stream_map",
                                      "v:0,agroup:aud,name:v a:0,agroup:aud,default:yes,language:en,name:a",
                                      "-hls_segment_filename",
                                      (dir / "%v_%03d.ts").string(),
                                      (dir / "%v.m3u8").string()});
  // Stops here because the playlists may be missing, and empty segment lists would let the loops
  // over them pass without checking anything.
  if (!made.ok()) throw std::runtime_error("ffmpeg: " + made.err);
  return {dir, segment_lines(dir / "v.m3u8"), segment_lines(dir / "a.m3u8")};
}

std::string read(const fs::path& file) { return mivo_test::Sandbox::read(file); }

// Replaces the file if it exists. The temporary stream closes at the end of the statement, so the
// text is written out before a caller starts a download that needs it.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// (size, MD5) of every packet of one stream, copied as is ("-f framemd5"
// without its timestamps, which depend on the container).
std::vector<std::string> packets(const fs::path& file, const std::string& stream) {
  // With "-c copy" the hashes are taken over the compressed packets, so two equal lists mean that
  // nothing was encoded again.
  auto ran = mivo_test::run_command(
      {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", stream, "-c", "copy", "-f", "framemd5", "-"});
  // EXPECT rather than ASSERT, since an ASSERT returns without a value and cannot be used in a
  // function that returns a vector.
  EXPECT_TRUE(ran.ok()) << ran.err;
  std::vector<std::string> out;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ',');) fields.push_back(f);
    // Fields keep the padding after their commas: "0, 0, 0, 1, 1234, ab" gives " 1234, ab". That
    // does no harm, because both sides of a comparison come from this function.
    if (fields.size() >= 6) out.push_back(fields[4] + "," + fields[5]);
  }
  return out;
}

// Records progress calls and lets a test act on them in the middle of a download. The function
// from fn() holds a pointer to this object, which must therefore outlive every download that uses
// it.
struct ProgressLog {
  // Guards `calls` while a download reports. The tests read the list without it, once
  // download_m3u8 has returned.
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> calls;
  // May be empty, and is not covered by the mutex, so tests set or clear it only between
  // downloads.
  std::function<void(std::uint64_t done)> on_downloading;
  ProgressFn fn() {
    return [this](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t) {
      {
        // The inner block releases the lock before the hook runs, so a hook is free to take the
        // mutex itself.
        std::lock_guard lock(mutex);
        calls.emplace_back(std::string(phase), done, total);
      }
      if (phase == "downloading" && on_downloading) on_downloading(done);
    };
  }
};

// Each test gets its own sandbox, server and four-second stream, so request counts start from zero
// and a test may alter the served files.
class DemuxedAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing tool fails here: the setup script installs ffmpeg.
    ASSERT_TRUE(mivo_test::ffmpeg_available()) << "ffmpeg and ffprobe are needed";
    env.find_tool = [](std::string_view tool) { return mivo_test::find_on_path(tool); };
    stream = make_demuxed(box.path() / "www", 4);
    server.serve_dir("/hls/", stream.dir);
  }

  // Requests from one test share its cancel flag and progress log. After a pause the flag must be
  // cleared before the next request, or that one starts out cancelled. The same name leads to the
  // same work folder, which is what makes a second call a resume.
  M3u8Request request(const std::string& url, const std::string& name = "clip") {
    M3u8Request r;
    r.url = url;
    r.output_dir = out();
    r.name = name;
    r.cancel = cancel;
    r.segment_concurrency = 3;
    r.progress = progress.fn();
    return r;
  }
  fs::path out() const { return box.path() / "out"; }
  fs::path work(const std::string& name = "clip") const { return out() / (name + ".mp4.mvd"); }
  // Adds up requests, not distinct segments: one segment fetched twice counts as two.
  std::size_t segment_requests(const std::vector<std::string>& names) {
    std::size_t n = 0;
    for (const auto& name : names) n += server.count("/hls/" + name);
    return n;
  }

  // Declared before the server, so it is destroyed after it: the served folder is still there
  // while the server shuts down.
  mivo_test::Sandbox box;
  mivo_test::HttpServer server;
  DemuxedStream stream;
  M3u8Environment env;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  ProgressLog progress;
};

TEST_F(DemuxedAudio, the_separate_audio_joins_the_video_as_ffmpeg_itself_would) {
  auto outcome = download_m3u8(request(server.url("/hls/master.m3u8")), env);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->path, out() / "clip.mp4");
  EXPECT_FALSE(fs::exists(work())) << "the work folder, audio included, is gone";

  // The reference is read from the files on disk, not through the server, so it adds nothing to
  // the request counts checked below.
  const fs::path reference = box.path() / "reference.mp4";
  auto made = mivo_test::run_command({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i",
                                      (stream.dir / "master.m3u8").string(), "-c", "copy", reference.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  const auto info = mivo_test::probe_media(outcome->path);
  // ASSERT, because a missing stream gives a null pointer and the audio one is dereferenced
  // further down.
  ASSERT_NE(info.first("video"), nullptr);
  ASSERT_NE(info.first("audio"), nullptr) << "the sound is there";
  EXPECT_EQ(info.first("audio")->codec_name, "aac");
  EXPECT_EQ(info.streams.size(), 2u);
  const auto video = packets(outcome->path, "0:v:0");
  const auto audio = packets(outcome->path, "0:a:0");
  EXPECT_EQ(video.size(), 100u);  // 4 s at 25 frames per second
  EXPECT_FALSE(audio.empty());
  EXPECT_EQ(video, packets(reference, "0:v:0"));
  EXPECT_EQ(audio, packets(reference, "0:a:0"));

  // Every segment of both playlists once; progress counts them all.
  for (const auto& name : stream.video_segments) EXPECT_EQ(server.count("/hls/" + name), 1u) << name;
  for (const auto& name : stream.audio_segments) EXPECT_EQ(server.count("/hls/" + name), 1u) << name;
  const std::uint64_t total = stream.video_segments.size() + stream.audio_segments.size();
  std::uint64_t last_done = 0;
  for (const auto& [phase, done, all] : progress.calls) {
    if (phase != "downloading") continue;
    EXPECT_EQ(all, total);
    // Ends up holding the count from the last "downloading" call, which must have reached the
    // total of both playlists.
    last_done = done;
  }
  EXPECT_EQ(last_done, total);

  // The reported size is that of the downloaded segments, video and audio together, and not the
  // size of the finished MP4.
  std::uint64_t concatenated = 0;
  for (const auto& n : stream.video_segments) concatenated += fs::file_size(stream.dir / n);
  for (const auto& n : stream.audio_segments) concatenated += fs::file_size(stream.dir / n);
  EXPECT_EQ(outcome->bytes, concatenated);
}

TEST_F(DemuxedAudio, a_pause_keeps_both_streams_and_the_resume_fetches_only_the_rest) {
  // Cancels from inside the download once four segments are reported done. With three fetched at a
  // time, others may still finish, hence "at least 4" below.
  progress.on_downloading = [this](std::uint64_t done) {
    if (done >= 4) cancel->store(true);
  };
  auto paused = download_m3u8(request(server.url("/hls/master.m3u8")), env);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text, "cancelled");
  EXPECT_TRUE(fs::exists(work() / "playlist.json"));
  EXPECT_TRUE(fs::exists(work() / "audio" / "playlist.json"));
  std::vector<std::string> kept;
  // Finds what was kept by pairing each numbered file with the name at that position: "000002.ts"
  // in the audio folder stands for the third name in the audio list.
  for (const auto& [folder, names] : {std::pair{work() / "segments", &stream.video_segments},
                                      std::pair{work() / "audio" / "segments", &stream.audio_segments}}) {
    for (std::size_t i = 0; i < names->size(); ++i) {
      if (fs::exists(folder / fmt::format("{:06}.ts", i))) kept.push_back((*names)[i]);
    }
  }
  ASSERT_GE(kept.size(), 4u);
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const std::string& n) { return n.rfind("a_", 0) == 0; }))
      << "audio segments were fetched beside the video ones";
  // A baseline taken after the paused run, so that the check after the resume sees only new
  // playlist requests.
  const std::size_t playlists_before = server.count("/hls/master.m3u8") + server.count("/hls/a.m3u8");

  // Both resets are needed: the hook would set the flag again at the fourth segment, and the flag
  // itself is still set from the pause.
  progress.on_downloading = nullptr;
  cancel->store(false);
  auto resumed = download_m3u8(request(server.url("/hls/master.m3u8")), env);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(server.count("/hls/master.m3u8") + server.count("/hls/a.m3u8"), playlists_before)
      << "the resume reads both playlists from the cache";
  // Counts cover both runs, so exactly 1 means the first run fetched the segment and the resume
  // did not.
  for (const auto& name : kept) EXPECT_EQ(server.count("/hls/" + name), 1u) << name << " is not fetched again";
  const auto info = mivo_test::probe_media(resumed->path);
  ASSERT_NE(info.first("audio"), nullptr);
  EXPECT_EQ(packets(resumed->path, "0:v:0").size(), 100u);
}

TEST_F(DemuxedAudio, half_a_cache_is_not_resumed) {
  // A run paused as soon as its playlists are known leaves both caches;
  // without the audio one the next run fetches both playlists again.
  progress.on_downloading = [this](std::uint64_t) { cancel->store(true); };
  auto stopped = download_m3u8(request(server.url("/hls/master.m3u8")), env);
  ASSERT_FALSE(stopped);
  // Makes sure the audio cache was really written; otherwise the removal below would change
  // nothing and the test would prove nothing.
  ASSERT_TRUE(fs::exists(work() / "audio" / "playlist.json"));
  fs::remove(work() / "audio" / "playlist.json");
  const std::size_t masters = server.count("/hls/master.m3u8");
  progress.on_downloading = nullptr;
  cancel->store(false);
  auto again = download_m3u8(request(server.url("/hls/master.m3u8")), env);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server.count("/hls/master.m3u8"), masters + 1);
  ASSERT_NE(mivo_test::probe_media(again->path).first("audio"), nullptr);
}

TEST_F(DemuxedAudio, without_ffmpeg_the_download_fails_clearly_before_any_segment) {
  // Replaces the lookup for the download alone, so that every tool appears to be missing.
  env.find_tool = [](std::string_view) { return std::optional<fs::path>(); };
  auto outcome = download_m3u8(request(server.url("/hls/master.m3u8")), env);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, kSeparateAudioNeedsFfmpeg);
  // Playlists may be requested, since they reveal the separate audio, but no segment of either
  // one.
  EXPECT_EQ(segment_requests(stream.video_segments) + segment_requests(stream.audio_segments), 0u);
  EXPECT_FALSE(fs::exists(out() / "clip.mp4"));
  EXPECT_FALSE(fs::exists(out() / "clip.ts"));
}

TEST_F(DemuxedAudio, audio_inside_the_variant_changes_nothing) {
  // A muxed stream (audio in its segments) under masters whose audio
  // group names no separate playlist.
  const auto& muxed = mivo_test::hls_stream({});
  // Placed in "m" because the variant line below points to "m/index.m3u8", relative to the masters
  // in "www2".
  mivo_test::copy_stream(muxed, box.path() / "www2" / "m");
  const std::string variant = "#EXT-X-STREAM-INF:BANDWIDTH=500000,AUDIO=\"aud\"\nm/index.m3u8\n";
  // Two ways for the variant's group "aud" to lead nowhere: the first master has the group but no
  // URI, the second has a URI but under another group.
  const std::vector<std::pair<std::string, std::string>> masters = {
      {"no-uri.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"main\",DEFAULT=YES\n" + variant},
      {"no-group.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"other\",NAME=\"x\",URI=\"x.m3u8\"\n" + variant},
  };
  mivo_test::HttpServer plain;
  plain.serve_dir("/", box.path() / "www2");
  for (const auto& [file, text] : masters) {
    SCOPED_TRACE(file);
    write(box.path() / "www2" / file, text);
    // "no-uri.m3u8" becomes "no-uri", which gives each case its own output file and work folder.
    const std::string name = file.substr(0, file.find('.'));
    auto outcome = download_m3u8(request(plain.url("/" + file), name), env);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(plain.count("/x.m3u8"), 0u);
    const auto info = mivo_test::probe_media(outcome->path);
    ASSERT_NE(info.first("audio"), nullptr) << "the variant's own audio";
    EXPECT_EQ(mivo_test::video_framemd5(outcome->path), mivo_test::video_framemd5(muxed.playlist_path()));
  }
}

TEST_F(DemuxedAudio, advertisement_detection_stays_off_and_the_stream_is_kept_whole) {
  // A discontinuity in the video playlist would start detection.
  std::string video = read(stream.dir / "v.m3u8");
  // The inner search finds the first segment's tag; starting one character later makes the outer
  // search find the second. The discontinuity thus falls between the first two segments.
  const std::size_t second = video.find("#EXTINF", video.find("#EXTINF") + 1);
  video.insert(second, "#EXT-X-DISCONTINUITY\n");
  write(stream.dir / "v.m3u8", video);
  // Atomic, so the counts hold whichever thread calls the hooks.
  std::atomic<int> ranges_calls{0};
  std::atomic<int> decisions{0};
  M3u8Request r = request(server.url("/hls/master.m3u8"));
  r.ad_hooks =
      AdHooks{mivo_test::find_on_path("ffprobe")->string(), [&](const std::vector<AdRange>&) { ++ranges_calls; },
              [&] {
                ++decisions;
                // Offers a range to act on, so a download that did consult this hook could show it
                // in the packet count as well as in the counter.
                return std::pair<bool, std::vector<AdRange>>{true, {{0, 2}}};
              }};
  auto outcome = download_m3u8(r, env);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(ranges_calls.load(), 0);
  EXPECT_EQ(decisions.load(), 0);
  EXPECT_EQ(packets(outcome->path, "0:v:0").size(), 100u) << "nothing was cut";
  ASSERT_NE(mivo_test::probe_media(outcome->path).first("audio"), nullptr);
}

}  // namespace
