#include "live_remux.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/fault.hpp"
#include "mivo/text.hpp"

#include "file_writes.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunk = 256 * 1024;

fs::path mp4_of(fs::path ts) { return ts.replace_extension("mp4"); }

}  // namespace

LiveRemux::LiveRemux(fs::path segments_dir, std::uint64_t count, fs::path ts_path,
                     std::shared_future<MediaTools> tools)
    : segments_dir_(std::move(segments_dir)),
      ts_path_(std::move(ts_path)),
      mp4_path_(mp4_of(ts_path_)),
      tools_(std::move(tools)),
      ready_(count, false) {
  feeder_ = std::thread([this] { run_guarded("m3u8 live remux feeder", [this] { feed(); }); });
}

LiveRemux::~LiveRemux() {
  if (feeder_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      aborted_ = true;
      // Wakes a feeder blocked on a full input.
      if (ffmpeg_) ffmpeg_->interrupt_input();
    }
    changed_.notify_all();
    feeder_.join();
  }
  if (!finished_) {
    std::error_code ec;
    fs::remove(ts_path_, ec);
    fs::remove(mp4_path_, ec);
  }
}

void LiveRemux::segment_ready(std::uint64_t index) {
  {
    std::lock_guard lock(mutex_);
    if (index < ready_.size()) ready_[index] = true;
  }
  changed_.notify_all();
}

bool LiveRemux::wait_for(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return aborted_ || ready_[index]; });
  return !aborted_;
}

bool LiveRemux::start_ffmpeg(bool hevc) {
  const std::optional<fs::path>& ffmpeg = tools_.get().ffmpeg;
  if (!ffmpeg) return false;
  std::vector<std::string> args = {"-i", "pipe:0", "-c", "copy", "-movflags", "+faststart"};
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  args.insert(args.end(), {"-y", mp4_path_.string()});
  auto child = ChildProcess::start(
      {.program = *ffmpeg, .args = args, .out = ChildOutput::Discard, .err = ChildOutput::Discard, .input = true});
  if (!child) return false;
  std::lock_guard lock(mutex_);
  ffmpeg_.emplace(std::move(*child));
  return true;
}

void LiveRemux::stop_ffmpeg() {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    child.swap(ffmpeg_);
  }
  if (child) child->stop();
  std::error_code ec;
  fs::remove(mp4_path_, ec);
}

void LiveRemux::feed() {
  if (ready_.empty() || !wait_for(0)) return;
  const auto segment = [&](std::uint64_t i) { return segments_dir_ / fmt::format("{:06}.ts", i); };
  bool remuxing = start_ffmpeg(input_is_hevc(segment(0), tools_.get()));

  int out = ::open(ts_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    concatenated_ = fail(fmt::format("create output file: {}", os_error_text(errno)));
    stop_ffmpeg();
    return;
  }
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < ready_.size(); ++i) {
    if (!wait_for(i)) break;
    const fs::path file = segment(i);
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      concatenated_ = fail(fmt::format("open segment {}: {}", utf8_lossy(file.string()), os_error_text(errno)));
      break;
    }
    while (true) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        concatenated_ = fail(fmt::format("read: {}", os_error_text(errno)));
        break;
      }
      if (n == 0) break;
      if (auto written = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
        concatenated_ = fail(fmt::format("write: {}", written.error()));
        break;
      }
      total += static_cast<std::uint64_t>(n);
      // A remux that gave up leaves the concatenation going on alone.
      if (remuxing && !ffmpeg_->write_input(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        remuxing = false;
      }
    }
    ::close(in);
    if (!concatenated_) break;
  }
  if (::close(out) != 0 && concatenated_) concatenated_ = fail(fmt::format("flush: {}", os_error_text(errno)));

  bool aborted;
  {
    std::lock_guard lock(mutex_);
    aborted = aborted_;
  }
  if (aborted || !concatenated_ || !remuxing) {
    stop_ffmpeg();
    if (concatenated_ && !aborted) concatenated_ = total;
    return;
  }
  concatenated_ = total;
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    child.swap(ffmpeg_);
  }
  // The end of its input makes ffmpeg write the MP4 out.
  remux_ok_ = child->wait().exit.success();
  if (!remux_ok_) {
    std::error_code ec;
    fs::remove(mp4_path_, ec);
  }
}

LiveRemux::Result LiveRemux::finish() {
  {
    // The download succeeded, so every segment file is there.
    std::lock_guard lock(mutex_);
    std::fill(ready_.begin(), ready_.end(), true);
  }
  changed_.notify_all();
  feeder_.join();
  finished_ = true;
  return Result{concatenated_, remux_ok_ ? std::optional<fs::path>(mp4_path_) : std::nullopt};
}

}  // namespace mivo::m3u8
