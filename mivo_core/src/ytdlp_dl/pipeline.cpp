// download_ytdlp: resolve, choose, fetch stream by stream, assemble.
#include "mivo/ytdlp_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "mivo/prompts.hpp"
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

// A final path this call holds until it ends, so that running downloads
// of this process never share a final file or its work folder.
class Claim {
 public:
  Claim() = default;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { reset(); }
  bool take(const fs::path& path) {
    std::lock_guard lock(mutex());
    if (!held().insert(path.native()).second) return false;
    if (path_) held().erase(path_->native());
    path_ = path;
    return true;
  }
  void reset() {
    std::lock_guard lock(mutex());
    if (path_) held().erase(path_->native());
    path_.reset();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& held() {
    static std::set<std::string> paths;
    return paths;
  }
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

// The mux; when ffmpeg cannot take the subtitles, the streams are muxed
// without them and the subtitles kept beside the file instead. ffmpeg
// writes a new file as large as its inputs: it starts only when the disk
// has room for it beside its reserve.
Status mux_with_subtitle_fallback(const fs::path& video, const std::optional<fs::path>& audio,
                                  const FetchedSubtitles& subs, const fs::path& final_path, const fs::path& output_dir,
                                  const std::string& base, const m3u8::ToolLookup& find_tool) {
  std::uint64_t needed = size_on_disk(video) + (audio ? size_on_disk(*audio) : 0);
  for (const auto& sub : subs) needed += size_on_disk(sub.first);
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

// Whether the download reports to a task of the core.
bool reports(const YtdlpRequest& request) { return request.core && request.task_id; }

Status make_folder(const fs::path& dir, std::string_view context) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(disk_failure(std::string(context) + ec.message(), ec.value(), dir));
  return {};
}

// 1. Resolve: the page's media as yt-dlp describes it.
Result<MediaInfo> resolve(const YtdlpRequest& request, const YtdlpEnvironment& env) {
  log(fmt::format("step 1: resolving {} via bridge (bundle={})\n", redact_query(request.url), request.bundle_id));
  std::string record;
  {
    std::unique_ptr<PythonBridge> bridge =
        env.make_bridge ? env.make_bridge(request.bundle_id) : default_bridge(request.bundle_id);
    log("bridge created, calling resolve_job...\n");
    auto resolved = bridge->resolve_cancellable(request.url, request.headers, request.cancel.get());
    if (!resolved) return fail("yt-dlp resolve failed: " + resolved.error().failure());
    record = std::move(*resolved);
  }
  log(fmt::format("resolve_job returned {} bytes\n", record.size()));
  auto info = parse_ytdlp_output(record);
  if (!info) return fail(info.error());
  log(fmt::format("resolved: title={}, formats: {} video + {} audio\n", info->title, info->choices.video.size(),
                  info->choices.audio.size()));
  return info;
}

// What the choice makes of the page: the formats, the streams to fetch and
// how they become one file.
struct Plan {
  FormatSelection selection;
  std::string display;         // the name shown, and the file's unless the task holds one
  std::uint64_t estimate = 0;  // yt-dlp's sizes of the chosen formats
  std::vector<JobFile> jobs;
  MergeMode mode = MergeMode::None;
  std::string ext;  // of the file made
};

// 2. Choose; the task shows the name, thumbnail and estimated size at once.
Result<Plan> choose(const YtdlpRequest& request, const MediaInfo& info) {
  log("step 2: selecting format...\n");
  Plan plan;
  plan.selection = select_formats(info, request.video_format_id, request.audio_format_id, request.audio_only);
  const FormatSelection& selection = plan.selection;
  log(fmt::format("selection: video={} audio={}\n", selection.video.has_value(), selection.audio.has_value()));
  plan.display = info.title;
  if (request.file_name) {
    std::string trimmed(trim_unicode(*request.file_name));
    if (!trimmed.empty()) plan.display = std::move(trimmed);
  }
  if (const auto& v = selection.video) plan.estimate += v->filesize.value_or(v->filesize_approx.value_or(0));
  if (const auto& a = selection.audio) plan.estimate += a->filesize.value_or(a->filesize_approx.value_or(0));
  if (reports(request)) {
    Core(*request.core).update_task_meta(*request.task_id, plan.display, info.thumbnail, plan.estimate);
  }

  plan.jobs = create_job_files(selection);
  log(fmt::format("job_files: {}\n", plan.jobs.size()));
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    const JobFile& job = plan.jobs[i];
    log(fmt::format("file[{}]: {} protocol={} url_len={}\n", i, job.file_name, job.protocol, job.url.size()));
  }
  if (plan.jobs.empty()) return fail(Failure(FailureKind::NotAVideo, "no downloadable format found"));
  plan.mode = determine_merge_mode(plan.jobs);
  plan.ext = output_extension(plan.mode, selection);
  return plan;
}

// 3. Name: a task holds one name of its own (the one its earlier run left a
// work folder under, after a restart too); an empty title still names a
// file.
Result<fs::path> claim_name(Claim& claim, const YtdlpRequest& request, const Plan& plan) {
  std::string base;
  if (reports(request)) {
    if (auto earlier = earlier_name(request.output_dir, plan.display, plan.ext, *request.task_id)) {
      base = std::move(*earlier);
    } else {
      auto reserved =
          Core(*request.core).reserve_output_name(*request.task_id, request.output_dir.string(), plan.display);
      if (!reserved) return fail(reserved.error());
      base = std::move(*reserved);
    }
  } else {
    base = sanitize_filename(plan.display);
  }
  if (base.empty()) base = "download";
  return claim_final_path(claim, request.output_dir, base, plan.ext, request.core);
}

// The work folder beside the final file. One an earlier run of this
// download left is kept: the transfers continue the bytes it holds, and a
// run that fails or is cancelled leaves it as it is, so that the next run
// (a resume, a retry, a restart) fetches only the rest.
Result<fs::path> open_work_folder(const YtdlpRequest& request, const fs::path& final_path) {
  if (Status made = make_folder(request.output_dir, "create output dir: "); !made) return fail(made.error());
  fs::path work_dir = fs::path(final_path.native() + ".mvd");
  if (Status made = make_folder(work_dir, "create .mvd dir: "); !made) return fail(made.error());
  set_macos_package_bit(work_dir);
  if (reports(request)) {
    std::ofstream(work_dir / kWorkFolderOwner, std::ios::binary | std::ios::trunc) << *request.task_id;
  }
  return work_dir;
}

// The streams fetched into the work folder, in the order of the jobs.
struct Fetched {
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;  // all of them, their kept bytes included
};

// One stream whose format's protocol is HLS, through the HLS engine (many
// HLS playlists live at addresses without ".m3u8", and fetched directly
// they would end as playlist text).
Result<m3u8::M3u8Outcome> fetch_hls_stream(const JobFile& job, std::size_t index, const HttpHeaders& headers,
                                           const fs::path& work_dir, const std::optional<ProgressTarget>& target,
                                           std::uint64_t total_bytes, const YtdlpRequest& request,
                                           const YtdlpEnvironment& env) {
  m3u8::M3u8Request hls;
  hls.url = job.url;
  hls.headers.assign(headers.begin(), headers.end());
  hls.output_dir = work_dir / fmt::format("stream_{}", index);
  hls.name = job.file_name;
  std::ranges::replace(hls.name, '.', '_');
  hls.cancel = request.cancel ? request.cancel : std::make_shared<std::atomic<bool>>(false);
  hls.speed_limit = request.speed_limit;
  hls.segment_concurrency = 3;
  if (target) {
    // The engine counts only what it fetches; the segments an earlier
    // run finished are counted here.
    const std::uint64_t kept = m3u8::kept_segment_bytes(hls.output_dir, hls.name);
    hls.progress = stream_reporter(*target, total_bytes, kept);
  }
  return m3u8::download_m3u8(hls, {.find_tool = env.find_tool});
}

// 4. Fetch every stream by its protocol: DASH fragments, HLS, else byte
// ranges of one file.
Result<Fetched> fetch_streams(HttpTransfer& client, const YtdlpRequest& request, const Plan& plan,
                              const fs::path& work_dir, const YtdlpEnvironment& env) {
  std::uint64_t header_total = 0;
  std::uint64_t fragment_total = 0;
  for (const auto& job : plan.jobs) {
    if (auto it = job.headers.find("Content-Length"); it != job.headers.end()) {
      header_total += header_u64(it->second).value_or(0);
    }
    if (job.protocol == "dash") fragment_total += job.fragments.size();
  }
  const std::uint64_t total_bytes = std::max(plan.estimate, header_total);
  auto downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint32_t attempts = std::max<std::uint32_t>(request.retry_count, 1);
  const std::atomic<bool>* cancel = request.cancel.get();
  const TransferPacing pacing{.speed_limit = request.speed_limit};

  Fetched fetched;
  std::uint64_t fragments_done = 0;
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    const JobFile& job = plan.jobs[i];
    if (is_cancelled(request.cancel)) return fail(Failure::cancelled());
    HttpHeaders headers = request_headers(job.headers);
    std::optional<ProgressTarget> target;
    if (reports(request)) target = ProgressTarget{*request.core, *request.task_id, downloaded};
    fs::path file = work_dir / job.file_name;
    Result<std::uint64_t> bytes = 0;
    if (job.protocol == "dash" && !job.fragments.empty()) {
      DashReporter reporter = target ? dash_reporter(*target, fragments_done, fragment_total) : DashReporter{};
      bytes = download_dash_segments(client, job.fragments, headers, file, cancel, attempts, reporter, pacing);
      fragments_done += job.fragments.size();
    } else if (job.protocol == "m3u8" || m3u8::is_m3u8_url(job.url)) {
      auto stream = fetch_hls_stream(job, i, headers, work_dir, target, total_bytes, request, env);
      if (!stream) return fail(stream.error());
      file = stream->path;
      bytes = stream->bytes;  // the joined stream, its kept segments included
    } else {
      DirectReporter reporter = target ? direct_reporter(*target, total_bytes) : DirectReporter{};
      bytes = download_direct(client, job.url, headers, file, cancel, attempts, reporter, pacing);
    }
    if (!bytes) return fail(bytes.error());
    fetched.files.push_back(std::move(file));
    fetched.bytes += *bytes;
    downloaded->store(std::max(downloaded->load(), fetched.bytes));
  }
  return fetched;
}

