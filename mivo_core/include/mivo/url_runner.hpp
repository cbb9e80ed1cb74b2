// The one runner of URL tasks, for the window's tasks, the browser's and
// resumed ones alike: one entry registers a new task and starts it, the
// core's resume hands it its resumed ones, and it carries each from its
// download permit to its recorded end (complete, failed or stopped) through
// the engine its URL needs (HLS, the direct downloader or the yt-dlp
// pipeline), with one progress pacer and one speed estimator, and offers
// FFmpeg where a result needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mivo/core.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/result.hpp"
#include "mivo/sync.hpp"
#include "mivo/url_task.hpp"
#include "mivo/url_task_meta.hpp"

namespace mivo {

using TaskHeaders = std::vector<std::pair<std::string, std::string>>;

// What one yt-dlp download of a task is given.
struct YtdlpCall {
  Core core;
  std::string url;
  std::filesystem::path output_dir;
  std::string task_id;
  std::optional<std::string> file_name;
  bool audio_only = false;
  std::optional<std::string> video_format_id;
  std::optional<std::string> audio_format_id;
  std::vector<std::string> subtitle_langs;
  TaskHeaders headers;
  SharedFlag cancel;
  std::uint32_t retry_count = 0;
  std::string bundle_id;
};

// What a yt-dlp download gives back.
struct YtdlpDone {
  std::filesystem::path path;  // the final file
  std::uint64_t bytes = 0;     // bytes fetched for all its streams
};

// The engines and tools a run uses; empty members take the real ones.
struct UrlRunEnvironment {
  m3u8::M3u8Environment hls;
  // Whether the managed ffmpeg is there for a bundle identifier.
  std::function<bool(const std::string& bundle_id)> ffmpeg_available;
  // Whether this build has archives to install ffmpeg from; without them
  // nothing offers an install the user could only see fail.
  std::function<bool()> ffmpeg_installable;
  // Installs the managed ffmpeg and ffprobe.
  std::function<Status(const std::string& bundle_id)> install_ffmpeg;
  // Remuxes a TS result to MP4 once ffmpeg is there.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& ts)> remux_to_mp4;
  std::function<Result<YtdlpDone>(const YtdlpCall& call)> download_ytdlp;
  // Whether the managed runtime and its yt-dlp are laid out for a bundle
  // identifier.
  std::function<bool(const std::string& bundle_id)> ytdlp_ready;
  // Where the interface can tell the user about ffmpeg (shown with the question).
  std::string ffmpeg_info_url = "https://ffmpeg.org/ffmpeg/ffmpeg-8.1.zip";
};

// One URL task to run.
struct UrlTask {
  Core core;
  std::string task_id;
  std::string url;
  TaskHeaders headers;
  // Its card's name is the meta's title, its page the meta's page_url,
  // its thumbnail the meta's thumbnail.
  UrlTaskMeta meta;
  // The registered task's; a new task gets it when it is registered.
  SharedFlag cancel;
  // The engine when the caller knows it (the browser's handler); none: by
  // the URL's name, else by what one request to it answers.
  std::optional<UrlRoute> route;
};

// The one entry of a new URL task, the window's or the browser's. Reserves
// its output name in its output_folder: a stream's always (the meta's name,
// else the one its address gives: stream_task_name), another's when the
// meta names one; a task already registered (a retry continues it) keeps
// the name it has. Then registers it ("m3u8" for a stream, by its route or
// else its URL's name; "ytdlp" for the others) with the headers and meta
// stored as its runs read them, shown under the meta's title (a stream
// without one under its output name); calls `registered`; and starts it:
// a web thumbnail's side task at once, then the run, queued for a download
// permit without a thread of its own (it gets one with the permit). The
// run sends TaskStarted, routes, downloads and records the end; the permit
// goes back after that. The error is the reservation's; nothing is
// registered then.
Status start_new_url_task(UrlTask task, std::shared_ptr<const UrlRunEnvironment> env = nullptr,
                          const std::function<void()>& registered = {});

// Makes this runner the one that runs the core's resumed URL tasks, as a
// new task runs: called where the core is made, before anything resumes.
void install_url_runner(Core& core, std::shared_ptr<const UrlRunEnvironment> env = nullptr);

// The task's headers JSON read as [[name, value], ...] of texts; anything
// else (absent, not JSON, another shape) gives no headers.
TaskHeaders task_headers_from_json(const std::optional<std::string>& headers_json);

// The headers JSON of a header list, in that form.
std::string task_headers_json(const TaskHeaders& headers);

// The headers that may go to `target` when they were captured for `source`:
// all of them for the same host, none of the credential headers
// (is_credential_header) for another host or when either host cannot be
// read.
TaskHeaders headers_for_target(const TaskHeaders& headers, std::string_view source, std::string_view target);

// Whether a meta thumbnail is a web address for the thumbnail side task
// (its first four bytes are "http").
bool is_web_thumbnail(std::string_view thumbnail);

// While the managed runtime and its yt-dlp are laid out (the first start's
// set-up), a URL task bound for yt-dlp waits for them instead of failing
// for want of them. Each step of the set-up holds a RuntimeSetupHold for
// its duration; the hold of its last step ends an expected set-up.
class RuntimeSetupHold {
 public:
  enum class Step { Part, Last };
  explicit RuntimeSetupHold(Step step = Step::Part);
  ~RuntimeSetupHold();
  RuntimeSetupHold(const RuntimeSetupHold&) = delete;
  RuntimeSetupHold& operator=(const RuntimeSetupHold&) = delete;

 private:
  Step step_;
};

// The interface lays the runtime out at every start, a moment after the
// core is made. From this call until the last step of a set-up has ended,
// for at most `bound`, a task bound for yt-dlp that finds no runtime waits
// too, so a task that comes first (a resumed one, the browser's) does not
// fail for want of a runtime that is about to be laid out.
void expect_runtime_setup(std::chrono::seconds bound);

// Whether a set-up is running now.
bool runtime_setup_running();

// Returns once no set-up runs and, while one is expected, `ready` says the
// runtime is there; at once when `cancel` goes up.
void wait_for_runtime_setup(const SharedFlag& cancel, const std::function<bool()>& ready = {});

}  // namespace mivo
