// The HLS download pipeline: playlist, preview server, advertisement
// probes, segment download, cut decision, merge and remux, in that order.
#include "mivo/m3u8.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "mivo/app_binary.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/m3u8_ad_probe.hpp"
#include "mivo/m3u8_merge.hpp"
#include "mivo/m3u8_source.hpp"
#include "mivo/sync.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

#include "live_remux.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kCutDecisionDelay{500};
constexpr std::uint64_t kPreviewMediaSegments = 3;
// The advertisement probes of one download run a few at a time, each
// waiting for one ffprobe, so a playlist of hundreds of groups does not
// start hundreds of processes at once.
constexpr std::size_t kProbesAtOnce = 2;

void remove_segment_files(const std::vector<fs::path>& files, const fs::path& folder) {
  cleanup_segments(files);
  std::error_code ec;
  fs::remove(folder, ec);
}

// ffmpeg is looked up (and validated, by running it) at once; ffprobe only
// when a question needs it (the codec of a head that does not tell), since
// most downloads never do and validating it costs a process start.
MediaTools find_tools(const M3u8Environment& env) {
  const ToolLookup lookup =
      env.find_tool ? env.find_tool : [](std::string_view tool) { return find_app_binary(kAppBundleId, tool); };
  struct Once {
    std::once_flag flag;
    std::optional<fs::path> path;
  };
  auto ffprobe = std::make_shared<Once>();
  return {.ffmpeg = lookup("ffmpeg"), .find_ffprobe = [lookup, ffprobe] {
            std::call_once(ffprobe->flag, [&] { ffprobe->path = lookup("ffprobe"); });
            return ffprobe->path;
          }};
}

// The file begins as an MP4 box (fragmented MP4 segments, or their
// initialisation section): only ffmpeg makes a file that plays of those.
bool starts_as_mp4(const fs::path& file) {
  std::array<std::uint8_t, 8> head{};
  std::ifstream in(file, std::ios::binary);
  return in.read(reinterpret_cast<char*>(head.data()), head.size()) && starts_with_mp4_box(head);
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
  return {.url = request.url,
          .headers = HeaderMap::from_list(request.headers),
          .scope = CredentialScope::for_url(request.url),
          .payload = request.payload,
          .cancel = request.cancel,
          .payload_race_timeout = env.payload_race_timeout,
          .refresh = request.refresh_playlist,
          .speed_limit = request.speed_limit};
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
    return std::ranges::any_of(p.segments,
                               [](const Segment& s) { return s.encryption && s.encryption->method != "AES-128"; });
  };
  return !unsupported_method(playlist) && !(audio && unsupported_method(*audio));
}

// The preview server over the segments folder, whose hook hears its URL
// once the first few media segments are there. None without a hook or
// when the server cannot start.
std::optional<HlsPreviewServer> start_preview(const M3u8Request& request, const MediaPlaylist& playlist,
                                              const fs::path& segments_dir, SegmentCallbacks& callbacks) {
  if (!request.preview_hook) return std::nullopt;
  std::vector<PreviewSegment> entries;
  entries.reserve(playlist.segments.size());
  for (const Segment& s : playlist.segments) entries.push_back({s.index, s.duration, s.is_init, s.gap});
  auto started = HlsPreviewServer::start(entries, segments_dir);
  if (!started) {
    fmt::print(stderr, "[preview] failed to start server: {}\n", started.error().text);
    return std::nullopt;
  }
  const std::string url = started->playlist_url();
  fmt::print(stderr, "[preview] server ready at {}\n", redact_query(url));
  auto fired = std::make_shared<std::atomic<bool>>(false);
  callbacks.segment_ready = [state = started->state(), url, fired, hook = request.preview_hook](std::uint64_t index) {
    state->mark_ready(index);
    if (fired->load()) return;
    std::uint64_t ready = state->ready_media_prefix();
    if (ready < kPreviewMediaSegments) return;
    bool expected = false;
    if (!fired->compare_exchange_strong(expected, true)) return;
    fmt::print(stderr, "[preview] {} media segments ready, signalling UI\n", ready);
    hook(url);
  };
  return std::move(*started);
}

