// The HLS download pipeline: playlist, preview server, advertisement
// probes, segment download, cut decision, merge and remux, in that order.
#include "mivo/m3u8.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "mivo/app_binary.hpp"
#include "mivo/fault.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/m3u8_ad_probe.hpp"
#include "mivo/m3u8_merge.hpp"
#include "mivo/m3u8_source.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

#include "live_remux.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kCutDecisionDelayMs = 500;
constexpr std::uint64_t kPreviewMediaSegments = 3;
constexpr std::size_t kProbesAtOnce = 2;

// The advertisement probes of one download: a few at a time, each waiting
// for one ffprobe, so a playlist of hundreds of groups does not start
// hundreds of processes at once. The pipeline waits for any still queued or
// running before it returns.
class ProbeTasks {
 public:
  explicit ProbeTasks(std::size_t max_running) : max_running_(std::max<std::size_t>(1, max_running)) {}
  ProbeTasks(const ProbeTasks&) = delete;
  ProbeTasks& operator=(const ProbeTasks&) = delete;
  ~ProbeTasks() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  void launch(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(body));
    if (running_ >= max_running_) return;  // a running one takes it next
    ++running_;
    threads_.emplace_back([this] { run_guarded("m3u8 ad probe", [this] { drain(); }); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> body;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          --running_;
          return;
        }
        body = std::move(queue_.front());
        queue_.pop_front();
      }
      body();
    }
  }

  const std::size_t max_running_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;
};

bool cancelled(const M3u8Request& request) { return request.cancel && request.cancel->load(); }

void remove_segment_files(const std::vector<fs::path>& files, const fs::path& folder) {
  cleanup_segments(files);
  std::error_code ec;
  fs::remove(folder, ec);
}

ToolLookup tool_lookup(const M3u8Environment& env) {
  return env.find_tool ? env.find_tool : [](std::string_view tool) { return find_app_binary(kAppBundleId, tool); };
}

// ffmpeg is looked up (and validated, by running it) at once; ffprobe only
// when a question needs it (the codec of a head that does not tell), since
// most downloads never do and validating it costs a process start.
MediaTools find_tools(const M3u8Environment& env) {
  const ToolLookup lookup = tool_lookup(env);
  struct Once {
    std::once_flag flag;
    std::optional<fs::path> path;
  };
  auto ffprobe = std::make_shared<Once>();
  MediaTools tools;
  tools.ffmpeg = lookup("ffmpeg");
  tools.find_ffprobe = [lookup, ffprobe] {
    std::call_once(ffprobe->flag, [&] { ffprobe->path = lookup("ffprobe"); });
    return ffprobe->path;
  };
  return tools;
}

// The file begins as an MP4 box (fragmented MP4 segments, or their
// initialisation section): only ffmpeg makes a file that plays of those.
bool starts_as_mp4(const fs::path& file) {
  std::array<char, 8> head{};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(head.data(), head.size())) return false;
  const std::string_view box(head.data() + 4, 4);
  for (std::string_view known : {"ftyp", "styp", "moof", "sidx", "emsg", "moov", "mdat", "free"}) {
    if (box == known) return true;
  }
  return false;
}

// Advertisement ranges over the playlist's positions as positions in the
// list of fetched files, which leaves the gaps out.
std::vector<AdRange> ranges_over_files(const MediaPlaylist& playlist, const std::vector<AdRange>& ranges) {
  std::vector<std::uint64_t> before(playlist.segments.size() + 1, 0);  // fetched files before each position
  for (std::size_t i = 0; i < playlist.segments.size(); ++i)
    before[i + 1] = before[i] + (playlist.segments[i].gap ? 0 : 1);
  const auto at = [&](std::uint64_t position) {
    return before[std::min<std::uint64_t>(position, playlist.segments.size())];
  };
  std::vector<AdRange> out;
  for (const AdRange& r : ranges) {
    if (at(r.first) < at(r.second)) out.emplace_back(at(r.first), at(r.second));
  }
  return out;
}

