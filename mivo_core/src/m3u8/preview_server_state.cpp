/*
 * Keeps track of which segments of a download are ready and turns that into a playlist, a progress
 * report and waits for a single segment. The durations, gaps and init index are filled in by the
 * constructor and only read afterwards, so they are used without a lock, while the ready set has
 * its own mutex. Whoever changes something a waiter looks at makes the change first and then calls
 * notify_all, which wakes wait_ready to check again.
 */
#include "preview_server_state.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include <fmt/format.h>

namespace mivo::m3u8 {

PreviewState::PreviewState(const std::vector<PreviewSegment>& segments, std::filesystem::path segments_dir)
    : impl_(std::make_unique<Impl>()) {
  // Sized by the highest index, not by the number of segments: indexes 0, 1 and 4 give five
  // entries, with 2 and 3 left at 0.0. This also keeps the writes below in range, whatever order
  // the segments come in.
  if (!segments.empty()) impl_->durations.assign(std::ranges::max(segments, {}, &PreviewSegment::index).index + 1, 0.0);
  for (const PreviewSegment& s : segments) {
    impl_->durations[s.index] = s.duration;
    if (s.is_init) impl_->init_index = s.index;
    if (s.gap) impl_->gaps.insert(s.index);
  }
  impl_->segments_dir = std::move(segments_dir);
}

PreviewState::~PreviewState() = default;

void PreviewState::mark_ready(std::uint64_t index) {
  {
    // This lock ends before notify_all takes notify_mutex. wait_ready takes the two the other way
    // round, ready_mutex inside notify_mutex, so holding both here could deadlock.
    std::unique_lock lock(impl_->ready_mutex);
    impl_->ready.insert(index);
  }
  impl_->notify_all();
}

std::optional<std::uint64_t> PreviewState::init_index() const { return impl_->init_index; }

// Counts the media segments playable from the start without a break. Gaps neither end the run nor
// count, and the init segment must be ready but is not counted: with init 0, gap 2 and 0, 1, 3
// ready, the result is 2.
std::uint64_t PreviewState::ready_media_prefix() const {
  std::shared_lock lock(impl_->ready_mutex);
  std::uint64_t media = 0;
  for (std::uint64_t index = 0; index < impl_->durations.size(); ++index) {
    const bool gap = impl_->gaps.count(index) != 0;
    if (!gap && impl_->ready.count(index) == 0) break;
    if (!gap && index != impl_->init_index) ++media;
  }
  return media;
}

void PreviewState::Impl::notify_all() {
  {
    std::lock_guard lock(notify_mutex);
    // A counter rather than a flag, so each waiter can compare it with the value it saw and none
    // has to reset it.
    ++generation;
  }
  notify_cv.notify_all();
}

bool PreviewState::Impl::is_ready(std::uint64_t index) const {
  std::shared_lock lock(ready_mutex);
  return ready.count(index) != 0;
}

PreviewState::Impl::Wait PreviewState::Impl::wait_ready(std::uint64_t index,
                                                        std::chrono::steady_clock::time_point deadline) {
  const auto settled = [&]() -> std::optional<Wait> {
    // Readiness is checked first, so a segment that did arrive is still served after finalizing or
    // while stopping.
    if (is_ready(index)) return Wait::Ready;
    if (finalized.load(std::memory_order_acquire)) return Wait::Finalized;
    if (stopping.load()) return Wait::Stopping;
    return std::nullopt;
  };
  for (;;) {
    if (auto outcome = settled()) return *outcome;
    if (std::chrono::steady_clock::now() >= deadline) return Wait::TimedOut;
    std::unique_lock lock(notify_mutex);
    const std::uint64_t seen = generation;
    // A change made between the checks above and taking `seen` is caught
    // here; one made later bumps the generation and ends the wait.
    if (auto outcome = settled()) return *outcome;
    // Any change ends this wait, even another segment becoming ready, so the loop goes round and
    // checks again. The deadline is absolute and does not grow with such wake-ups.
    if (!notify_cv.wait_until(lock, deadline, [&] { return generation != seen; })) return Wait::TimedOut;
  }
}

std::string PreviewState::Impl::playlist_text(const std::function<std::string(std::uint64_t)>& segment_url) const {
  double longest = 0;
  for (double d : durations) {
    if (!std::isnan(d)) longest = std::max(longest, d);
  }
  // Converted only below 2^53, where the cast is defined and exact.
  const double whole = std::min(std::ceil(longest), 9007199254740992.0);
  // Rounded up and at least 1: a longest segment of 9.2 s gives 10, and a list of zero durations
  // gives 1.
  const auto target = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(whole));
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  text += fmt::format("#EXT-X-TARGETDURATION:{}\n", target);
  text += "#EXT-X-MEDIA-SEQUENCE:0\n";
  if (init_index) text += fmt::format("#EXT-X-MAP:URI=\"{}\"\n", segment_url(*init_index));
  for (std::uint64_t i = 0; i < durations.size(); ++i) {
    // The init segment is already named by EXT-X-MAP. Without one, `init_index` is empty and
    // equals no index, so nothing is skipped.
    if (i == init_index) continue;
    if (gaps.count(i) != 0) text += "#EXT-X-GAP\n";
    text += fmt::format("#EXTINF:{:.3f},\n{}\n", durations[i], segment_url(i));
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

std::string PreviewState::Impl::progress_json() const {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> furthest;
  {
    std::shared_lock lock(ready_mutex);
    count = ready.size();
    if (!ready.empty()) furthest = *ready.rbegin();
  }
  const std::uint64_t total = durations.size();
  double max_ready = 0;
  if (furthest && total > 0) {
    // mark_ready takes any index, so the furthest is capped to the last known segment. The sum
    // runs from the start up to it, whether or not those between are ready: four segments of 4 s
    // with 0 and 2 ready give 12.000.
    const std::uint64_t last = std::min(*furthest, total - 1);
    max_ready = std::accumulate(durations.begin(), durations.begin() + static_cast<std::ptrdiff_t>(last) + 1, 0.0);
  }
  const double total_seconds = std::accumulate(durations.begin(), durations.end(), 0.0);
  return fmt::format(R"({{"ready":{},"total":{},"max_ready_seconds":{:.3f},"total_seconds":{:.3f},"finalized":{}}})",
                     count, total, max_ready, total_seconds, finalized.load(std::memory_order_acquire));
}

}  // namespace mivo::m3u8
