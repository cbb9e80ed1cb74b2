// download_m3u8 end to end: ffmpeg-made streams served on 127.0.0.1 (by
// nginx, or by the scripted server where a test needs its request log),
// results checked with ffprobe and by their decoded video frames.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo/base64.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/url.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/nginx.hpp"
#include "mivo_test/poll.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"
#include "aes128.hpp"
#include "mivo_test/manual_clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using mivo_test::HttpReply;
using mivo_test::HttpServer;

// Four seconds at 25 frames per second give the 100 video packets that several tests expect. Tests
// that stop a download part way ask for 6 s so that there are more segments left to fetch.
mivo_test::HlsSpec spec(double seconds = 4) {
  mivo_test::HlsSpec s;
  s.seconds = seconds;
  return s;
}

// The body is taken by value and moved into the reply, so a caller that passes a temporary, such
// as a whole segment read from disk, causes no second copy.
HttpReply reply(std::string body, int status = 200) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string read(const fs::path& file) { return mivo_test::Sandbox::read(file); }

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed when the statement ends; a script written here is
// complete before it is made executable and run.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the TCP handshake for a listening socket, so true means that something
  // listens on the port, not that a request would be answered. A stopped server gives a refused
  // connection and false.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The progress calls of one download, in order.
struct ProgressLog {
  struct Call {
    std::string phase;
    // While the phase is "downloading", done and total count segments and bytes is the running sum
    // of the bytes received, so the last such call carries the size of the whole stream.
    std::uint64_t done, total, bytes;
  };
  // Guards calls, which download threads may append to. Tests read calls directly only after
  // download_m3u8 has returned, so those reads take no lock.
  std::mutex mutex;
  std::vector<Call> calls;
  // Runs on the thread that reports progress and outside the lock, so it may call phases() without
  // a deadlock. The callbacks in these tests touch only atomics, since nothing here serialises
  // them. Replace it between downloads, not during one.
  std::function<void(const Call&)> on_call;

  // The returned function holds a pointer to this log, so the log must outlive every download that
  // uses it. It looks up on_call at each call, so a callback set after the request was built still
  // takes effect.
  ProgressFn fn() {
    return [this](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
      Call c{std::string(phase), done, total, bytes};
      {
        std::lock_guard lock(mutex);
        calls.push_back(c);
      }
      if (on_call) on_call(c);
    };
  }
  // Collapses runs of equal phases: downloading, downloading, merging becomes downloading,
  // merging. A phase that came back later would be listed again, so a comparison with the result
  // also checks the order.
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (out.empty() || out.back() != c.phase) out.push_back(c.phase);
    }
    return out;
  }
};

// GoogleTest builds a new object of this class for each test, so the sandbox, the environment
// overrides, the cancel flag and the progress log do not leak from one test to the next. Within a
// test they are shared by all downloads, which is why tests that download twice reset them by
// hand.
class PipelineTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may rely on both
  // tools being installed. That also holds for tests that hide ffmpeg from the downloader, because
  // their checks still probe and decode the result.
  void SetUp() override {
    if (!mivo_test::ffmpeg_available())
      FAIL() << "ffmpeg and ffprobe are not installed (scripts/setup.sh installs them)";
    // The downloader finds its tools through this function. Tests replace it to hide ffmpeg or to
    // substitute a script, without affecting the tools that the checks themselves use.
    env.find_tool = [](std::string_view tool) { return mivo_test::find_on_path(tool); };
  }

  // Two requests with the same name share an output path and a work folder, which is how the
  // resume tests continue an earlier download. Tests that run several independent cases give each
  // its own name.
  M3u8Request request(const std::string& url, const std::string& name = "clip") {
    M3u8Request r;
    r.url = url;
    r.output_dir = out();
    r.name = name;
    // All requests of a test share this one flag. Once it is set, a later download would be
    // cancelled too, so it has to be cleared before the next run.
    r.cancel = cancel;
    r.segment_concurrency = 3;
    r.progress = progress.fn();
    return r;
  }
  fs::path out() const { return box.path() / "out"; }
  // Follows the folder naming of work_dir_for: "clip" gives out/clip.mp4.mvd. The .mp4 is part of
  // the name even when the result turns out to be a .ts file.
  fs::path work(const std::string& name = "clip") const { return out() / (name + ".mp4.mvd"); }

  mivo_test::Sandbox box;
  M3u8Environment env;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  ProgressLog progress;
};