// The work folder's first failure to be made, with its disk kind.
Failure folder_failure(std::string_view what, const std::error_code& ec, const fs::path& folder) {
  return disk_failure(fmt::format("{}: {}", what, os_error_text(ec.value())), ec.value(), folder);
}

PlaylistSource playlist_source(const M3u8Request& request, const M3u8Environment& env) {
  PlaylistSource source{request.url,
                        HeaderMap::from_list(request.headers),
                        CredentialScope::for_url(request.url),
                        request.payload,
                        request.cancel,
                        env.payload_race_timeout};
  source.refresh = request.refresh_playlist;
  return source;
}

// Segment answers that a fresh playlist may mend: the server refused the
// (signed) segment URLs, not the stream's encryption method.
bool refused_segment_urls(const Failure& error, const MediaPlaylist& playlist,
                          const std::optional<MediaPlaylist>& audio) {
  const bool refused = error.is(FailureKind::LinkExpired) || error.is(FailureKind::Protected) ||
                       is_protected_http_error(error) ||
                       (error.is(FailureKind::HttpStatus) && error.http_status == 410);
  if (!refused) return false;
  auto unsupported_method = [](const MediaPlaylist& p) {
    return std::any_of(p.segments.begin(), p.segments.end(),
                       [](const Segment& s) { return s.encryption && s.encryption->method != "AES-128"; });
  };
  return !unsupported_method(playlist) && !(audio && unsupported_method(*audio));
}

