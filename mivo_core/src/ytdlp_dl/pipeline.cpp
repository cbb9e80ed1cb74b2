// download_ytdlp: resolve, choose, fetch stream by stream, assemble.
#include "mivo/ytdlp_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "mivo/disk_room.hpp"
#include "mivo/ffmpeg_mux.hpp"
#include "mivo/file_names.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/files.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/range_resume.hpp"
#include "mivo/text.hpp"
#include "mivo/time.hpp"
#include "mivo/url.hpp"
#include "mivo/ytdlp_jobs.hpp"
#include "mivo/ytdlp_select.hpp"
#include "mivo/ytdlp_transfer.hpp"

namespace mivo {
namespace {

namespace fs = std::filesystem;
using namespace ytdlp;

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

void log(const std::string& line) { std::fputs(("[ytdlp_dl] " + line).c_str(), stderr); }

bool is_cancelled(const SharedFlag& cancel) { return cancel && cancel->load(); }

void remove_dir_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The paths that running downloads of this process have claimed (final
// files and their work folders), so two downloads never share either.
class ClaimedPaths {
 public:
  bool claim(const fs::path& final_path) {
    std::lock_guard lock(mutex_);
    return paths_.insert(final_path.native()).second;
  }
  void release(const fs::path& final_path) {
    std::lock_guard lock(mutex_);
    paths_.erase(final_path.native());
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

ClaimedPaths& claimed_paths() {
  static ClaimedPaths paths;
  return paths;
}

// Releases a claimed final path when the call ends.
class Claim {
 public:
  Claim() = default;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { reset(); }
  bool take(const fs::path& path) {
    if (!claimed_paths().claim(path)) return false;
    reset();
    path_ = path;
    return true;
  }
  void reset() {
    if (path_) claimed_paths().release(*path_);
    path_.reset();
  }

 private:
  std::optional<fs::path> path_;
};

// RFC 3339 of the file's birth time; empty when the system has none.
std::string creation_time(const fs::path& file) {
  struct statx sx {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0) return "";
  if (sx.stx_btime.tv_sec < 0) return "";
  constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  if (sx.stx_btime.tv_sec >= kYear10000)
    return rfc3339_utc(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  return rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(sx.stx_btime.tv_sec)));
}

MediaFileExistsPrompt file_exists_payload(const fs::path& file) {
  std::string name = path_text(file.filename());
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  std::string created = ec ? "" : creation_time(file);
  return {.file_created = created,
          .file_size = ec ? 0 : size,
          .filename = name,
          .message = fmt::format("\"{}\" already exists in the download folder.", name)};
}

// The final path that this call will really write, held until the call
// ends: "{base}.{ext}" when no other running download holds it and either
// nothing is there or the user agreed to replace it; without a core to ask,
// the first free "{base} (n).{ext}". Error: "skipped — file already exists".
Result<fs::path> claim_final_path(Claim& claim, const fs::path& dir, const std::string& base, const std::string& ext,
                                  const std::optional<Core>& core) {
  constexpr unsigned kTries = 10000;
  for (unsigned n = 1; n <= kTries; ++n) {
    std::string name = n == 1 ? base : numbered_name(base, n);
    fs::path candidate = dir / (name + "." + ext);
    std::error_code ec;
    if (!claim.take(candidate)) continue;
    if (!fs::exists(candidate, ec)) return candidate;
    if (!core) {
      claim.reset();
      continue;
    }
    if (core->request_user_consent(file_exists_payload(candidate))) return candidate;
    claim.reset();
    return fail(Failure(FailureKind::Skipped, "skipped — file already exists"));
  }
  return fail(fmt::format("no free file name for {}.{} after {} tries", base, ext, kTries));
}

// The file in a work folder that names the task it belongs to, so that the
// task's next run finds the streams it fetched, after a restart too.
constexpr const char* kWorkFolderOwner = ".mivo-task";
constexpr unsigned kEarlierNameTries = 100;

// The name under which an earlier run of the task left its work folder in
// `dir`: one of "{title}", "{title} (2)", ... whose folder names the task.
std::optional<std::string> earlier_name(const fs::path& dir, const std::string& display, const std::string& ext,
                                        const std::string& task_id) {
  std::string base = sanitize_filename(display);
  if (base.empty()) base = "download";
  for (unsigned n = 1; n <= kEarlierNameTries; ++n) {
    std::string name = n == 1 ? base : numbered_name(base, n);
    if (read_file(dir / (name + "." + ext + ".mvd") / kWorkFolderOwner) == task_id) return name;
  }
  return std::nullopt;
}

std::uint64_t format_size(const std::optional<std::uint64_t>& size, const std::optional<std::uint64_t>& approx) {
  return size ? *size : approx.value_or(0);
}

// An extension from the media description, made safe and short; `fallback`
// when nothing of it is left.
std::string piece_or(const std::string& ext, const char* fallback) {
  std::string piece = sanitize_filename(ext, kNamePieceBytes);
  return piece.empty() ? std::string(fallback) : piece;
}

std::string output_extension(MergeMode mode, const FormatSelection& selection) {
  switch (mode) {
    case MergeMode::VideoOnly:
      return piece_or(selection.video ? selection.video->video_ext : "", "mp4");
    case MergeMode::AudioOnly:
      return piece_or(selection.audio ? selection.audio->audio_ext : "", "m4a");
    case MergeMode::AudioVideo:
    case MergeMode::None:
      break;
  }
  return "mp4";
}

// The extension of a fetched file as text; `fallback` when it has none.
std::string fetched_extension(const fs::path& file, const std::string& fallback) {
  std::string ext = file.extension().native();
  if (ext.size() <= 1 || !is_valid_utf8(ext)) return fallback;
  return ext.substr(1);
}

Status move_file(const fs::path& from, const fs::path& to) {
  clear_fragment_record(from);  // a finished file carries no resume record
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(disk_failure("move to downloads: " + ec.message(), ec.value(), to));
  return {};
}

std::uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// The mux; when ffmpeg cannot take the subtitles, the streams are muxed
// without them and the subtitles kept beside the file instead. ffmpeg
// writes a new file as large as its inputs: it starts only when the disk
// has room for it beside its reserve.
Status mux_with_subtitle_fallback(const fs::path& video, const std::optional<fs::path>& audio,
                                  const FetchedSubtitles& subs, const fs::path& final_path, const fs::path& output_dir,
                                  const std::string& base, const m3u8::ToolLookup& find_tool) {
  std::uint64_t needed = size_or_zero(video) + (audio ? size_or_zero(*audio) : 0);
  for (const auto& sub : subs) needed += size_or_zero(sub.first);
  if (Status room = DiskRoom(output_dir).take(needed); !room) return room;
  auto muxed = ffmpeg_mux(video, audio, subs, final_path, find_tool);
  if (muxed || subs.empty() || muxed.error().is(FailureKind::ToolMissing)) return muxed;
  log(fmt::format("mux with subtitles failed, muxing without them: {}\n", muxed.error().text));
  auto plain = ffmpeg_mux(video, audio, {}, final_path, find_tool);
  if (!plain) return plain;
  write_sidecar_subs(output_dir, base, subs);
  return {};
}

// How long the finished file's record may take to be written before the
// work folder is left in place instead.
constexpr std::chrono::seconds kOutputRecordWait{20};

// Stores the finished file against its task before the work folder goes, so
// that a stop from here until the caller's completion is stored (a crash, a
// kill) leaves a download the next start finds complete; true once written.
bool record_output(const Core& core, const std::string& task_id, const fs::path& final_path) {
  core.store(DbMsg::RecordOutput{final_path.string(), task_id});
  return core.wait_for_store(kOutputRecordWait);
}

}  // namespace

Result<YtdlpResult> download_ytdlp(const std::string& url, const fs::path& output_dir, const std::string& bundle_id,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::vector<std::string>& subtitle_langs, const std::optional<Core>& core_in,
                                   const std::optional<std::string>& task_id,
                                   const std::optional<std::string>& video_format_id,
                                   const std::optional<std::string>& audio_format_id,
                                   const std::optional<std::string>& file_name, bool audio_only, SharedFlag cancel,
                                   std::uint32_t retry_count, const YtdlpEnvironment& env) {
  std::optional<Core> core = core_in;  // a cheap handle of the same core
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return fail(disk_failure("create output dir: " + ec.message(), ec.value(), output_dir));

  // 1. Resolve.
  log(fmt::format("step 1: resolving {} via bridge (bundle={})\n", redact_query(url), bundle_id));
  std::string record;
  {
    std::unique_ptr<PythonBridge> bridge = env.make_bridge ? env.make_bridge(bundle_id) : default_bridge(bundle_id);
    log("bridge created, calling resolve_job...\n");
    auto resolved = bridge->resolve_cancellable(url, headers, cancel.get());
    if (!resolved) return fail("yt-dlp resolve failed: " + resolved.error().failure());
    record = std::move(*resolved);
  }
  log(fmt::format("resolve_job returned {} bytes\n", record.size()));
  auto parsed = parse_ytdlp_output(record);
  if (!parsed) return fail(parsed.error());
  const MediaInfo& info = *parsed;
  log(fmt::format("resolved: title={}, formats: {} video + {} audio\n", info.title, info.choices.video.size(),
                  info.choices.audio.size()));
  if (is_cancelled(cancel)) return fail(Failure::cancelled());

  // 2. Choose.
  log("step 2: selecting format...\n");
  FormatSelection selection = select_formats(info, video_format_id, audio_format_id, audio_only);
  log(fmt::format("selection: video={} audio={}\n", selection.video.has_value(), selection.audio.has_value()));
  std::string display = info.title;
  if (file_name) {
    std::string trimmed(trim_unicode(*file_name));
    if (!trimmed.empty()) display = std::move(trimmed);
  }
  std::uint64_t estimate = 0;
  if (selection.video) estimate += format_size(selection.video->filesize, selection.video->filesize_approx);
  if (selection.audio) estimate += format_size(selection.audio->filesize, selection.audio->filesize_approx);
  const bool reporting = core && task_id;
  if (reporting) core->update_task_meta(*task_id, display, info.thumbnail, estimate);

  std::vector<JobFile> jobs = create_job_files(selection);
  log(fmt::format("job_files: {}\n", jobs.size()));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    log(fmt::format("file[{}]: {} protocol={} url_len={}\n", i, jobs[i].file_name, jobs[i].protocol,
                    jobs[i].url.size()));
  }
  if (jobs.empty()) return fail(Failure(FailureKind::NotAVideo, "no downloadable format found"));

  const MergeMode mode = determine_merge_mode(jobs);
  const std::string ext = output_extension(mode, selection);
  // A task holds one name of its own (the one its earlier run left a work
  // folder under, after a restart too); an empty title still names a file.
  std::string base;
  if (reporting) {
    if (auto earlier = earlier_name(output_dir, display, ext, *task_id)) {
      base = std::move(*earlier);
    } else {
      auto reserved = core->reserve_output_name(*task_id, output_dir.string(), display);
      if (!reserved) return fail(reserved.error());
      base = std::move(*reserved);
    }
  } else {
    base = sanitize_filename(display);
  }
  if (base.empty()) base = "download";
  Claim claim;
  auto claimed = claim_final_path(claim, output_dir, base, ext, core);
  if (!claimed) return fail(claimed.error());
  fs::path final_path = *claimed;
  base = path_text(final_path.stem());
  log(fmt::format("step 3: downloading {} files, merge={}\n", jobs.size(), merge_mode_name(mode)));

  auto client = make_stream_client();
  if (!client) return fail("build client: " + client.error());

  fs::create_directories(output_dir, ec);
  if (ec) return fail(disk_failure("create output dir: " + ec.message(), ec.value(), output_dir));
  // The work folder of an earlier run of this download is kept: the
  // transfers continue the bytes it holds.
  const fs::path work_dir = fs::path(final_path.native() + ".mvd");
  fs::create_directories(work_dir, ec);
  if (ec) return fail(disk_failure("create .mvd dir: " + ec.message(), ec.value(), work_dir));
  set_macos_package_bit(work_dir);
  if (reporting) std::ofstream(work_dir / kWorkFolderOwner, std::ios::binary | std::ios::trunc) << *task_id;

  std::uint64_t header_total = 0;
  std::uint64_t fragment_total = 0;
  for (const auto& job : jobs) {
    if (auto it = job.headers.find("Content-Length"); it != job.headers.end()) {
      header_total += header_u64(it->second).value_or(0);
    }
    if (job.protocol == "dash") fragment_total += job.fragments.size();
  }
  const std::uint64_t total_bytes = std::max(estimate, header_total);
  auto downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint32_t attempts = std::max<std::uint32_t>(retry_count, 1);

  std::vector<fs::path> fetched;
  std::uint64_t bytes_done = 0;
  std::uint64_t fragments_done = 0;
  // A run that fails or is cancelled leaves its work folder as it is, so
  // that the next run (a resume, a retry, a restart) fetches only the rest.

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const JobFile& job = jobs[i];
    if (is_cancelled(cancel)) return fail(Failure::cancelled());
    RequestHeaders request = request_headers(job.headers);
    std::optional<ProgressTarget> target;
    if (reporting) target = ProgressTarget{*core, *task_id, downloaded};
    const fs::path dest = work_dir / job.file_name;
    if (job.protocol == "dash" && !job.fragments.empty()) {
      DashReporter reporter = target ? dash_reporter(*target, fragments_done, fragment_total) : DashReporter{};
      auto r = download_dash_segments(*client, job.fragments, request, dest, cancel.get(), attempts, reporter);
      if (!r) return fail(r.error());
      fetched.push_back(dest);
      bytes_done += *r;
      fragments_done += job.fragments.size();
      downloaded->store(std::max(downloaded->load(), bytes_done));
    } else if (job.protocol == "m3u8" || m3u8::is_m3u8_url(job.url)) {
      // The format's protocol decides: many HLS playlists live at addresses
      // without ".m3u8", and fetched directly they would end as playlist text.
      m3u8::M3u8Request hls;
      hls.url = job.url;
      hls.headers.assign(request.begin(), request.end());
      hls.output_dir = work_dir / fmt::format("stream_{}", i);
      hls.name = job.file_name;
      for (char& c : hls.name) {
        if (c == '.') c = '_';
      }
      hls.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
      hls.segment_concurrency = 3;
      if (target) {
        // The engine counts only what it fetches; the segments an earlier
        // run finished are counted here.
        const std::uint64_t kept = m3u8::kept_segment_bytes(hls.output_dir, hls.name);
        hls.progress = stream_reporter(*target, total_bytes, kept);
      }
      m3u8::M3u8Environment hls_env;
      hls_env.find_tool = env.find_tool;
      auto r = m3u8::download_m3u8(hls, hls_env);
      if (!r) return fail(r.error());
      fetched.push_back(r->path);
      bytes_done += r->bytes;  // the joined stream, its kept segments included
      downloaded->store(std::max(downloaded->load(), bytes_done));
    } else {
      DirectReporter reporter = target ? direct_reporter(*target, total_bytes) : DirectReporter{};
      auto r = download_direct(*client, job.url, request, dest, cancel.get(), attempts, reporter);
      if (!r) return fail(r.error());
      fetched.push_back(dest);
      bytes_done += *r;
      downloaded->store(std::max(downloaded->load(), bytes_done));
    }
  }
  if (is_cancelled(cancel)) return fail(Failure::cancelled());