TEST_F(PipelineTest, master_playlist_becomes_an_mp4_with_every_frame) {
  const auto& best = mivo_test::hls_stream(spec());
  mivo_test::HlsSpec small = spec();
  small.width = 160;
  small.height = 90;
  const auto& low = mivo_test::hls_stream(small);
  mivo_test::copy_stream(best, box.path() / "www/hd");
  mivo_test::copy_stream(low, box.path() / "www/sd");
  // The small variant is listed first, so a downloader that simply took the first entry would fail
  // the width check of 320 below.
  write(box.path() / "www/master.m3u8",
        mivo_test::master_playlist_text({{"sd/index.m3u8", 300000, "160x90"}, {"hd/index.m3u8", 900000, "320x180"}}));
  mivo_test::Nginx nginx(box.path() / "www");

  auto outcome = download_m3u8(request(nginx.url("/master.m3u8")), env);
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() is read
  // only if there is an error. The ASSERT form also leaves the test before the lines below
  // dereference outcome.
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->path, out() / "clip.mp4");
  // A successful download removes its work folder; the tests for failed and cancelled ones check
  // that it stays.
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_FALSE(outcome->preview.has_value());

  auto info = mivo_test::probe_media(outcome->path);
  EXPECT_NE(info.format_name.find("mp4"), std::string::npos) << info.format_name;
  EXPECT_NEAR(info.duration, best.duration, 0.15);
  const auto* video = info.first("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->codec_name, "h264");
  EXPECT_EQ(video->width, 320);
  EXPECT_EQ(video->packets, 100u);  // 4 s at 25 frames per second
  ASSERT_NE(info.first("audio"), nullptr);
  // The checksums are taken from decoded frames, so they match across containers and show a lost,
  // repeated or damaged frame that a duration check with its 0.15 s tolerance would let through.
  EXPECT_EQ(mivo_test::video_framemd5(outcome->path), mivo_test::video_framemd5(best.playlist_path()));

  // The bytes are those of the concatenated TS stream.
  std::uint64_t ts_bytes = 0;
  for (const auto& s : best.segments) ts_bytes += fs::file_size(best.dir / s.name);
  EXPECT_EQ(outcome->bytes, ts_bytes);

  EXPECT_EQ(progress.phases(), (std::vector<std::string>{"fetching_playlist", "downloading", "merging"}));
  // Index 0 is the single fetching_playlist call. The next one must announce the full segment
  // count with nothing done yet, so that a progress bar has its total before the first segment
  // arrives.
  const auto& first_download = progress.calls.at(1);
  EXPECT_EQ(first_download.done, 0u);
  EXPECT_EQ(first_download.total, best.segments.size());
  // Searching from the back finds the last downloading call, which must account for every segment
  // and every byte of the stream.
  auto last_download = *std::find_if(progress.calls.rbegin(), progress.calls.rend(),
                                     [](const auto& c) { return c.phase == "downloading"; });
  EXPECT_EQ(last_download.done, best.segments.size());
  EXPECT_EQ(last_download.bytes, ts_bytes);
}

TEST_F(PipelineTest, ffmpeg_aes128_and_fmp4_streams_keep_their_frames) {
  mivo_test::HlsSpec aes = spec();
  aes.aes128 = true;
  mivo_test::HlsSpec fmp4 = spec();
  fmp4.fmp4 = true;
  for (const auto* stream : {&mivo_test::hls_stream(aes), &mivo_test::hls_stream(fmp4)}) {
    mivo_test::Nginx nginx(stream->dir);
    // Only the fMP4 stream has an init segment, so its presence tells the two apart. The separate
    // names keep the second result from meeting the first in the shared output folder.
    const std::string name = stream->init ? "fmp4" : "aes";
    auto outcome = download_m3u8(request(nginx.url("/index.m3u8"), name), env);
    ASSERT_TRUE(outcome) << name << ": " << outcome.error();
    auto info = mivo_test::probe_media(outcome->path);
    ASSERT_NE(info.first("video"), nullptr) << name;
    EXPECT_EQ(info.first("video")->packets, 100u) << name;
    EXPECT_NEAR(info.duration, stream->duration, 0.15) << name;
    EXPECT_EQ(mivo_test::video_framemd5(outcome->path), mivo_test::video_framemd5(stream->playlist_path())) << name;
  }
}

TEST_F(PipelineTest, a_key_without_iv_decrypts_with_the_media_sequence_number) {
  const auto& clear = mivo_test::hls_stream(spec());
  // AES-128 takes a key of exactly 16 bytes, which is the length of this text.
  const std::string key = "0123456789abcdef";
  HttpServer server;
  server.on("/key", reply(key));
  std::vector<mivo_test::PlaylistEntry> entries;
  for (std::size_t i = 0; i < clear.segments.size(); ++i) {
    const std::string path = fmt::format("/enc{}.ts", i);
    // Without an IV in the playlist, HLS uses the segment's media sequence number as the IV. The
    // playlist below starts at 7, so segment 0 is encrypted with 7 and segment 1 with 8. Counting
    // from 0 would garble the first 16-byte block of each segment, because CBC mixes the IV into
    // that block alone.
    server.on(path, reply(m3u8_test::aes128_cbc(read(clear.dir / clear.segments[i].name),
                                                reinterpret_cast<const std::uint8_t*>(key.data()),
                                                m3u8_test::sequence_iv(7 + i))));
    mivo_test::PlaylistEntry entry;
    // Dropping the slash turns "/enc0.ts" into the relative "enc0.ts", while the key keeps its
    // absolute path "/key". The download therefore has to resolve both forms against the playlist
    // address.
    entry.uri = path.substr(1);
    entry.duration = clear.segments[i].duration;
    entries.push_back(entry);
  }
  server.on("/index.m3u8", reply(mivo_test::media_playlist_text(
                               entries, {"#EXT-X-MEDIA-SEQUENCE:7", "#EXT-X-KEY:METHOD=AES-128,URI=\"/key\""})));
  auto outcome = download_m3u8(request(server.url("/index.m3u8")), env);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(mivo_test::video_framemd5(outcome->path), mivo_test::video_framemd5(clear.playlist_path()));
  // One key line covers every segment, so the key must be fetched once and reused rather than
  // requested per segment.
  EXPECT_EQ(server.count("/key"), 1u);
}