// 5. Assemble the one file at the final path: the streams muxed, or the
// single stream moved into place. The fetched stream decides the extension
// of a single stream (an HLS stream may end as TS); a path other than the
// one claimed is claimed and checked again before anything is written there.
Status assemble(Claim& claim, fs::path& final_path, const Plan& plan, const Fetched& fetched,
                const FetchedSubtitles& subs, const YtdlpRequest& request, const YtdlpEnvironment& env) {
  const std::vector<fs::path>& files = fetched.files;
  const auto base = [&] { return path_text(final_path.stem()); };
  auto reclaim = [&](const std::string& real_ext) -> Status {
    if (real_ext == plan.ext) return {};
    auto again = claim_final_path(claim, request.output_dir, base(), real_ext, request.core);
    if (!again) return fail(again.error());
    final_path = *again;
    return {};
  };
  auto mux = [&](const std::optional<fs::path>& audio) {
    return mux_with_subtitle_fallback(files[0], audio, subs, final_path, request.output_dir, base(), env.find_tool);
  };
  switch (plan.mode) {
    case MergeMode::AudioVideo:
      if (files.size() < 2) return fail("no files downloaded");
      return mux(files[1]);
    case MergeMode::VideoOnly: {
      if (files.empty()) return fail("no files downloaded");
      const std::string ext = fetched_extension(files[0], "mp4");
      if (Status claimed = reclaim(ext); !claimed) return claimed;
      if (!subs.empty() && is_mp4_container(ext)) return mux(std::nullopt);
      if (Status moved = move_file(files[0], final_path); !moved) return moved;
      write_sidecar_subs(request.output_dir, base(), subs);
      return {};
    }
    case MergeMode::AudioOnly:
      if (files.empty()) return fail("no files downloaded");
      if (Status claimed = reclaim(fetched_extension(files[0], "m4a")); !claimed) return claimed;
      return move_file(files[0], final_path);
    case MergeMode::None:
      break;
  }
  return fail("no files downloaded");
}

}  // namespace

