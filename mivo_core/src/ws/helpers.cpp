// The small rules of a browser request: headers, handler, domain, DASH
// test and the HLS progress reporter.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "mivo/credential_headers.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"
#include "mivo/ws_request.hpp"

namespace mivo::ws {

Headers download_headers(const std::vector<HeaderPair>& captured) {
  Headers out;
  for (const auto& pair : captured) {
    std::string_view name = pair.name;
    while (name.starts_with(':')) name.remove_prefix(1);
    if (equals_ignore_ascii_case(name, "accept-encoding")) continue;
    out.emplace_back(pair.name, pair.value);
  }
  out.emplace_back("accept-encoding", "identity");
  return out;
}

namespace {

// The shortest time between two progress reports of one task.
constexpr auto kReportPace = std::chrono::milliseconds(500);

std::optional<std::string> host_of(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->host().empty()) return std::nullopt;
  return std::string(parsed->host());
}

}  // namespace

Headers headers_for_target(const Headers& headers, std::string_view source, std::string_view target) {
  auto from = host_of(source);
  auto to = host_of(target);
  if (from && to && *from == *to) return headers;
  Headers out;
  for (const auto& header : headers)
    if (!is_credential_header(header.first)) out.push_back(header);
  return out;
}

std::string choose_handler(std::string_view url, const std::optional<std::string>& plugin_id) {
  if (is_dash_url(url)) return "yt-dlp";
  if (plugin_id && plugin_id->size() == 20) {
    if (*plugin_id == kHlsPluginId) return "m3u8";
    if (*plugin_id == kYtdlpPluginId) return "yt-dlp";
  }
  return m3u8::is_m3u8_url(url) ? "m3u8" : "yt-dlp";
}

std::optional<std::string> extract_domain(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(start + 2);
  if (auto second = rest.find("//"); second != std::string_view::npos) rest = rest.substr(0, second);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  if (rest.empty()) return std::nullopt;
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

bool is_dash_url(std::string_view url) {
  std::string_view before = url.substr(0, url.find('?'));
  return before.ends_with(".mpd");
}

HlsProgressReporter::HlsProgressReporter(Report report, Now now) : report_(std::move(report)), now_(std::move(now)) {
  last_report_ = last_sample_ = now_();
}

void HlsProgressReporter::operator()(std::string_view phase, std::uint64_t done, std::uint64_t total,
                                     std::uint64_t bytes) {
  if (phase == "merging") {
    {
      std::lock_guard lock(report_mutex_);
      if (finished_) return;
      held_.reset();
    }
    held_call_.cancel();
    report_(0, 0, 0.9);
    return;
  }
  if (phase != "downloading" || total == 0) return;
  auto now = now_();
  {
    std::lock_guard lock(report_mutex_);
    if (finished_) return;
    if (done < total && now - last_report_ < kReportPace) {
      held_ = Counts{done, total, bytes};
      held_call_.hold(last_report_ + kReportPace - now, [this] { send_held(); });
      return;
    }
    held_.reset();
  }
  report(now, Counts{done, total, bytes}, false);
}

void HlsProgressReporter::report(Clock::time_point now, Counts counts, bool held) {
  std::lock_guard sample_lock(sample_mutex_);
  std::lock_guard speed_lock(speed_mutex_);
  // A held report that a newer one overtook would step the card back.
  if (held && counts.done < reported_done_) return;
  const std::uint64_t previous = last_bytes_.exchange(counts.bytes);
  const std::uint64_t delta = counts.bytes > previous ? counts.bytes - previous : 0;
  const double dt = std::chrono::duration<double>(now - last_sample_).count();
  if (counts.bytes > previous && dt > 0.3) {
    last_sample_ = now;
    const double rate = static_cast<double>(delta) / dt;
    speed_ = speed_ < 1.0 ? rate : 0.3 * rate + 0.7 * speed_;
  } else if (counts.bytes <= previous) {
    last_sample_ = now;
    speed_ /= 2;
  }
  {
    std::lock_guard lock(report_mutex_);
    last_report_ = now;
  }
  reported_done_ = std::max(reported_done_, counts.done);
  const double progress = static_cast<double>(counts.done) / static_cast<double>(counts.total) * 0.9;
  report_(static_cast<std::uint64_t>(speed_), counts.bytes, progress);
}

void HlsProgressReporter::send_held() {
  std::optional<Counts> counts;
  {
    std::lock_guard lock(report_mutex_);
    if (finished_) return;
    counts = std::exchange(held_, std::nullopt);
  }
  if (counts) report(now_(), *counts, true);
}

void HlsProgressReporter::finish() {
  {
    std::lock_guard lock(report_mutex_);
    finished_ = true;
    held_.reset();
  }
  held_call_.close();
}

}  // namespace mivo::ws