TEST_F(PipelineTest, the_extension_payload_stands_in_for_a_refused_playlist_and_disguised_segments_play) {
  const auto& clear = mivo_test::hls_stream(spec());
  HttpServer server;
  server.on("/watch/index.m3u8", reply("login required", 403));
  std::vector<mivo_test::PlaylistEntry> entries;
  for (std::size_t i = 0; i < clear.segments.size(); ++i) {
    // Segments dressed up as images: a fake header before the TS packets.
    const std::string path = fmt::format("/img/{}.png", i);
    // The signature has 8 bytes and the filler 92, so the first TS packet starts at offset 100.
    // That is no multiple of the 188-byte packet size, so cutting off whole packets would not find
    // the start of the stream.
    server.on(path, reply("\x89PNG\r\n\x1a\n" + std::string(92, 'x') + read(clear.dir / clear.segments[i].name)));
    mivo_test::PlaylistEntry entry;
    // Full addresses keep the segments independent of whatever address the playlist from the
    // payload is resolved against.
    entry.uri = server.url(path);
    entry.duration = clear.segments[i].duration;
    entries.push_back(entry);
  }
  M3u8Request r = request(server.url("/watch/index.m3u8"));
  // The payload is base64 over a JSON object. dump() supplies the quotes and escapes the line
  // breaks of the playlist, so its result can be placed directly after the "playlist" key.
  r.payload = mivo::base64_encode(R"({"playlist":)" + nlohmann::json(mivo_test::media_playlist_text(entries)).dump() +
                                  R"(,"keys":{}})");
  env.find_tool = [](std::string_view) { return std::nullopt; };  // keep the concatenated TS to look at
  auto outcome = download_m3u8(r, env);
  ASSERT_TRUE(outcome) << outcome.error();
  // The playlist address is still asked, exactly once; the refusal leads to the payload and not to
  // further attempts.
  EXPECT_EQ(server.count("/watch/index.m3u8"), 1u);
  std::string ts = read(outcome->path);
  std::string expected;
  for (const auto& s : clear.segments) expected += read(clear.dir / s.name);
  EXPECT_EQ(ts.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both binary streams in full, as
  // EXPECT_EQ would.
  EXPECT_TRUE(ts == expected) << "the disguise was not stripped";
  EXPECT_EQ(mivo_test::video_framemd5(outcome->path), mivo_test::video_framemd5(clear.playlist_path()));
}

TEST_F(PipelineTest, without_ffmpeg_the_result_is_the_ts_stream) {
  const auto& stream = mivo_test::hls_stream(spec());
  mivo_test::Nginx nginx(stream.dir);
  // Only the downloader loses its tools. The probe below goes through the test helpers, which do
  // not use env.
  env.find_tool = [](std::string_view) { return std::nullopt; };
  auto outcome = download_m3u8(request(nginx.url("/index.m3u8")), env);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->path, out() / "clip.ts");
  EXPECT_FALSE(fs::exists(work()));
  auto info = mivo_test::probe_media(outcome->path);
  EXPECT_EQ(info.format_name, "mpegts");
  EXPECT_EQ(info.first("video")->packets, 100u);
}

// The first script fails only when its arguments name pipe:0, so remuxing from standard input
// breaks while remuxing from a file reaches the real ffmpeg and yields an MP4. The second fails on
// every call, which leaves the concatenated TS as the result. Both count as successful downloads.
TEST_F(PipelineTest, a_failing_remux_falls_back_to_the_file_then_to_the_ts_stream) {
  const auto& stream = mivo_test::hls_stream(spec());
  mivo_test::Nginx nginx(stream.dir);
  const auto real_ffmpeg = mivo_test::find_on_path("ffmpeg");
  ASSERT_TRUE(real_ffmpeg);
  std::uint64_t stream_bytes = 0;
  for (const auto& segment : stream.segments) stream_bytes += fs::file_size(stream.dir / segment.name);
  struct Case {
    const char* name;
    const char* script;  // a stand-in for ffmpeg
    const char* extension;
  } cases[] = {
      {"fails-on-pipes", "case \"$*\" in *pipe:0*) exit 1;; esac\nexec \"$REAL\" \"$@\"\n", ".mp4"},
      {"always-fails", "exit 1\n", ".ts"},
  };
  for (const auto& c : cases) {
    const fs::path fake = box.path() / "bin" / c.name;
    // The real path sits in single quotes, so a space in it does not split the command. The script
    // body is passed as an argument and not as part of the format string, so fmt would leave
    // braces in it alone.
    write(fake, fmt::format("#!/bin/sh\nREAL='{}'\n{}", real_ffmpeg->string(), c.script));
    fs::permissions(fake, fs::perms::owner_all);
    // The lambda refers to this iteration's fake, so it must not be called after the iteration
    // ends; the next one assigns a new lambda before it starts its download.
    env.find_tool = [&](std::string_view tool) -> std::optional<fs::path> {
      if (tool == "ffmpeg") return fake;
      return mivo_test::find_on_path(tool);
    };
    auto outcome = download_m3u8(request(nginx.url("/index.m3u8"), c.name), env);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome->path, out() / (std::string(c.name) + c.extension)) << c.name;
    EXPECT_FALSE(fs::exists(work(c.name))) << c.name;
    EXPECT_EQ(mivo_test::probe_media(outcome->path).first("video")->packets, 100u) << c.name;
    EXPECT_EQ(mivo_test::video_framemd5(outcome->path), mivo_test::video_framemd5(stream.playlist_path())) << c.name;
    EXPECT_EQ(outcome->bytes, stream_bytes) << c.name << ": the whole stream, not what reached the failed remux";
  }
}