Result<YtdlpResult> download_ytdlp(const YtdlpRequest& request, const YtdlpEnvironment& env) {
  if (Status made = make_folder(request.output_dir, "create output dir: "); !made) return fail(made.error());
  auto info = resolve(request, env);
  if (!info) return fail(info.error());
  if (is_cancelled(request.cancel)) return fail(Failure::cancelled());
  auto plan = choose(request, *info);
  if (!plan) return fail(plan.error());
  Claim claim;
  auto final_path = claim_name(claim, request, *plan);
  if (!final_path) return fail(final_path.error());
  log(fmt::format("step 3: downloading {} files, merge={}\n", plan->jobs.size(), merge_mode_name(plan->mode)));
  auto client = make_stream_client();
  if (!client) return fail("build client: " + client.error());
  auto work_dir = open_work_folder(request, *final_path);
  if (!work_dir) return fail(work_dir.error());
  auto fetched = fetch_streams(*client, request, *plan, *work_dir, env);
  if (!fetched) return fail(fetched.error());
  if (is_cancelled(request.cancel)) return fail(Failure::cancelled());
  FetchedSubtitles subs;  // the chosen subtitles, unless only the audio is fetched
  if (!request.audio_only && !request.subtitle_langs.empty() && !info->subtitles.empty()) {
    subs =
        download_selected_subtitles(*client, info->subtitles, request.subtitle_langs, *work_dir, plan->selection.video,
                                    request.cancel.get(), TransferPacing{.speed_limit = request.speed_limit});
    if (!subs.empty()) log(fmt::format("{} subtitle track(s) ready for muxing\n", subs.size()));
  }
  if (Status made = assemble(claim, *final_path, *plan, *fetched, subs, request, env); !made) return fail(made.error());

  YtdlpResult result{*final_path, fetched->bytes, plan->display, info->duration};
  if (reports(request) && !record_output(*request.core, *request.task_id, *final_path)) {
    log(fmt::format("work folder kept, the store has not taken the finished file yet: {}\n", path_text(*work_dir)));
    return result;
  }
  std::error_code ec;
  fs::remove_all(*work_dir, ec);
  return result;
}

}  // namespace mivo