// Whether the advertisement detection runs, and when it does, each
// discontinuity group's first segment is probed as it arrives. The cut
// works on video segment positions, which say nothing about where the
// separate audio's segments lie: such a stream is kept whole, its sound in
// step with its picture.
bool start_ad_detection(const M3u8Request& request, const MediaPlaylist& playlist, bool separate_audio,
                        ThreadPool& probes, SegmentCallbacks& callbacks) {
  const bool active = request.ad_hooks.has_value() && playlist.has_discontinuity && !separate_audio;
  fmt::print(stderr, "[ad] detection_active={} has_discontinuity={} ad_hooks={}\n", active, playlist.has_discontinuity,
             request.ad_hooks.has_value());
  if (separate_audio && request.ad_hooks && playlist.has_discontinuity) {
    fmt::print(stderr, "[ad] detection off: the stream's audio is a separate rendition\n");
  }
  if (!active) return false;
  auto detector = std::make_shared<SharedAdDetector>(playlist);
  fmt::print(stderr, "[ad] detector created with {} groups\n", detector->detector.groups().size());
  callbacks.first_of_group = [&probes, detector, ffprobe = fs::path(request.ad_hooks->ffprobe_path),
                              on_ranges = request.ad_hooks->on_ad_ranges](std::uint64_t, std::uint64_t disc_index,
                                                                          const fs::path& file) {
    probes.submit([=] { probe_group(ffprobe, detector, on_ranges, disc_index, file); });
  };
  return true;
}

// The MP4 remux (without ffmpeg, the TS file) made while the segments
// arrive, fed each one as it is ready.
std::unique_ptr<LiveRemux> start_live_remux(const MediaPlaylist& playlist, const fs::path& segments_dir,
                                            const fs::path& ts_path, const std::shared_future<MediaTools>& tools,
                                            SegmentCallbacks& callbacks) {
  std::vector<std::uint64_t> fed;
  for (const Segment& s : playlist.segments) {
    if (!s.gap) fed.push_back(s.index);
  }
  auto live = std::make_unique<LiveRemux>(segments_dir, std::move(fed), ts_path, tools);
  callbacks.segment_ready = [preview_ready = std::move(callbacks.segment_ready), live = live.get()](std::uint64_t i) {
    if (preview_ready) preview_ready(i);
    live->segment_ready(i);
  };
  return live;
}

// The advertisement ranges to leave out, over the fetched files (which
// leave the gaps out), once the last probes have had a moment: none
// without the detection or when the decision keeps them.
std::vector<AdRange> ranges_to_cut(const M3u8Request& request, const MediaPlaylist& playlist, bool detection_active,
                                   MonotonicClock& clock) {
  if (!detection_active) return {};
  clock.sleep_for(kCutDecisionDelay, request.cancel.get());
  if (!request.ad_hooks->take_cut_decision) return {};
  auto [cut, ranges] = request.ad_hooks->take_cut_decision();
  if (!cut) return {};
  const bool gaps = fetched_segment_count(playlist) < playlist.segments.size();
  return gaps ? ranges_over_files(playlist, ranges) : ranges;
}

// The warning the finished task shows: a live stream is only the part its
// playlist listed; gaps were left out.
std::optional<std::string> completion_warning(const MediaPlaylist& playlist) {
  const std::uint64_t gaps = playlist.segments.size() - fetched_segment_count(playlist);
  if (playlist.live) {
    fmt::print(stderr, "[m3u8] live stream: saved the {} segments its playlist listed\n", playlist.segments.size());
    return std::string(kLivePartialWarning);
  }
  if (gaps == 0) return std::nullopt;
  fmt::print(stderr, "[m3u8] {} segments marked as gaps were left out\n", gaps);
  return std::string(kStreamGapsWarning);
}

