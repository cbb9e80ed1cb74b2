/*
 * Makes short HLS streams with ffmpeg and builds and inspects playlists and media around them.
 * hls_stream() asks a cache shared by the process, which runs ffmpeg once for a spec and reads the
 * playlist it wrote back into segment names and durations. The text builders and
 * compose_ad_stream() turn those into other playlists, while probe_media() and video_framemd5()
 * look at a finished file. Cached folders are shared between tests, so a test that changes files
 * works on a copy_stream().
 */
#include "mivo_test/hls_stream.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo_test/process.hpp"

namespace mivo_test {
namespace fs = std::filesystem;
namespace {

// The streams of this process, removed with their folder at exit.
class StreamCache {
 public:
  // The error_code form keeps a failed removal from throwing out of a destructor. With no stream
  // made, root_ is empty and there is nothing to remove.
  ~StreamCache() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The lock is held while ffmpeg runs, so two threads asking for the same spec get one stream
  // instead of making it twice. The reference stays good as more streams come, because map nodes
  // do not move. When generate() throws, nothing is stored and the next call tries again.
  const HlsStream& get(const HlsSpec& spec) {
    std::lock_guard lock(mutex_);
    auto key = spec.key();
    if (auto it = streams_.find(key); it != streams_.end()) return it->second;
    if (root_.empty()) {
      // mkdtemp writes the final name over the X's, so it needs a writable string of its own.
      std::string pattern = (fs::temp_directory_path() / "mivo-hls-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("hls stream: mkdtemp failed");
      root_ = pattern;
    }
    // Numbered by the streams already stored: s0, then s1.
    fs::path dir = root_ / fmt::format("s{}", streams_.size());
    return streams_.emplace(key, generate(spec, dir)).first->second;
  }

 private:
  static HlsStream generate(const HlsSpec& spec, const fs::path& dir);

  std::mutex mutex_;
  fs::path root_;
  std::map<std::string, HlsStream> streams_;
};

StreamCache& cache() {
  // Built on first use and destroyed at normal exit, which is what removes the folder.
  static StreamCache instance;
  return instance;
}

// A file that cannot be opened reads as an empty string; for a playlist that ends as "no segments"
// in generate().
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("hls stream: cannot write " + file.string());
}

// Reads the media segments (with durations) and the init section of a
// playlist ffmpeg wrote.
void read_playlist(HlsStream& stream) {
  std::istringstream lines(read_file(stream.playlist_path()));
  std::string line;
  // The duration comes on the line before its segment's name, so it is held until that name
  // arrives.
  double pending = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXTINF:", 0) == 0) {
      // "#EXTINF:" is 8 characters long; from "#EXTINF:2.000000," stod reads 2 and stops at the
      // comma.
      pending = std::stod(line.substr(8));
    } else if (line.rfind("#EXT-X-MAP:", 0) == 0) {
      auto start = line.find("URI=\"");
      if (start != std::string::npos) {
        // Steps over URI=" (5 characters), so URI="init.mp4" gives init.mp4.
        start += 5;
        stream.init = line.substr(start, line.find('"', start) - start);
      }
    } else if (!line.empty() && line[0] != '#') {
      stream.segments.push_back({line, pending});
      stream.duration += pending;
    }
  }
}

