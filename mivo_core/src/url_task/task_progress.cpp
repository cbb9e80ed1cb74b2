#include "mivo/task_progress.hpp"

#include <algorithm>

namespace mivo {

namespace {

constexpr double kWindowSeconds = std::chrono::duration<double>(SpeedEstimator::kWindow).count();

}  // namespace

std::uint64_t SpeedEstimator::add(std::chrono::steady_clock::time_point now, std::uint64_t cumulative) {
  std::lock_guard lock(mutex_);
  samples_.emplace_back(now, cumulative);
  auto age = [&](const auto& sample) {
    return std::max(0.0, std::chrono::duration<double>(now - sample.first).count());
  };
  samples_.erase(samples_.begin(),
                 std::ranges::find_if(samples_, [&](const auto& sample) { return age(sample) <= kWindowSeconds; }));
  if (samples_.size() <= 1) return 0;
  // However short the time, bytes that came in it came at that speed: a
  // stream fetched in 50 ms was fast, not still.
  const double oldest_age = age(samples_.front());
  if (oldest_age <= 0.0) return 0;
  const std::uint64_t base = samples_.front().second;
  const double delta = cumulative > base ? static_cast<double>(cumulative - base) : 0.0;
  return static_cast<std::uint64_t>(delta / oldest_age);
}

HlsProgressPacer::HlsProgressPacer(Report report, std::chrono::milliseconds interval, MonotonicClock& clock)
    : report_(std::move(report)), interval_(interval), clock_(clock), started_(clock_now()) {
  speed_.add(started_, 0);  // the run's start: its first report has a speed
}

HlsProgressPacer::~HlsProgressPacer() { finish(); }

void HlsProgressPacer::start_from(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  base_bytes_ = bytes;
}

void HlsProgressPacer::show_at_least(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  shown_bytes_ = std::max(shown_bytes_, bytes);
}

void HlsProgressPacer::operator()(std::string_view phase, std::uint64_t done, std::uint64_t total,
                                  std::uint64_t bytes) {
  if (phase == "merging") {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      held_.reset();
    }
    held_call_.cancel();
    report_(0, 0, 0.9);
    return;
  }
  if (phase != "downloading" || total == 0) return;
  const auto now = clock_now();
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // Workers read the count as they go: one that read it before another
  // counted its segment comes later with fewer, which is no step back.
  most_done_ = std::max(most_done_, done);
  done = most_done_;
  if (interval_.count() > 0) {
    // One slot stays free for the merging report, so that a run never sends
    // more reports than intervals have passed since it began.
    auto due = started_ + interval_ * static_cast<std::int64_t>(reports_ + 2);
    if (last_report_) due = std::max(due, *last_report_ + interval_);
    if (now < due) {
      held_ = Counts{done, total, bytes};
      held_call_.hold(due - now, [this] { send_held(); });
      return;
    }
  }
  send_locked(now, Counts{done, total, bytes});
}

void HlsProgressPacer::send_locked(Clock::time_point now, Counts counts) {
  ++reports_;
  last_report_ = now;
  held_.reset();
  last_ = counts;
  // The speed is this run's; the count adds what an earlier run left, and a
  // report that a later one overtook never steps it back.
  const std::uint64_t speed = speed_.add(now, counts.bytes);
  shown_bytes_ = std::max(shown_bytes_, base_bytes_ + counts.bytes);
  const double progress = static_cast<double>(counts.done) / static_cast<double>(counts.total) * 0.9;
  report_(speed, shown_bytes_, progress);
  if (speed > 0) held_call_.hold(SpeedEstimator::kWindow + interval_, [this] { send_stalled(); });
}

void HlsProgressPacer::send_held() {
  std::lock_guard lock(mutex_);
  if (finished_ || !held_) return;
  send_locked(clock_now(), *held_);
}

void HlsProgressPacer::send_stalled() {
  std::lock_guard lock(mutex_);
  if (finished_ || held_ || last_.total == 0) return;
  send_locked(clock_now(), last_);
}

void HlsProgressPacer::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    held_.reset();
  }
  held_call_.close();
}

}  // namespace mivo