// Both streams are concatenated, then joined by stream copy into the MP4.
Result<MergedFile> join_video_and_audio(const StreamFiles& files, const fs::path& work_dir, const std::string& name,
                                        const fs::path& ts_path, const MediaTools& tools) {
  const fs::path audio_path = work_dir / kAudioDir / fmt::format("{}.audio", name);
  const fs::path mp4_path = work_dir / fmt::format("{}.mp4", name);
  auto video_bytes = concat_segments(files.video, ts_path);
  if (!video_bytes) return fail(std::move(video_bytes).error());
  auto audio_bytes = concat_segments(files.audio, audio_path);
  if (!audio_bytes) return fail(std::move(audio_bytes).error());
  auto joined = mux_video_audio(ts_path, audio_path, mp4_path, tools);
  std::error_code ec;
  fs::remove(ts_path, ec);
  fs::remove(audio_path, ec);
  if (!joined) return fail(std::move(joined).error());
  return MergedFile{mp4_path, *video_bytes + *audio_bytes};
}

// The video's file: the live remux's when it made one, else the merge
// without the cut ranges, else the concatenation remuxed to MP4 (kept as
// TS where the remux fails and a TS plays).
Result<MergedFile> join_video(LiveRemux* live, const std::vector<fs::path>& files, const std::vector<AdRange>& cut,
                              const fs::path& work_dir, const std::string& name, const fs::path& ts_path,
                              const MediaTools& tools, bool needs_remux) {
  // A live join that failed leaves the segments to the usual way below.
  if (LiveRemux::Result joined = live ? live->finish() : LiveRemux::Result{}; joined.file) {
    return MergedFile{*joined.file, joined.bytes};
  }
  if (!cut.empty()) {
    if (auto merged = merge_runs_to_mp4(files, cut, work_dir, name, tools)) return std::move(*merged);
  }
  auto written = cut.empty() ? concat_segments(files, ts_path) : concat_segments_filtered(files, cut, ts_path);
  if (!written) return fail(std::move(written).error());
  auto mp4 = remux_to_mp4(ts_path, tools);
  // Only MPEG-TS plays as a byte concatenation; fragmented MP4 needs the
  // remux, so its failure is the download's, and the segments stay for
  // a retry.
  if (!mp4 && (!tools.ffmpeg || (!needs_remux && is_mpeg_ts(ts_path)))) return MergedFile{ts_path, *written};
  std::error_code ec;
  fs::remove(ts_path, ec);
  if (!mp4) return fail(std::move(mp4).error());
  return MergedFile{*mp4, *written};
}