// One run of the pipeline in the work folder. `refused_cached_urls` tells
// the caller that it failed on segment URLs taken from the cache which the
// server refused.
Result<M3u8Outcome> run_pipeline(const M3u8Request& request, const fs::path& work_dir, const M3u8Environment& env,
                                 bool& refused_cached_urls) {
  Clock& clock = env.clock != nullptr ? *env.clock : steady_clock();
  const CancelFlag cancel = request.cancel;
  const ProgressFn& progress = request.progress;

  // Each tool is validated by running it once, which takes as long as
  // several segment requests: that runs beside the playlist and the first
  // segments, and only what needs a tool waits for it.
  const std::shared_future<MediaTools> tools_lookup =
      std::async(std::launch::async, [&env] { return find_tools(env); }).share();

  HttpClient client;
  if (progress) progress("fetching_playlist", 0, 0, 0);

  const PlaylistSource source = playlist_source(request, env);
  auto obtained = obtain_stream(client, source, work_dir);
  if (!obtained) return fail(std::move(obtained).error());
  const MediaPlaylist playlist = std::move(obtained->video);
  const std::optional<MediaPlaylist> audio = std::move(obtained->audio);

  // A video-only variant with its sound beside it can only become one file
  // through ffmpeg; without it the download would end as a silent video.
  if (audio && !tools_lookup.get().ffmpeg) {
    return fail(Failure(FailureKind::ToolMissing, std::string(kSeparateAudioNeedsFfmpeg)));
  }

  const fs::path segments_dir = work_dir / kSegmentsDir;
  const fs::path audio_segments_dir = work_dir / kAudioDir / kSegmentsDir;
  // Gaps are neither fetched nor counted.
  const std::uint64_t video_count = fetched_segment_count(playlist);
  const std::uint64_t segment_count = video_count + (audio ? fetched_segment_count(*audio) : 0);
  if (progress) {
    std::uint64_t present = std::min<std::uint64_t>(count_segment_files(segments_dir), video_count);
    if (audio) {
      present += std::min<std::uint64_t>(count_segment_files(audio_segments_dir), fetched_segment_count(*audio));
    }
    progress("downloading", present, segment_count, 0);
  }

  // Probes are declared first so that they end after everything they use.
  ProbeTasks probes(kProbesAtOnce);
  std::optional<HlsPreviewServer> preview;
  SegmentCallbacks callbacks;
  if (request.preview_hook) {
    std::vector<PreviewSegment> entries;
    entries.reserve(playlist.segments.size());
    for (const Segment& s : playlist.segments) entries.push_back({s.index, s.duration, s.is_init, s.gap});
    auto started = HlsPreviewServer::start(entries, segments_dir);
    if (started) {
      preview.emplace(std::move(*started));
      const std::string url = preview->playlist_url();
      fmt::print(stderr, "[preview] server ready at {}\n", redact_query(url));
      auto fired = std::make_shared<std::atomic<bool>>(false);
      callbacks.segment_ready = [state = preview->state(), url, fired,
                                 hook = request.preview_hook](std::uint64_t index) {
        state->mark_ready(index);
        if (fired->load()) return;
        std::uint64_t ready = state->ready_media_prefix();
        if (ready < kPreviewMediaSegments) return;
        bool expected = false;
        if (!fired->compare_exchange_strong(expected, true)) return;
        fmt::print(stderr, "[preview] {} media segments ready, signalling UI\n", ready);
        hook(url);
      };
    } else {
      fmt::print(stderr, "[preview] failed to start server: {}\n", started.error().text);
    }
  }

  if (progress) {
    callbacks.progress = [progress, segment_count](std::uint64_t done, std::uint64_t, std::uint64_t bytes) {
      progress("downloading", done, segment_count, bytes);
    };
  }

  // The cut works on video segment positions, which say nothing about where
  // the separate audio's segments lie: such a stream is kept whole, its
  // sound in step with its picture.
  const bool detection_active = request.ad_hooks.has_value() && playlist.has_discontinuity && !audio;
  fmt::print(stderr, "[ad] detection_active={} has_discontinuity={} ad_hooks={}\n", detection_active,
             playlist.has_discontinuity, request.ad_hooks.has_value());
  if (audio && request.ad_hooks && playlist.has_discontinuity) {
    fmt::print(stderr, "[ad] detection off: the stream's audio is a separate rendition\n");
  }
  if (detection_active) {
    auto detector = std::make_shared<SharedAdDetector>(playlist);
    fmt::print(stderr, "[ad] detector created with {} groups\n", detector->detector.groups().size());
    callbacks.first_of_group = [&probes, detector, ffprobe = fs::path(request.ad_hooks->ffprobe_path),
                                on_ranges = request.ad_hooks->on_ad_ranges](std::uint64_t, std::uint64_t disc_index,
                                                                            const fs::path& file) {
      probes.launch([=] {
        AdRangesFn report = [&on_ranges](const std::vector<AdRange>& ranges) {
          if (on_ranges) on_ranges(ranges);
        };
        probe_group(ffprobe, detector, report, disc_index, file);
      });
    };
  }

  // Without a cut decision to wait for, the MP4 remux (without ffmpeg, the
  // TS file) is made while the segments arrive.
  const fs::path ts_path = work_dir / fmt::format("{}.ts", request.name);
  const bool has_init =
      std::any_of(playlist.segments.begin(), playlist.segments.end(), [](const Segment& s) { return s.is_init; });
  std::unique_ptr<LiveRemux> live;
  if (!detection_active && !has_init && !audio) {
    std::vector<std::uint64_t> fed;
    fed.reserve(video_count);
    for (const Segment& s : playlist.segments) {
      if (!s.gap) fed.push_back(s.index);
    }
    live = std::make_unique<LiveRemux>(segments_dir, std::move(fed), ts_path, tools_lookup);
    callbacks.segment_ready = [preview_ready = std::move(callbacks.segment_ready), live = live.get()](std::uint64_t i) {
      if (preview_ready) preview_ready(i);
      live->segment_ready(i);
    };
  }

  SegmentJob job;
  job.playlist = &playlist;
  job.headers = request.headers;
  job.scope = source.scope;
  job.folder = segments_dir;
  job.concurrency = request.segment_concurrency;
  job.cancel = cancel;
  job.callbacks = std::move(callbacks);
  job.clock = &clock;
  job.max_segment_bytes = env.max_segment_bytes;
  job.disk_reserve = env.disk_reserve;
  if (audio) job.audio = AudioTrack{&*audio, audio_segments_dir};
  auto downloaded = download_stream_segments(job);
  if (!downloaded) {
    refused_cached_urls = obtained->from_cache && refused_segment_urls(downloaded.error(), playlist, audio);
    return fail(std::move(downloaded).error());
  }
  const std::vector<fs::path> files = std::move(downloaded->video);
  const std::vector<fs::path> audio_files = std::move(downloaded->audio);
  MediaTools tools = tools_lookup.get();

  // A pause now keeps every segment on disk for the next run.
  if (cancelled(request)) return fail(Failure::cancelled());

  // Fragmented MP4 plays only as what ffmpeg makes of it: without ffmpeg
  // the user is offered it first, as for a TS result; without it still,
  // the download fails and keeps its segments for a retry.
  const bool fragmented = !files.empty() && starts_as_mp4(files.front());
  if (fragmented && !tools.ffmpeg) {
    live.reset();  // what it joined without ffmpeg would not play
    if (request.offer_ffmpeg && request.offer_ffmpeg()) tools = find_tools(env);
    if (!tools.ffmpeg) return fail(Failure(FailureKind::ToolMissing, std::string(kFragmentedMp4NeedsFfmpeg)));
  }
  if (preview) preview->finalize();
  if (progress) progress("merging", 0, 0, 0);
  if (detection_active) clock.sleep_ms(kCutDecisionDelayMs, *cancel);

  std::vector<AdRange> ranges;
  bool cut = false;
  if (detection_active && request.ad_hooks->take_cut_decision) {
    std::tie(cut, ranges) = request.ad_hooks->take_cut_decision();
  }
  const bool cut_ads = cut && !ranges.empty();

  M3u8Outcome outcome;
  const std::uint64_t gaps = playlist.segments.size() - video_count;
  if (playlist.live) {
    fmt::print(stderr, "[m3u8] live stream: saved the {} segments its playlist listed\n", playlist.segments.size());
    outcome.warning = std::string(kLivePartialWarning);
  } else if (gaps > 0) {
    fmt::print(stderr, "[m3u8] {} segments marked as gaps were left out\n", gaps);
    outcome.warning = std::string(kStreamGapsWarning);
  }
  // A successful run hands its preview server on, still running, for the
  // caller to keep or drop; once the segments are merged away it answers
  // their requests with 404.
  outcome.preview = std::move(preview);
  if (audio) {
    // Both streams are concatenated, then joined by stream copy; the
    // segments stay until the MP4 is made, so a failed join resumes.
    const fs::path audio_path = work_dir / kAudioDir / fmt::format("{}.audio", request.name);
    const fs::path mp4_path = work_dir / fmt::format("{}.mp4", request.name);
    auto video_bytes = concat_segments(files, ts_path);
    if (!video_bytes) return fail(std::move(video_bytes).error());
    auto audio_bytes = concat_segments(audio_files, audio_path);
    if (!audio_bytes) return fail(std::move(audio_bytes).error());
    auto joined = mux_video_audio(ts_path, audio_path, mp4_path, tools);
    std::error_code ec;
    fs::remove(ts_path, ec);
    fs::remove(audio_path, ec);
    if (!joined) return fail(std::move(joined).error());
    remove_segment_files(files, segments_dir);
    remove_segment_files(audio_files, audio_segments_dir);
    fs::remove_all(work_dir / kAudioDir, ec);
    outcome.path = mp4_path;
    outcome.bytes = *video_bytes + *audio_bytes;
    return outcome;
  }
  // A live join that failed leaves the segments to the usual way below.
  if (LiveRemux::Result joined = live ? live->finish() : LiveRemux::Result{}; joined.file) {
    remove_segment_files(files, segments_dir);
    outcome.path = *joined.file;
    outcome.bytes = joined.bytes;
    return outcome;
  }
  // The cut is on playlist positions; the files leave the gaps out.
  if (cut_ads && gaps > 0) ranges = ranges_over_files(playlist, ranges);
  if (cut_ads) {
    if (auto merged = merge_runs_to_mp4(files, ranges, work_dir, request.name, tools)) {
      remove_segment_files(files, segments_dir);
      outcome.path = merged->path;
      outcome.bytes = merged->bytes;
      return outcome;
    }
  }

  auto written = cut_ads ? concat_segments_filtered(files, ranges, ts_path) : concat_segments(files, ts_path);
  if (!written) return fail(std::move(written).error());

  outcome.bytes = *written;
  std::error_code ec;
  if (auto mp4 = remux_to_mp4(ts_path, tools)) {
    fs::remove(ts_path, ec);
    outcome.path = *mp4;
  } else if (tools.ffmpeg && (has_init || fragmented || !is_mpeg_ts(ts_path))) {
    // Only MPEG-TS plays as a byte concatenation; fragmented MP4 needs the
    // remux, so its failure is the download's, and the segments stay for
    // a retry.
    fs::remove(ts_path, ec);
    return fail(std::move(mp4).error());
  } else {
    outcome.path = ts_path;
  }
  remove_segment_files(files, segments_dir);
  return outcome;
}

}  // namespace

