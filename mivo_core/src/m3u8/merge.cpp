#include "mivo/m3u8_merge.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/app_binary.hpp"
#include "mivo/process.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"

#include "file_writes.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kWriteBuffer = 8 * 1024;
constexpr std::size_t kCodecHead = 256 * 1024;
constexpr std::size_t kTsPacket = 188;

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// Collects small writes into one buffer; a chunk larger than the buffer
// goes to the file directly once the buffer is out.
class BufferedWriter {
 public:
  BufferedWriter(int fd, fs::path file) : fd_(fd), file_(std::move(file)) { buffer_.reserve(kWriteBuffer); }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  // What was taken in reaches the file also when the caller stops early.
  ~BufferedWriter() { (void)flush(); }

  Status write(std::string_view data) {
    if (buffer_.size() + data.size() > kWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (data.size() >= kWriteBuffer) return write_all(fd_, data, file_);
    buffer_ += data;
    return {};
  }

  Status flush() {
    if (buffer_.empty()) return {};
    auto written = write_all(fd_, buffer_, file_);
    buffer_.clear();
    return written;
  }

 private:
  int fd_;
  fs::path file_;
  std::string buffer_;
};

// The first bytes of a file, at most `limit`; nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_head(const fs::path& file, std::size_t limit) {
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> head(limit);
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(in.get(), head.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// An fMP4 initialisation section starts with its "ftyp" box; media
// fragments start with "styp" or "moof", TS segments with 0x47.
bool is_init_section(const fs::path& file) {
  auto head = read_head(file, 8);
  return head && head->size() == 8 && std::memcmp(head->data() + 4, "ftyp", 4) == 0;
}

// Which positions hold an initialisation section and which section is in
// effect at each position: one look at each file's head, made once for all
// the outputs of a merge.
struct InitSections {
  std::vector<bool> is_init;
  std::vector<std::optional<std::size_t>> in_effect;
};

InitSections scan_init_sections(const std::vector<fs::path>& files, std::size_t count) {
  InitSections scan;
  scan.is_init.resize(count);
  scan.in_effect.resize(count);
  std::optional<std::size_t> current;
  for (std::size_t pos = 0; pos < count; ++pos) {
    scan.is_init[pos] = is_init_section(files[pos]);
    if (scan.is_init[pos]) current = pos;
    scan.in_effect[pos] = current;
  }
  return scan;
}

// The files that make up one output of the kept positions (ascending).
// A fragmented-MP4 fragment cannot be decoded without the initialisation
// section in effect for it, so when cutting left that section out (it lay
// in a range, or in an earlier run), it is written again in front of the
// fragment. TS streams carry no such section and keep exactly their files.
std::vector<fs::path> with_init_sections(const std::vector<fs::path>& files, const std::vector<std::size_t>& kept,
                                         const InitSections& scan) {
  std::vector<fs::path> out;
  out.reserve(kept.size() + 1);
  std::optional<std::size_t> written;
  for (std::size_t pos : kept) {
    if (scan.is_init[pos]) {
      written = pos;
    } else if (scan.in_effect[pos] && written != scan.in_effect[pos]) {
      out.push_back(files[*scan.in_effect[pos]]);
      written = scan.in_effect[pos];
    }
    out.push_back(files[pos]);
  }
  return out;
}

bool in_any_range(std::uint64_t position, const std::vector<AdRange>& ranges) {
  return std::ranges::any_of(ranges, [&](const AdRange& r) { return r.first <= position && position < r.second; });
}

// The run file's line of an ffmpeg concat list, its quotes escaped; none
// for a path with a line break, which the list cannot hold (ffmpeg reads it
// line by line, and the rest of the path would be read as a directive).
std::optional<std::string> concat_list_line(const fs::path& file) {
  const std::string text = path_text(file);
  if (text.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  std::string quoted;
  for (char c : text) quoted += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
  return fmt::format("file '{}'\n", quoted);
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// The lines of a tool's output that say anything, trimmed, in order.
std::vector<std::string_view> said_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(text, '\n')) {
    if (!trim_unicode(line).empty()) lines.push_back(trim_unicode(line));
  }
  return lines;
}

// ffmpeg's last words on standard error: the lines that say why it failed.
std::string ffmpeg_reason(const std::string& err) {
  constexpr std::size_t kReasonLines = 2;
  const std::vector<std::string_view> lines = said_lines(err);
  if (lines.empty()) return "no message";
  const std::size_t first = lines.size() > kReasonLines ? lines.size() - kReasonLines : 0;
  std::string reason;
  for (std::size_t i = first; i < lines.size(); ++i) reason += (reason.empty() ? "" : "; ") + std::string(lines[i]);
  return reason;
}

// The application's own ffprobe, looked up only when a question needs it.
std::optional<fs::path> managed_ffprobe() { return find_app_binary(kAppBundleId, "ffprobe"); }

}  // namespace

std::optional<fs::path> MediaTools::probe() const {
  if (ffprobe) return ffprobe;
  return find_ffprobe ? find_ffprobe() : std::nullopt;
}

MediaTools managed_media_tools() {
  return MediaTools{find_app_binary(kAppBundleId, "ffmpeg"), find_app_binary(kAppBundleId, "ffprobe")};
}

std::optional<std::string> find_ffmpeg_path() {
  auto ffmpeg = find_app_binary(kAppBundleId, "ffmpeg");
  if (!ffmpeg) return std::nullopt;
  return path_text(*ffmpeg);
}

Result<std::uint64_t> concat_paths(const std::vector<fs::path>& inputs, const fs::path& output) {
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) {
    const int error = errno;
    return fail(disk_failure(fmt::format("create output file: {}", os_error_text(error)), error, output));
  }
  BufferedWriter writer(out.get(), output);
  std::vector<char> chunk(kReadChunk, 0);
  std::uint64_t total = 0;
  for (const fs::path& input : inputs) {
    UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
      const int error = errno;
      return fail(
          disk_failure(fmt::format("open segment {}: {}", path_text(input), os_error_text(error)), error, input));
    }
    for (;;) {
      ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        return fail(disk_failure(fmt::format("read: {}", os_error_text(error)), error, input));
      }
      if (n == 0) break;
      if (auto written = writer.write(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !written) {
        return fail("write: " + written.error());
      }
      total += static_cast<std::uint64_t>(n);
    }
  }
  if (auto flushed = writer.flush(); !flushed) return fail("flush: " + flushed.error());
  return total;
}