HlsStream StreamCache::generate(const HlsSpec& spec, const fs::path& dir) {
  fs::create_directories(dir);
  HlsStream stream;
  stream.dir = dir;
  std::vector<std::string> args = {
      "ffmpeg",   "-v", "error",
      "-nostdin", "-y", "-f",
      "lavfi",    "-i", fmt::format("testsrc2=size={}x{}:rate={}", spec.width, spec.height, spec.fps)};
  if (spec.audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  }
  args.insert(args.end(), {"-t", fmt::format("{}", spec.seconds), "-map", "0:v"});
  if (spec.audio) args.insert(args.end(), {"-map", "1:a", "-c:a", "aac", "-b:a", "64k"});
  // A segment can begin only at a key frame, so one is forced at each multiple of segment_seconds:
  // with 2, at 0 s, 2 s, 4 s. Threshold 0 turns off the extra key frames x264 would put at scene
  // changes.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-force_key_frames",
                           fmt::format("expr:gte(t,n_forced*{})", spec.segment_seconds), "-sc_threshold", "0"});
  if (spec.video_kbps > 0) {
    // Equal minimum, maximum and target rates with CBR signalling make x264 pad simple pictures,
    // so segments have a predictable size: 1000 kbps over 2 s is about 250 kB of video.
    std::string rate = fmt::format("{}k", spec.video_kbps);
    args.insert(args.end(),
                {"-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", rate, "-x264-params", "nal-hrd=cbr"});
  }
  // A list size of 0 keeps the whole stream in the playlist rather than its last few segments.
  args.insert(args.end(), {"-f", "hls", "-hls_time", fmt::format("{}", spec.segment_seconds), "-hls_playlist_type",
                           "vod", "-hls_list_size", "0"});
  if (spec.fmp4) {
    args.insert(args.end(), {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                             "-hls_segment_filename", (dir / "seg_%03d.m4s").string()});
  } else {
    args.insert(args.end(), {"-hls_segment_filename", (dir / "seg_%03d.ts").string()});
  }
  if (spec.aes128) {
    // The explicit length of 16 matters: without it a string built from the literal would stop at
    // a zero byte, and the IV begins with one.
    stream.key = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10", 16);
    stream.iv = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    write_file(dir / "key.bin", stream.key);
    // ffmpeg reads three lines here: the key's URI as the playlist shall name it, the key file to
    // load, and the IV in hex. That hex has to stay equal to stream.iv.
    write_file(dir / "key_info.txt",
               fmt::format("key.bin\n{}\n00112233445566778899aabbccddeeff\n", (dir / "key.bin").string()));
    args.insert(args.end(), {"-hls_key_info_file", (dir / "key_info.txt").string()});
  }
  args.push_back((dir / stream.playlist).string());
  CommandResult made = run_command(args);
  if (!made.ok()) throw std::runtime_error("hls stream: ffmpeg failed: " + made.err);
  std::error_code ec;
  // Needed by ffmpeg alone; key.bin stays, since the playlist refers to it.
  fs::remove(dir / "key_info.txt", ec);
  read_playlist(stream);
  if (stream.segments.empty()) throw std::runtime_error("hls stream: ffmpeg wrote no segments");
  return stream;
}

}  // namespace

bool ffmpeg_available() { return find_on_path("ffmpeg").has_value() && find_on_path("ffprobe").has_value(); }

// Tells specs apart in the cache, for example "6/2/320x180@25/atrue/ffalse/efalse/k0". A new field
// that changes what ffmpeg makes has to be added here, or two different specs would share one
// stream.
std::string HlsSpec::key() const {
  return fmt::format("{}/{}/{}x{}@{}/a{}/f{}/e{}/k{}", seconds, segment_seconds, width, height, fps, audio, fmp4,
                     aes128, video_kbps);
}

const HlsStream& hls_stream(const HlsSpec& spec) { return cache().get(spec); }