// Unlike a TS stream, fMP4 gets no fallback to a plain .ts file, so a failed remux is the failure
// of the whole download.
TEST_F(PipelineTest, a_failing_remux_of_fmp4_fails_the_task_with_ffmpegs_reason_and_keeps_the_segments) {
  mivo_test::HlsSpec fmp4 = spec();
  fmp4.fmp4 = true;
  const auto& stream = mivo_test::hls_stream(fmp4);
  ASSERT_TRUE(stream.init.has_value());
  mivo_test::Nginx nginx(stream.dir);
  const fs::path fake = box.path() / "bin" / "ffmpeg";
  write(fake,
        "#!/bin/sh\necho 'ffmpeg version n/a' >&2\necho 'moov atom not found' >&2\n"
        "echo 'Conversion failed!' >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  env.find_tool = [&](std::string_view tool) -> std::optional<fs::path> {
    if (tool == "ffmpeg") return fake;
    return mivo_test::find_on_path(tool);
  };
  auto outcome = download_m3u8(request(nginx.url("/index.m3u8")), env);
  ASSERT_FALSE(outcome) << outcome->path;
  // The script writes three lines to stderr. The version banner is left out, and the two lines
  // that explain the failure are joined with "; " after the exit code.
  EXPECT_EQ(outcome.error().text, "ffmpeg remux failed (code Some(1)): moov atom not found; Conversion failed!");
  EXPECT_FALSE(fs::exists(out() / "clip.ts"));
  EXPECT_FALSE(fs::exists(work() / "clip.ts"));
  // The extra file is the init segment, kept next to the media segments because the retry needs it
  // as well.
  EXPECT_EQ(count_segment_files(work() / "segments"), stream.segments.size() + 1);

  // With a working ffmpeg the retry makes the MP4 from the kept segments.
  env.find_tool = [](std::string_view tool) { return mivo_test::find_on_path(tool); };
  auto retried = download_m3u8(request(nginx.url("/index.m3u8")), env);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->path, out() / "clip.mp4");
  EXPECT_EQ(mivo_test::video_framemd5(retried->path), mivo_test::video_framemd5(stream.playlist_path()));
}

TEST_F(PipelineTest, a_result_that_cannot_leave_the_work_folder_stays_there_with_it) {
  const auto& stream = mivo_test::hls_stream(spec());
  mivo_test::Nginx nginx(stream.dir);
  // A file cannot be renamed over a folder that has something in it, so the finished MP4 cannot
  // reach its usual place.
  write(out() / "clip.mp4" / "occupied", "a folder of that name is in the way");
  auto outcome = download_m3u8(request(nginx.url("/index.m3u8")), env);
  ASSERT_TRUE(outcome) << outcome.error();
  // The download still succeeds, with a path inside the work folder. Removing that folder as after
  // a normal success would delete the result.
  EXPECT_EQ(outcome->path, work() / "clip.mp4");
  EXPECT_EQ(mivo_test::probe_media(outcome->path).first("video")->packets, 100u);
}

TEST_F(PipelineTest, an_interrupted_download_resumes_without_asking_twice) {
  const auto& stream = mivo_test::hls_stream(spec(6));
  HttpServer server;
  server.serve_dir("/", stream.dir);
  const std::size_t n = stream.segments.size();
  // Pause once two segments are on disk.
  progress.on_call = [&](const ProgressLog::Call& c) {
    // Setting the flag is only a request to stop: a further segment may finish before it is
    // noticed. The checks below therefore ask for at least two kept segments and fewer than all,
    // not for exactly two.
    if (c.phase == "downloading" && c.done >= 2) cancel->store(true);
  };
  M3u8Request first = request(server.url("/index.m3u8?session=1"));
  // With one worker, few segments can be under way when the flag is set, so some are sure to be
  // missing for the second run.
  first.segment_concurrency = 1;
  auto stopped = download_m3u8(first, env);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "cancelled");
  ASSERT_TRUE(fs::exists(work() / "playlist.json"));
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(work() / "segments")) {
    if (e.path().extension() == ".ts") kept.insert(e.path().filename().string());
  }
  ASSERT_GE(kept.size(), 2u);
  ASSERT_LT(kept.size(), n);

  // Both resets are needed before the second run: a set flag would stop it at once, and the old
  // callback would set the flag again. Emptying calls makes index 1 below refer to the second run.
  cancel->store(false);
  progress.on_call = nullptr;
  progress.calls.clear();
  auto resumed = download_m3u8(request(server.url("/index.m3u8?session=1")), env);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(server.count("/index.m3u8"), 1u);  // the second run used the cache
  for (std::size_t i = 0; i < n; ++i) {
    // Segment files are named by their position padded to six digits, so index 2 is 000002.ts
    // whatever the segment is called on the server.
    const std::string file = fmt::format("{:06}.ts", i);
    std::size_t asked = server.count("/" + stream.segments[i].name);
    if (kept.count(file)) {
      // The count covers both runs, so 1 means that a kept segment was not fetched again. A
      // missing one may have been requested before the pause and once more after it, which is why
      // the other branch accepts more than one.
      EXPECT_EQ(asked, 1u) << file;
    } else {
      EXPECT_GE(asked, 1u) << file;
    }
  }
  ASSERT_GE(progress.calls.size(), 2u);
  EXPECT_EQ(progress.calls[1].phase, "downloading");
  // Progress resumes from the segments already on disk and not from zero.
  EXPECT_EQ(progress.calls[1].done, kept.size());
  EXPECT_EQ(progress.calls[1].total, n);
  EXPECT_EQ(mivo_test::video_framemd5(resumed->path), mivo_test::video_framemd5(stream.playlist_path()));
}