// One run of the pipeline in the work folder: the playlists, the callbacks
// of the segment download wired to the preview, the advertisement probes
// and the live remux, then the file made of the segments. Segments stay on
// disk until the file is made, so a failed run resumes. `refused_cached_urls`
// tells the caller that it failed on segment URLs taken from the cache which
// the server refused.
Result<M3u8Outcome> run_pipeline(const M3u8Request& request, const fs::path& work_dir, const M3u8Environment& env,
                                 bool& refused_cached_urls) {
  MonotonicClock& clock = env.clock != nullptr ? *env.clock : system_monotonic_clock();
  const ProgressFn& progress = request.progress;

  // Each tool is validated by running it once, which takes as long as
  // several segment requests: that runs beside the playlist and the first
  // segments, and only what needs a tool waits for it.
  ThreadPool lookup_thread("m3u8 tool lookup", 1);
  const std::shared_future<MediaTools> tools_lookup = lookup_thread.run([&env] { return find_tools(env); }).share();

  HttpClient client({}, request.speed_limit);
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
  const fs::path ts_path = work_dir / fmt::format("{}.ts", request.name);
  // Gaps are neither fetched nor counted.
  const std::uint64_t segment_count = fetched_segment_count(playlist) + (audio ? fetched_segment_count(*audio) : 0);
  SegmentJob job;
  job.playlist = &playlist;
  job.headers = request.headers;
  job.scope = source.scope;
  job.folder = segments_dir;
  job.concurrency = request.segment_concurrency;
  job.cancel = request.cancel;
  job.speed_limit = request.speed_limit;
  job.clock = &clock;
  job.max_segment_bytes = env.max_segment_bytes;
  job.disk_reserve = env.disk_reserve;
  if (audio) job.audio = AudioTrack{&*audio, audio_segments_dir};
  // The first progress: the segments an earlier run left on disk.
  if (progress) progress("downloading", segments_on_disk(job), segment_count, 0);

  // Probes are declared first so that they end after everything they use;
  // the pipeline waits for any still queued or running before it returns.
  ThreadPool probes("m3u8 ad probe", kProbesAtOnce);
  SegmentCallbacks callbacks;
  std::optional<HlsPreviewServer> preview = start_preview(request, playlist, segments_dir, callbacks);
  if (progress) {
    callbacks.progress = [progress, segment_count](std::uint64_t done, std::uint64_t, std::uint64_t bytes) {
      progress("downloading", done, segment_count, bytes);
    };
  }
  const bool detection_active = start_ad_detection(request, playlist, audio.has_value(), probes, callbacks);
  const bool has_init = std::ranges::any_of(playlist.segments, &Segment::is_init);
  // Without a cut decision to wait for, the file is made while the segments arrive.
  std::unique_ptr<LiveRemux> live;
  if (!detection_active && !has_init && !audio) {
    live = start_live_remux(playlist, segments_dir, ts_path, tools_lookup, callbacks);
  }

  job.callbacks = std::move(callbacks);
  auto downloaded = download_stream_segments(job);
  if (!downloaded) {
    refused_cached_urls = obtained->from_cache && refused_segment_urls(downloaded.error(), playlist, audio);
    return fail(std::move(downloaded).error());
  }
  const StreamFiles& files = *downloaded;
  MediaTools tools = tools_lookup.get();

  // A pause now keeps every segment on disk for the next run.
  if (request.cancel->load()) return fail(Failure::cancelled());

  const bool fragmented = !files.video.empty() && starts_as_mp4(files.video.front());
  // Fragmented MP4 plays only as what ffmpeg makes of it: without ffmpeg
  // the user is offered it first, as for a TS result; without it still,
  // the download fails and keeps its segments for a retry.
  if (fragmented && !tools.ffmpeg) {
    live.reset();  // what it joined without ffmpeg would not play
    if (request.offer_ffmpeg && request.offer_ffmpeg()) tools = find_tools(env);
    if (!tools.ffmpeg) return fail(Failure(FailureKind::ToolMissing, std::string(kFragmentedMp4NeedsFfmpeg)));
  }
  if (preview) preview->finalize();
  if (progress) progress("merging", 0, 0, 0);
  const std::vector<AdRange> cut = ranges_to_cut(request, playlist, detection_active, clock);

  std::optional<std::string> warning = completion_warning(playlist);
  auto made =
      audio ? join_video_and_audio(files, work_dir, request.name, ts_path, tools)
            : join_video(live.get(), files.video, cut, work_dir, request.name, ts_path, tools, has_init || fragmented);
  if (!made) return fail(std::move(made).error());
  remove_segment_files(files.video, segments_dir);
  if (audio) {
    remove_segment_files(files.audio, audio_segments_dir);
    std::error_code ec;
    fs::remove_all(work_dir / kAudioDir, ec);
  }
  // A successful run hands its preview server on, still running, for the
  // caller to keep or drop; once the segments are merged away it answers
  // their requests with 404.
  return M3u8Outcome{made->path, made->bytes, std::move(preview), std::move(warning)};
}

// The pipeline inside an existing work folder; the outcome's path lies in it.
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
  HttpClient client({}, request.speed_limit);
  if (auto fresh = refresh_stream(client, playlist_source(request, env), work_dir); !fresh) {
    request.cancel->store(true);
    return first;
  }
  request.refresh_playlist = false;
  return run_pipeline(request, work_dir, env, refused_cached_urls);
}

}  // namespace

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