// The names and durations carry over and just `dir` changes, so edits in `target` leave the cached
// stream as it was.
HlsStream copy_stream(const HlsStream& stream, const fs::path& target) {
  fs::create_directories(target);
  fs::copy(stream.dir, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  HlsStream copy = stream;
  copy.dir = target;
  return copy;
}

std::string media_playlist_text(const std::vector<PlaylistEntry>& entries, const std::vector<std::string>& header) {
  // The target duration is a whole number no segment may exceed, hence the rounding up: 2.0 and
  // 2.4 give 3. Starting from 1 keeps it at least 1, also without entries.
  double longest = 1;
  for (const auto& e : entries) longest = std::max(longest, e.duration);
  std::string text =
      fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n", static_cast<int>(std::ceil(longest)));
  for (const auto& line : header) text += line + "\n";
  text += "#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (const auto& e : entries) {
    if (e.discontinuity_before) text += "#EXT-X-DISCONTINUITY\n";
    for (const auto& tag : e.tags_before) text += tag + "\n";
    text += fmt::format("#EXTINF:{:.6f},\n{}\n", e.duration, e.uri);
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

std::vector<PlaylistEntry> entries_of(const HlsStream& stream, std::string_view uri_prefix) {
  std::vector<PlaylistEntry> entries;
  for (const auto& s : stream.segments) {
    PlaylistEntry entry;
    entry.uri = std::string(uri_prefix) + s.name;
    entry.duration = s.duration;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string master_playlist_text(const std::vector<Variant>& variants) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
  for (const auto& v : variants) {
    text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}", v.bandwidth);
    if (!v.resolution.empty()) text += ",RESOLUTION=" + v.resolution;
    text += "\n" + v.uri + "\n";
  }
  return text;
}

// Puts the ad after `program_before` program segments. With 5 program segments, 2 of the ad and
// program_before 3, ad_start is 3, ad_end (exclusive) is 5 and segments is 7. The playlist gets no
// key or init section line, so it suits unencrypted TS streams.
AdStream compose_ad_stream(const fs::path& dir, const HlsStream& program, const HlsStream& ad,
                           std::size_t program_before) {
  copy_stream(program, dir / "main");
  copy_stream(ad, dir / "ad");
  auto main_entries = entries_of(program, "main/");
  auto ad_entries = entries_of(ad, "ad/");
  // A number past the end puts the ad after the whole program.
  program_before = std::min(program_before, main_entries.size());
  std::vector<PlaylistEntry> entries(main_entries.begin(),
                                     main_entries.begin() + static_cast<std::ptrdiff_t>(program_before));
  AdStream result;
  result.dir = dir;
  result.ad_start = entries.size();
  for (std::size_t i = 0; i < ad_entries.size(); ++i) {
    ad_entries[i].discontinuity_before = i == 0;
    entries.push_back(ad_entries[i]);
  }
  result.ad_end = entries.size();
  for (std::size_t i = program_before; i < main_entries.size(); ++i) {
    // Timestamps jump back to the program here, so its first segment after the ad is marked, as
    // the ad's first one is.
    main_entries[i].discontinuity_before = i == program_before;
    entries.push_back(main_entries[i]);
  }
  result.segments = entries.size();
  result.program_seconds = program.duration;
  result.ad_seconds = ad.duration;
  write_file(dir / "index.m3u8", media_playlist_text(entries));
  return result;
}

// The pointer leads into `streams` and is good as long as this MediaInfo is kept unchanged.
const MediaStreamInfo* MediaInfo::first(std::string_view codec_type) const {
  for (const auto& s : streams) {
    if (s.codec_type == codec_type) return &s;
  }
  return nullptr;
}

MediaInfo probe_media(const fs::path& file) {
  // -count_packets makes ffprobe read the file through, which is what fills nb_read_packets.
  CommandResult probed =
      run_command({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                   "format=format_name,duration:stream=codec_type,codec_name,width,height,nb_read_packets", "-of",
                   "json", file.string()});
  if (!probed.ok()) throw std::runtime_error("ffprobe " + file.string() + ": " + probed.err);
  auto json = nlohmann::json::parse(probed.out);
  MediaInfo info;
  const auto& format = json.at("format");
  info.format_name = format.value("format_name", "");
  // ffprobe writes durations and packet counts as JSON strings, hence stod and stoull; width and
  // height are numbers, and 0 for a stream without them.
  info.duration = std::stod(format.value("duration", "0"));
  for (const auto& s : json.value("streams", nlohmann::json::array())) {
    MediaStreamInfo stream;
    stream.codec_type = s.value("codec_type", "");
    stream.codec_name = s.value("codec_name", "");
    stream.width = s.value("width", 0);
    stream.height = s.value("height", 0);
    stream.packets = std::stoull(s.value("nb_read_packets", "0"));
    info.streams.push_back(stream);
  }
  return info;
}

// Hashes the decoded frames, one line per frame, so a clip moved into another container unchanged
// gives the same text.
std::string video_framemd5(const fs::path& file) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin"};
  // A local playlist may name its key file, which the hls reader allows only when told.
  if (file.extension() == ".m3u8") args.insert(args.end(), {"-allowed_extensions", "ALL"});
  args.insert(args.end(), {"-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"});
  CommandResult made = run_command(args);
  if (!made.ok()) throw std::runtime_error("framemd5 " + file.string() + ": " + made.err);
  std::string out;
  std::istringstream lines(made.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "stream, dts, pts, duration, size, hash": only the hash says what the
    // frame is; the timestamps depend on the container.
    if (line.empty() || line[0] == '#') continue;
    out += line.substr(line.rfind(',') + 1);
    out += "\n";
  }
  return out;
}

// A missing folder sets `ec` and counts as 0. Files with another extension than ".ts" are left
// out.
std::size_t kept_segments(const fs::path& work_dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(work_dir / "segments", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".ts") ++n;
  return n;
}

}  // namespace mivo_test
