#include "live_remux.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/fault.hpp"
#include "mivo/unique_fd.hpp"

#include "file_writes.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 256 * 1024;

LiveRemux::LiveRemux(fs::path segments_dir, std::vector<std::uint64_t> indices, fs::path ts_path,
                     std::shared_future<MediaTools> tools)
    : segments_dir_(std::move(segments_dir)),
      ts_path_(std::move(ts_path)),
      mp4_path_(fs::path(ts_path_).replace_extension("mp4")),
      tools_(std::move(tools)),
      indices_(std::move(indices)),
      ready_(indices_.empty() ? 0 : *std::max_element(indices_.begin(), indices_.end()) + 1, false) {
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

bool LiveRemux::start_ffmpeg(const fs::path& ffmpeg, bool hevc) {
  std::vector<std::string> args = {"-i", "pipe:0", "-c", "copy", "-movflags", "+faststart"};
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  args.insert(args.end(), {"-y", mp4_path_.string()});
  auto child = ChildProcess::start(
      {.program = ffmpeg, .args = args, .out = ChildOutput::Discard, .err = ChildOutput::Discard, .input = true});
  if (!child) return false;
  std::lock_guard lock(mutex_);
  ffmpeg_.emplace(std::move(*child));
  return true;
}

std::optional<ChildProcess> LiveRemux::take_ffmpeg() {
  std::lock_guard lock(mutex_);
  return std::exchange(ffmpeg_, std::nullopt);
}

void LiveRemux::feed() {
  if (indices_.empty() || !wait_for(indices_.front())) return;
  const auto segment = [&](std::uint64_t i) { return segments_dir_ / fmt::format("{:06}.ts", i); };
  const MediaTools& tools = tools_.get();

  // One sink: ffmpeg's input, else the TS file. A remux that cannot start
  // or gives up ends the live work; the pipeline then joins the segments
  // the usual way.
  const bool concatenating = !tools.ffmpeg;
  UniqueFd ts;
  if (concatenating) {
    ts = UniqueFd(::open(ts_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!ts) return;
  } else if (!start_ffmpeg(*tools.ffmpeg, input_is_hevc(segment(indices_.front()), tools))) {
    return;
  }
  std::vector<char> buffer(concatenating ? kChunk : 0);
  // One segment file into the sink: to ffmpeg straight from the file's
  // pages (the bytes never pass through this process), else through the
  // buffer into the TS file.
  const auto put = [&](int in, std::uint64_t size) {
    if (!concatenating) return ffmpeg_->send_file_input(in, 0, size);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      if (!write_all(ts.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), ts_path_)) return false;
    }
  };

  std::uint64_t total = 0;
  bool whole = true;
  for (std::uint64_t i : indices_) {
    if (!wait_for(i)) {
      whole = false;
      break;
    }
    UniqueFd in(::open(segment(i).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    whole = in && ::fstat(in.get(), &st) == 0 && put(in.get(), static_cast<std::uint64_t>(st.st_size));
    if (!whole) break;
    total += static_cast<std::uint64_t>(st.st_size);
  }

  if (concatenating) {
    whole = ::close(ts.release()) == 0 && whole;
  } else if (std::optional<ChildProcess> child = take_ffmpeg(); whole) {
    // The end of its input makes ffmpeg write the MP4 out.
    whole = child->wait().exit.success();
  } else if (child) {
    child->stop();
  }
  const fs::path& made = concatenating ? ts_path_ : mp4_path_;
  if (whole) {
    result_ = Result{made, total};
  } else {
    std::error_code ec;
    fs::remove(made, ec);
  }
}

LiveRemux::Result LiveRemux::finish() {
  {
    // The download succeeded, so every segment file is there, including
    // those an earlier run left, which nobody announced.
    std::lock_guard lock(mutex_);
    std::fill(ready_.begin(), ready_.end(), true);
  }
  changed_.notify_all();
  feeder_.join();
  finished_ = true;
  return result_;
}

}  // namespace mivo::m3u8