// A CDN that signs every segment URL of its playlist with the token of the
// day and refuses any other token.
class SigningServer {
 public:
  explicit SigningServer(const mivo_test::HlsStream& stream) {
    // The playlist is built for each request, so one fetched after set_token carries the new token
    // while an earlier copy keeps the old one. The handler refers to the stream and to this
    // object, so both must outlive the server's use of it.
    server.on("/index.m3u8", [this, &stream](const mivo_test::HttpRequest&) {
      std::vector<mivo_test::PlaylistEntry> entries;
      for (const auto& s : stream.segments) entries.push_back({s.name + "?token=" + token(), s.duration, false, {}});
      return reply(mivo_test::media_playlist_text(entries));
    });
    for (const auto& s : stream.segments) {
      server.on("/" + s.name, [this, file = stream.dir / s.name](const mivo_test::HttpRequest& r) {
        // The whole query must equal the current token: once the token is T2, a request with
        // "token=T1" gets 403, just as one without a query does.
        if (r.query != "token=" + token()) return reply("expired", 403);
        HttpReply ok;
        ok.file = file;
        return ok;
      });
    }
  }
  // Locked because the handlers may read the token on the server's threads while the test replaces
  // it.
  std::string token() {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set_token(std::string t) {
    std::lock_guard lock(mutex_);
    token_ = std::move(t);
  }
  // The requests for one segment that carried `token`.
  std::size_t asked(const std::string& name, const std::string& with_token) {
    std::size_t n = 0;
    // Refused requests count too, since the log is matched by query and not by the reply. This
    // lets the test see attempts with an expired token.
    for (const auto& r : server.requests("/" + name)) n += r.query == "token=" + with_token ? 1 : 0;
    return n;
  }

  HttpServer server;

 private:
  std::mutex mutex_;
  std::string token_ = "T1";
};

// In both cases a first run stops after about a third of the segments, the token changes, and a
// second run finishes. Without the flag, the cached addresses are tried, refused and then replaced
// from a new playlist; with it, the new playlist is fetched before any segment.
TEST_F(PipelineTest, expired_segment_links_are_signed_anew_and_only_the_missing_segments_fetched) {
  const auto& stream = mivo_test::hls_stream(spec(6));
  const std::size_t n = stream.segments.size();
  mivo_test::ManualClock clock;
  env.clock = &clock;
  struct Case {
    const char* name;
    bool retry_flag;  // the caller's Retry asks for the refresh up front
  } cases[] = {{"the engine by itself", false}, {"the caller's Retry", true}};
  for (const auto& c : cases) {
    SigningServer cdn(stream);
    cancel->store(false);
    progress.on_call = [&](const ProgressLog::Call& call) {
      if (call.phase == "downloading" && call.done >= n / 3) cancel->store(true);
    };
    M3u8Request first = request(cdn.server.url("/index.m3u8"), c.name);
    first.segment_concurrency = 1;
    ASSERT_FALSE(download_m3u8(first, env)) << c.name;
    std::set<std::string> kept;
    for (std::size_t i = 0; i < n; ++i) {
      // Maps the numbered files on disk back to the segment names on the server, because the
      // request counts below are looked up by those names.
      if (fs::exists(work(c.name) / "segments" / fmt::format("{:06}.ts", i))) kept.insert(stream.segments[i].name);
    }
    ASSERT_GE(kept.size(), n / 3) << c.name;
    ASSERT_LT(kept.size(), n) << c.name;

    cdn.set_token("T2");
    // Clearing the log limits the counts below to the second run; otherwise the first run's
    // playlist request and its T1 segment requests would be included.
    cdn.server.clear_log();
    cancel->store(false);
    progress.on_call = nullptr;
    M3u8Request next = request(cdn.server.url("/index.m3u8"), c.name);
    next.refresh_playlist = c.retry_flag;
    auto finished = download_m3u8(next, env);
    ASSERT_TRUE(finished) << c.name << ": " << finished.error();
    // One new playlist serves all missing segments. Refreshing for every refused segment would
    // raise this count.
    EXPECT_EQ(cdn.server.count("/index.m3u8"), 1u) << c.name;
    for (const auto& s : stream.segments) {
      if (kept.count(s.name)) {
        EXPECT_EQ(cdn.asked(s.name, "T2"), 0u) << c.name << ": " << s.name << " was on disk";
      } else {
        // Exactly one request with the new token shows that a segment is not fetched again after
        // it has arrived.
        EXPECT_EQ(cdn.asked(s.name, "T2"), 1u) << c.name << ": " << s.name;
      }
    }
    std::size_t refused = 0;
    for (const auto& s : stream.segments) refused += cdn.asked(s.name, "T1");
    if (c.retry_flag) {
      EXPECT_EQ(refused, 0u) << c.name << ": no request with the expired token";
    } else {
      EXPECT_GE(refused, 1u) << c.name << ": the cached URLs were tried first";
    }
    EXPECT_EQ(mivo_test::video_framemd5(finished->path), mivo_test::video_framemd5(stream.playlist_path())) << c.name;
  }
}

TEST_F(PipelineTest, a_live_playlist_is_saved_as_listed_with_a_warning) {
  const auto& stream = mivo_test::hls_stream(spec());
  std::string vod = read(stream.playlist_path());
  std::string live = vod;
  // Without the end tag HLS treats a playlist as still growing. The erase runs from the tag to the
  // end of the text.
  live.erase(live.find("#EXT-X-ENDLIST"));
  // The VOD type would contradict a live playlist, so it goes as well if present; 25 is the length
  // of that line with its line break.
  if (auto type = live.find("#EXT-X-PLAYLIST-TYPE:VOD\n"); type != std::string::npos) live.erase(type, 25);
  ASSERT_NE(live.find("#EXTINF"), std::string::npos);
  HttpServer server;
  server.serve_dir("/", stream.dir);
  // Both playlists are served from the root, next to the stream's files, so their relative segment
  // names resolve to the same addresses.
  server.on("/live.m3u8", reply(live));
  server.on("/vod.m3u8", reply(vod));
  auto recorded = download_m3u8(request(server.url("/live.m3u8"), "live"), env);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->warning, std::string(kLivePartialWarning));
  EXPECT_EQ(mivo_test::probe_media(recorded->path).first("video")->packets, 100u);
  auto whole = download_m3u8(request(server.url("/vod.m3u8"), "vod"), env);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->warning.has_value());
}