Result<M3u8Outcome> download_m3u8_inner(const M3u8Request& given, const fs::path& work_dir,
                                        const M3u8Environment& env) {
  M3u8Request request = given;
  if (!request.cancel) request.cancel = std::make_shared<std::atomic<bool>>(false);
  bool refused_cached_urls = false;
  auto first = run_pipeline(request, work_dir, env, refused_cached_urls);
  if (first || !refused_cached_urls) return first;
  // Signed segment URLs of a cached playlist expire: the server's playlist
  // of now carries fresh ones. The downloader gave the stream up by setting
  // the cancel flag (a pause would have ended it "cancelled"), which the
  // second run clears.
  fmt::print(stderr, "[m3u8] cached segment URLs refused ({}), fetching the playlist again\n", first.error().text);
  request.cancel->store(false);
  HttpClient client;
  if (auto fresh = refresh_stream(client, playlist_source(request, env), work_dir); !fresh) {
    request.cancel->store(true);
    return first;
  }
  request.refresh_playlist = false;
  return run_pipeline(request, work_dir, env, refused_cached_urls);
}

Result<M3u8Outcome> download_m3u8(const M3u8Request& request, const M3u8Environment& env) {
  std::error_code ec;
  fs::create_directories(request.output_dir, ec);
  if (ec) return fail(folder_failure("create output dir", ec, request.output_dir));
  const fs::path work_dir = work_dir_for(request.output_dir, request.name);
  fs::create_directories(work_dir, ec);
  if (ec) return fail(folder_failure("create .mvd dir", ec, work_dir));
  set_macos_package_bit(work_dir);

  auto inner = download_m3u8_inner(request, work_dir, env);
  if (!inner) return inner;
  M3u8Outcome outcome = std::move(*inner);

  const fs::path destination = request.output_dir / outcome.path.filename();
  fs::rename(outcome.path, destination, ec);
  if (ec) {
    fs::copy_file(outcome.path, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return outcome;  // the file stays in the work folder, which stays too
    std::error_code ignored;
    fs::remove(outcome.path, ignored);
  }
  outcome.path = destination;
  // The finished file is stored with its task before the work folder
  // goes: a stop in between leaves a download the next start finds done,
  // never one it fetches again. A store that does not take it keeps the
  // work folder.
  if (request.record_output && !request.record_output(destination)) {
    fmt::print(stderr, "[m3u8] work folder kept, the store has not taken the finished file yet: {}\n",
               utf8_lossy(work_dir.string()));
    return outcome;
  }
  fs::remove_all(work_dir, ec);
  return outcome;
}

}  // namespace mivo::m3u8