Result<std::uint64_t> concat_segments(const std::vector<fs::path>& files, const fs::path& output) {
  return concat_paths(files, output);
}

Result<std::uint64_t> concat_segments_filtered(const std::vector<fs::path>& files, const std::vector<AdRange>& ranges,
                                               const fs::path& output) {
  if (ranges.empty()) return concat_paths(files, output);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!in_any_range(i, ranges)) kept.push_back(i);
  }
  if (kept.empty()) return concat_paths({}, output);
  return concat_paths(with_init_sections(files, kept, scan_init_sections(files, kept.back() + 1)), output);
}

std::vector<AdRange> kept_runs(std::uint64_t n, const std::vector<AdRange>& ranges) {
  std::vector<AdRange> clipped;
  for (const AdRange& r : ranges) {
    const std::uint64_t end = std::min(r.second, n);
    if (r.first < end) clipped.emplace_back(r.first, end);
  }
  std::sort(clipped.begin(), clipped.end(), [](const AdRange& a, const AdRange& b) { return a.first < b.first; });
  std::vector<AdRange> runs;
  std::uint64_t cursor = 0;
  for (const AdRange& r : clipped) {
    if (cursor < r.first) runs.emplace_back(cursor, r.first);
    cursor = std::max(cursor, r.second);
  }
  if (cursor < n) runs.emplace_back(cursor, n);
  return runs;
}

std::optional<MergedFile> merge_runs_to_mp4(const std::vector<fs::path>& files, const std::vector<AdRange>& ranges,
                                            const fs::path& work_dir, const std::string& name,
                                            const MediaTools& tools) {
  const std::vector<AdRange> runs = kept_runs(files.size(), ranges);
  if (runs.size() < 2 || !tools.ffmpeg) return std::nullopt;

  std::vector<fs::path> run_files;
  auto remove_runs = [&] {
    for (const fs::path& f : run_files) remove_quietly(f);
    run_files.clear();
  };
  // A merge that cannot go on leaves none of its run files behind.
  auto give_up = [&](const std::string& why) -> std::optional<MergedFile> {
    fmt::print(stderr, "[merge] {}\n", why);
    remove_runs();
    return std::nullopt;
  };
  std::uint64_t total = 0;
  const InitSections scan = scan_init_sections(files, runs.back().second);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const fs::path run_file = work_dir / fmt::format(".__run_{:04}.ts", k);
    std::vector<std::size_t> kept;
    for (std::uint64_t i = runs[k].first; i < runs[k].second; ++i) kept.push_back(i);
    auto written = concat_paths(with_init_sections(files, kept, scan), run_file);
    if (!written) return give_up(fmt::format("failed to build run {}: {}", k, written.error().text));
    run_files.push_back(run_file);
    total += *written;
  }

  const fs::path list_file = work_dir / ".__concat_list.txt";
  std::string list;
  for (const fs::path& f : run_files) {
    auto line = concat_list_line(f);
    if (!line) return give_up("the work folder's path holds a line break; merging without ffmpeg's concat list");
    list += *line;
  }
  if (auto written = write_whole_file(list_file, list, 0666); !written) {
    return give_up(fmt::format("failed to write concat list: {}", written.error().text));
  }

  const fs::path output = work_dir / fmt::format("{}.mp4", name);
  const bool hevc = input_is_hevc(run_files.front(), tools);
  std::vector<std::string> args = {"-y",        "-f",        "concat",           "-safe", "0",    "-fflags",
                                   "+genpts",   "-i",        list_file.string(), "-c",    "copy", "-avoid_negative_ts",
                                   "make_zero", "-movflags", "+faststart"};
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  args.push_back(output.string());
  auto ran = run_process({.program = *tools.ffmpeg, .args = args, .out = ChildOutput::Discard});

  remove_quietly(list_file);
  remove_runs();
  if (!ran || !ran->exit.success()) {
    remove_quietly(output);
    return give_up(!ran ? fmt::format("ffmpeg spawn failed: {}", ran.error().text)
                        : fmt::format("ffmpeg concat failed: {}", utf8_lossy(ran->err)));
  }
  return MergedFile{output, total};
}