// The user's speed limit is shared by all segment workers of a download
// together, and lifting it reaches the running download at once.
TEST_F(PipelineTest, the_speed_limit_holds_over_every_segment_worker_and_lifting_it_reaches_the_download) {
  mivo_test::HlsSpec s = spec(8);
  s.segment_seconds = 0.5;
  s.video_kbps = 6000;  // about 6,000,000 bytes in 16 segments
  const auto& stream = mivo_test::hls_stream(s);
  mivo_test::Nginx nginx(stream.dir);
  // The request below holds this same limit object, so a later set() here reaches the running
  // download. The value is in bytes per second.
  const mivo::SharedSpeedLimit limit = mivo::make_speed_limit(1'000'000);

  using Clock = std::chrono::steady_clock;
  std::atomic<std::uint64_t> received{0};
  // Holds the raw tick count of the steady clock; zero means that merging has not started.
  std::atomic<Clock::rep> merging_at{0};
  progress.on_call = [&](const ProgressLog::Call& c) {
    if (c.phase == "downloading") {
      std::uint64_t seen = received.load();
      // Keeps the highest byte count seen. Reports from several workers may arrive out of order,
      // so 1,500,000 after 2,000,000 must not lower it. A failed exchange reloads seen, and the
      // loop ends once another thread has stored a value at least as high.
      while (c.bytes > seen && !received.compare_exchange_weak(seen, c.bytes)) {
      }
    }
    if (c.phase == "merging") merging_at = Clock::now().time_since_epoch().count();
  };
  M3u8Request r = request(nginx.url("/index.m3u8"));
  // With eight workers, a limit applied to each one separately would allow about eight times the
  // chosen speed, and the lower bound on the time below would fail.
  r.segment_concurrency = 8;
  r.speed_limit = limit;
  const auto start = Clock::now();
  // The download runs on its own thread so that the limit can change meanwhile. If an assertion
  // leaves the test early, the future from std::async waits in its destructor until the download
  // ends, so the locals captured by reference stay valid.
  auto running = std::async(std::launch::async, [&] { return download_m3u8(r, env); });
  ASSERT_TRUE(mivo_test::poll_until([&] { return received.load() >= 3'000'000; }, std::chrono::seconds(60)));
  // One second's worth from the full bucket, 2,000,000 bytes at no more
  // than the limit (with room for a loaded machine's jitter).
  const double limited_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 2.0 / 1.3 is about 1.54 s, so the test tolerates a measured rate up to 1.3 times the limit.
  EXPECT_GE(limited_seconds, 2.0 / 1.3) << "eight workers together went faster than the limit";

  // Zero stands for no limit.
  limit->set(0);
  const auto lifted = Clock::now();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_NE(merging_at.load(), 0);
  // Time is measured to the start of merging and not to the end of the download, so that a slow
  // remux cannot hide or imitate a limit still in force.
  const Clock::time_point merging{Clock::duration(merging_at.load())};
  // At the old limit the remaining 3,000,000 bytes would take 3 s.
  EXPECT_LT(std::chrono::duration<double>(merging - lifted).count(), 2.0) << "the lifted limit still held";
  EXPECT_EQ(mivo_test::probe_media(outcome->path).first("video")->packets, 200u);
}