  FetchedSubtitles subs;
  if (!audio_only && !subtitle_langs.empty() && !info.subtitles.empty()) {
    subs =
        download_selected_subtitles(*client, info.subtitles, subtitle_langs, work_dir, selection.video, cancel.get());
    if (!subs.empty()) log(fmt::format("{} subtitle track(s) ready for muxing\n", subs.size()));
  }

  // The fetched stream decides the extension of a single stream (an HLS
  // stream may end as TS); a path other than the one claimed is claimed
  // and checked again before anything is written there.
  auto reclaim = [&](const std::string& real_ext) -> Status {
    if (real_ext == ext) return {};
    auto again = claim_final_path(claim, output_dir, base, real_ext, core);
    if (!again) return fail(again.error());
    final_path = *again;
    base = path_text(final_path.stem());
    return {};
  };

  switch (mode) {
    case MergeMode::AudioVideo: {
      if (fetched.size() < 2) return fail("no files downloaded");
      auto r = mux_with_subtitle_fallback(fetched[0], fetched[1], subs, final_path, output_dir, base, env.find_tool);
      if (!r) return fail(r.error());
      break;
    }
    case MergeMode::VideoOnly: {
      if (fetched.empty()) return fail("no files downloaded");
      if (auto r = reclaim(fetched_extension(fetched[0], "mp4")); !r) return fail(r.error());
      if (!subs.empty() && is_mp4_container(fetched_extension(fetched[0], "mp4"))) {
        auto r =
            mux_with_subtitle_fallback(fetched[0], std::nullopt, subs, final_path, output_dir, base, env.find_tool);
        if (!r) return fail(r.error());
      } else {
        if (auto r = move_file(fetched[0], final_path); !r) return fail(r.error());
        write_sidecar_subs(output_dir, base, subs);
      }
      break;
    }
    case MergeMode::AudioOnly: {
      if (fetched.empty()) return fail("no files downloaded");
      if (auto r = reclaim(fetched_extension(fetched[0], "m4a")); !r) return fail(r.error());
      if (auto r = move_file(fetched[0], final_path); !r) return fail(r.error());
      break;
    }
    case MergeMode::None:
      return fail("no files downloaded");
  }

  YtdlpResult result{final_path, bytes_done, display, info.duration};
  if (reporting && !record_output(*core, *task_id, final_path)) {
    log(fmt::format("work folder kept, the store has not taken the finished file yet: {}\n", path_text(work_dir)));
    return result;
  }
  remove_dir_quietly(work_dir);
  return result;
}

}  // namespace mivo