void cleanup_segments(const std::vector<fs::path>& files) {
  // Most of an unlink's time goes on freeing the file's cached pages, which
  // the kernel does for each file apart: a few threads, each taking every
  // n-th file, remove a long stream's segments in a third of the time.
  constexpr std::size_t kFilesPerThread = 32;
  constexpr std::size_t kMostThreads = 4;
  const std::size_t threads = std::clamp<std::size_t>(files.size() / kFilesPerThread, 1, kMostThreads);
  auto remove_every = [&files, threads](std::size_t first) {
    for (std::size_t i = first; i < files.size(); i += threads) remove_quietly(files[i]);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(remove_every, t);
    } catch (const std::system_error&) {
      remove_every(t);  // no thread to spare: this one does that share too
    }
  }
  remove_every(0);
  for (std::thread& helper : helpers) helper.join();
}

std::optional<VideoCodec> ts_video_codec(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  // The position of the next sync byte from `from`; n when there is none.
  const auto find_sync = [&](std::size_t from) {
    return static_cast<std::size_t>(std::find(data.data() + from, data.data() + n, 0x47) - data.data());
  };
  std::vector<std::uint16_t> pmt_pids;
  std::size_t pos = find_sync(0);
  while (pos + kTsPacket <= n) {
    const std::uint8_t* p = data.data() + pos;
    if (p[0] != 0x47) {
      pos = find_sync(pos + kTsPacket);
      continue;
    }
    pos += kTsPacket;

    const std::uint16_t pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const bool is_pat = pid == 0;
    const bool is_pmt = std::find(pmt_pids.begin(), pmt_pids.end(), pid) != pmt_pids.end();
    if (!is_pat && !is_pmt) continue;

    std::size_t payload = 0;
    if (p[3] & 0x20) {
      if (((p[3] >> 4) & 0x03) == 2 || p[4] > 182) continue;
      payload = 5 + p[4];
    } else if (p[3] & 0x10) {
      payload = 4;
    } else {
      continue;
    }
    std::size_t section = payload;
    if (p[1] & 0x40) {
      section = payload + p[payload] + 1;
      if (section > 187) continue;
    }
    const std::uint8_t* s = p + section;
    auto usable_end = [&]() -> std::size_t {
      const std::size_t length = (static_cast<std::size_t>(s[1] & 0x0F) << 8 | s[2]) + 3;
      const std::size_t end = std::min(kTsPacket - section, length);
      return end > 4 ? end - 4 : 0;
    };

    if (is_pat) {
      if (section > 180 || s[0] != 0x00) continue;
      const std::size_t end = usable_end();
      for (std::size_t e = 8; e + 4 <= end; e += 4) {
        const unsigned program = (s[e] << 8) | s[e + 1];
        if (program == 0) continue;
        const std::uint16_t pmt = static_cast<std::uint16_t>(((s[e + 2] & 0x1F) << 8) | s[e + 3]);
        if (std::find(pmt_pids.begin(), pmt_pids.end(), pmt) == pmt_pids.end()) pmt_pids.push_back(pmt);
      }
    } else {
      if (section > 176 || s[0] != 0x02) continue;
      const std::size_t end = usable_end();
      std::size_t e = 12 + ((static_cast<std::size_t>(s[10] & 0x0F) << 8) | s[11]);
      while (e + 5 <= end) {
        if (s[e] == 0x1B) return VideoCodec::H264;
        if (s[e] == 0x24) return VideoCodec::Hevc;
        e += 5 + ((static_cast<std::size_t>(s[e + 3] & 0x0F) << 8) | s[e + 4]);
      }
    }
  }
  return std::nullopt;
}