TEST_F(PipelineTest, a_pause_after_the_last_segment_keeps_every_segment) {
  const auto& stream = mivo_test::hls_stream(spec());
  HttpServer server;
  server.serve_dir("/", stream.dir);
  const std::size_t n = stream.segments.size();
  progress.on_call = [&](const ProgressLog::Call& c) {
    // The last segment is done but merging has not begun. The flag must still be honoured here,
    // and nothing already fetched may be lost.
    if (c.phase == "downloading" && c.done == n) cancel->store(true);
  };
  auto stopped = download_m3u8(request(server.url("/index.m3u8")), env);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "cancelled");
  EXPECT_EQ(count_segment_files(work() / "segments"), n);
  EXPECT_TRUE(fs::exists(work() / "playlist.json"));

  cancel->store(false);
  progress.on_call = nullptr;
  server.clear_log();
  auto finished = download_m3u8(request(server.url("/index.m3u8")), env);
  ASSERT_TRUE(finished) << finished.error();
  // Not even the playlist is requested: the second run takes it from playlist.json and every
  // segment from the work folder.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(mivo_test::probe_media(finished->path).first("video")->packets, 100u);
}

TEST_F(PipelineTest, failures_end_with_their_texts_keep_the_work_folder_and_log_no_query) {
  // The bookkeeping lines go to the debug log in the sandbox.
  const fs::path data = box.path() / "data";
  // The app's folder is made beforehand so that the debug log has a place to be written.
  fs::create_directories(data / "app.corvalent.mivo");
  ::setenv("MIVO_APP_DATA_DIR", data.c_str(), 1);
  ::setenv("MIVO_DEBUG_LOG", "1", 1);

  const auto& stream = mivo_test::hls_stream(spec(6));
  HttpServer server;
  // The same stream three times: refused from the start, and dying after
  // two segments; every address carries a secret in its query.
  std::vector<mivo_test::PlaylistEntry> refused, dying;
  for (std::size_t i = 0; i < stream.segments.size(); ++i) {
    const auto& s = stream.segments[i];
    server.on("/p/" + s.name, reply("", 403));
    // Segments 0 and 1 succeed and the rest return 404, so this download breaks off after real
    // progress, while the 403 stream above never gets a segment.
    server.on("/e/" + s.name, i < 2 ? reply(read(stream.dir / s.name)) : reply("gone", 404));
    refused.push_back({"p/" + s.name + "?sig=secret", s.duration, false, {}});
    dying.push_back({"e/" + s.name + "?sig=secret", s.duration, false, {}});
  }
  server.on("/protected.m3u8", reply(mivo_test::media_playlist_text(refused)));
  server.on("/expired.m3u8", reply(mivo_test::media_playlist_text(dying)));
  mivo_test::ManualClock clock;
  env.clock = &clock;

  struct Case {
    const char* name;
    std::string path;
    // Contains the server's address, so it is put together at run time. For the missing playlist
    // it also leaves out the query that the request carries.
    std::string error;
    // Says whether the download itself sets the caller's flag when it fails, as it does for
    // refused and expired segments but not for a missing playlist. The loop clears the flag each
    // time because of this.
    bool cancel_set;
    // A playlist that could not be fetched leaves no playlist.json, but once parsed it stays
    // cached even if its segments fail.
    bool cached;
  } cases[] = {
      {"missing", "/missing.m3u8", "fetch " + server.url("/missing.m3u8") + " returned 404 Not Found", false, false},
      {"protected", "/protected.m3u8", "content protected", true, true},
      {"expired", "/expired.m3u8", "link expired", true, true},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    cancel->store(false);
    // The playlist query here and the segment queries above both contain the word "secret", so one
    // search per log at the end covers both.
    auto outcome = download_m3u8(request(server.url(c.path + "?token=secret"), c.name), env);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().text, c.error) << c.name;
    EXPECT_EQ(cancel->load(), c.cancel_set) << c.name;
    EXPECT_TRUE(fs::exists(work(c.name))) << c.name;
    EXPECT_EQ(fs::exists(work(c.name) / "playlist.json"), c.cached) << c.name;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // The two finished segments of the dying stream stay for a later run.
  EXPECT_EQ(count_segment_files(work("expired") / "segments"), 2u);

  const std::string debug_log = read(data / "app.corvalent.mivo" / "mivo-debug.log");
  EXPECT_NE(debug_log.find("[m3u8] LINK EXPIRED: 2 segs ok"), std::string::npos) << debug_log;
  // The space after the address is part of the search: it shows that the logged URL ends there,
  // with its query removed.
  EXPECT_NE(log.find("[m3u8][dbg] fetch_and_parse: url=" + server.url("/expired.m3u8") + " "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(debug_log.find("secret"), std::string::npos) << debug_log;
  ::unsetenv("MIVO_DEBUG_LOG");
  ::unsetenv("MIVO_APP_DATA_DIR");
}

TEST_F(PipelineTest, the_preview_is_announced_once_after_three_segments_and_handed_on_running) {
  const auto& stream = mivo_test::hls_stream(spec(6));
  HttpServer server;
  server.serve_dir("/", stream.dir);
  std::mutex m;
  std::vector<std::string> announced;
  std::uint64_t on_disk_at_announcement = 0;
  M3u8Request r = request(server.url("/index.m3u8"));
  r.segment_concurrency = 1;
  // The hook records what is on disk at the moment it is called, because afterwards the count only
  // shows the finished download. The lock covers a call from another thread.
  r.preview_hook = [&](const std::string& url) {
    std::lock_guard lock(m);
    announced.push_back(url);
    on_disk_at_announcement = count_segment_files(work() / "segments");
  };
  auto outcome = download_m3u8(r, env);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_GE(on_disk_at_announcement, 3u);
  auto url = mivo::Url::parse(announced[0]);
  ASSERT_TRUE(url) << announced[0];
  EXPECT_EQ(url->hostname(), "127.0.0.1");
  EXPECT_EQ(url->pathname(), "/playlist.m3u8");
  ASSERT_TRUE(url->port_number().has_value());
  // The caller keeps the server or drops it, which stops it.
  ASSERT_TRUE(outcome->preview.has_value());
  // The preview server outlives download_m3u8 because the outcome owns it. Destroying it with
  // reset() must close the port before the second check.
  EXPECT_TRUE(port_accepts(*url->port_number()));
  outcome->preview.reset();
  EXPECT_FALSE(port_accepts(*url->port_number()));
}

TEST_F(PipelineTest, advertisements_are_cut_only_when_the_user_chose_it) {
  // The advertisement has another frame size than the program.
  mivo_test::HlsSpec program = spec(6);
  mivo_test::HlsSpec ad = spec(2);
  ad.width = 160;
  ad.height = 90;
  auto composed =
      mivo_test::compose_ad_stream(box.path() / "www", mivo_test::hls_stream(program), mivo_test::hls_stream(ad), 3);
  auto ffprobe = mivo_test::find_on_path("ffprobe");
  mivo_test::Nginx nginx(composed.dir);
  // Both choices run on the same stream, so the difference in packets comes from the decision
  // alone.
  for (bool cut : {true, false}) {
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::vector<AdRange>> reported;
    AdHooks hooks;
    hooks.ffprobe_path = ffprobe->string();
    // Ranges may be reported several times while probing goes on, so every report is kept and the
    // last one counts. The waiter is notified after the lock is released, so it can take the mutex
    // at once.
    hooks.on_ad_ranges = [&](const std::vector<AdRange>& ranges) {
      {
        std::lock_guard lock(m);
        reported.push_back(ranges);
      }
      changed.notify_all();
    };
    const std::vector<AdRange> ad_range = {{composed.ad_start, composed.ad_end}};
    int decisions = 0;
    // Waiting releases the mutex, so on_ad_ranges can add a report meanwhile. If the 120 s pass
    // without the expected range, the latest report is returned, or an empty list, and the checks
    // below then fail instead of the test hanging.
    hooks.take_cut_decision = [&] {
      std::unique_lock lock(m);
      ++decisions;
      // A loaded machine may still be probing; the decision waits for the
      // advertisement's range as a user would (returning as soon as it is in).
      changed.wait_for(lock, std::chrono::seconds(120),
                       [&] { return !reported.empty() && reported.back() == ad_range; });
      return std::make_pair(cut, reported.empty() ? std::vector<AdRange>{} : reported.back());
    };
    M3u8Request r = request(nginx.url("/index.m3u8"), cut ? "cut" : "kept");
    r.ad_hooks = hooks;
    auto outcome = download_m3u8(r, env);
    ASSERT_TRUE(outcome) << outcome.error();
    // The user's choice is asked for once per download, whichever way it goes.
    EXPECT_EQ(decisions, 1);
    ASSERT_FALSE(reported.empty()) << cut;
    EXPECT_EQ(reported.back(), ad_range);
    auto info = mivo_test::probe_media(outcome->path);
    const double expected = cut ? composed.program_seconds : composed.program_seconds + composed.ad_seconds;
    // Adding 0.5 before the cast rounds to the nearest frame instead of cutting off: a 6 s program
    // gives 150 packets, and 8 s with the advertisement 200.
    EXPECT_EQ(info.first("video")->packets, static_cast<std::uint64_t>(expected * 25 + 0.5)) << cut;
    if (cut) {
      EXPECT_NEAR(info.duration, expected, 0.25);
    } else {
      // The kept stream jumps back in time at each discontinuity, so its
      // duration is at least the sum of the parts.
      EXPECT_GE(info.duration, expected - 0.25);
    }
  }
}

// The ending is compared with its exact case after the query is taken off, so ".m3u8" inside a
// query does not count. A fragment is not taken off, so "index.m3u8#t=3" is no match.
TEST(M3u8Names, m3u8_urls_and_the_work_folder) {
  struct Case {
    const char* url;
    bool expected;
  } cases[] = {
      {"https://h/a/index.m3u8?token=1", true}, {"https://h/a/list.m3u", true},
      {"https://h/a/INDEX.M3U8", false},        {"https://h/a/index.m3u8#t=3", false},
      {"https://h/a/video.mp4?f=.m3u8", false}, {"https://h/a/index.m3u8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_m3u8_url(c.url), c.expected) << c.url;
  // The name goes in unchanged, including its space, with .mp4.mvd added.
  EXPECT_EQ(work_dir_for("/data/out", "My clip"), fs::path("/data/out/My clip.mp4.mvd"));
}

}  // namespace