bool input_is_hevc(const fs::path& file, const MediaTools& tools) {
  // ffprobe is looked up only when the head cannot tell.
  if (auto head = read_head(file, kCodecHead)) {
    if (auto codec = ts_video_codec(*head)) return *codec == VideoCodec::Hevc;
  }
  const std::optional<fs::path> ffprobe = tools.probe();
  if (!ffprobe) return false;
  auto ran = run_process({.program = *ffprobe,
                          .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                                   "default=nokey=1:noprint_wrappers=1", file.string()},
                          .err = ChildOutput::Discard});
  if (!ran || !ran->exit.success()) return false;
  // For MPEG-TS input ffprobe names the codec once per program and once per
  // stream, so only the first line that says anything counts.
  const std::string text = utf8_lossy(ran->out);
  const std::vector<std::string_view> lines = said_lines(text);
  return !lines.empty() && equals_ignore_ascii_case(lines.front(), "hevc");
}

bool input_is_hevc(const fs::path& file) { return input_is_hevc(file, MediaTools{.find_ffprobe = managed_ffprobe}); }

Status mux_video_audio(const fs::path& video, const fs::path& audio, const fs::path& output, const MediaTools& tools) {
  if (!tools.ffmpeg) return fail(Failure(FailureKind::ToolMissing, "ffmpeg not found — cannot merge/mux streams"));
  std::vector<std::string> args = {"-i",  path_text(video), "-i", path_text(audio), "-map", "0:v", "-map", "1:a", "-c",
                                   "copy"};
  if (input_is_hevc(video, tools)) args.insert(args.end(), {"-tag:v", "hvc1"});
  args.insert(args.end(), {"-movflags", "+faststart", "-y", path_text(output)});
  fmt::print(stderr, "[merge] ffmpeg mux: video={} audio={} -> {}\n", path_text(video), path_text(audio),
             path_text(output));
  auto ran = run_process({.program = *tools.ffmpeg, .args = args, .out = ChildOutput::Discard});
  if (!ran) {
    remove_quietly(output);
    return fail("ffmpeg spawn: " + ran.error());
  }
  if (!ran->exit.success()) {
    remove_quietly(output);
    const std::string code = ran->exit.signaled ? "None" : fmt::format("Some({})", ran->exit.code);
    return fail(fmt::format("ffmpeg mux failed (code {}): {}", code, trim_unicode(utf8_lossy(ran->err))));
  }
  return {};
}

Result<fs::path> remux_to_mp4(const fs::path& ts, const MediaTools& tools) {
  if (!tools.ffmpeg) return fail(Failure(FailureKind::ToolMissing, "ffmpeg not found"));
  fs::path mp4 = ts;
  mp4.replace_extension("mp4");
  std::vector<std::string> args = {"-i", ts.string(), "-c", "copy", "-movflags", "+faststart"};
  if (input_is_hevc(ts, tools)) args.insert(args.end(), {"-tag:v", "hvc1"});
  args.insert(args.end(), {"-y", mp4.string()});
  auto ran = run_process({.program = *tools.ffmpeg, .args = args, .out = ChildOutput::Discard});
  if (!ran) return fail("ffmpeg spawn: " + ran.error());
  if (!ran->exit.success()) {
    remove_quietly(mp4);
    const std::string code = ran->exit.signaled ? "None" : fmt::format("Some({})", ran->exit.code);
    return fail(fmt::format("ffmpeg remux failed (code {}): {}", code, ffmpeg_reason(utf8_lossy(ran->err))));
  }
  return mp4;
}

std::optional<fs::path> try_remux_to_mp4(const fs::path& ts, const MediaTools& tools) {
  auto mp4 = remux_to_mp4(ts, tools);
  if (!mp4) return std::nullopt;
  return std::move(*mp4);
}

std::optional<fs::path> try_remux_to_mp4(const fs::path& ts) {
  return try_remux_to_mp4(
      ts, MediaTools{.ffmpeg = find_app_binary(kAppBundleId, "ffmpeg"), .find_ffprobe = managed_ffprobe});
}

bool is_mpeg_ts(const fs::path& file) {
  auto head = read_head(file, kTsPacket + 1);
  if (!head || head->empty() || (*head)[0] != 0x47) return false;
  return head->size() <= kTsPacket || (*head)[kTsPacket] == 0x47;
}

}  // namespace mivo::m3u8
