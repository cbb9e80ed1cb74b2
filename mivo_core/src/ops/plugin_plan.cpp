// One attempt of a Plugin plan: list the segments, fetch them, join them.
#include "mivo/operations.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "byte_sum.hpp"
#include "mivo/files.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"
#include "mivo/url.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

// A Filesystem report of kind Open or Write whose message is the system's
// description of `errnum`.
ErrorReport open_report(int errnum) { return error::filesystem_open(os_error_text(errnum)); }
ErrorReport write_report(int errnum) { return error::filesystem_write(os_error_text(errnum)); }

using Substitutions = std::vector<std::pair<std::string_view, std::string_view>>;

// Replaces the placeholders in one pass over the template: text that a
// placeholder brought in is never scanned again. Fails when a substituted
// value starts with "-", which a plugin could read as an option.
Result<std::string> substitute(std::string_view text, const Substitutions& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      // Near the end substr returns a shorter piece, which compares unequal to a longer
      // placeholder, so no separate length test is needed. The first matching pair in the list
      // wins.
      if (text.substr(i, placeholder.size()) == placeholder) {
        // The test applies wherever the placeholder stands, so "x={output}" is also refused for a
        // value such as "-a".
        if (value.starts_with('-')) {
          return fail(fmt::format("a value for {} may not start with \"-\": {}", placeholder, value));
        }
        out.append(value);
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// The argument count is kept, since each template gives exactly one argument even when its value
// contains spaces. One refused value fails the whole list.
Result<std::vector<std::string>> substitute_all(const std::vector<std::string>& args, const Substitutions& values) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    auto next = substitute(arg, values);
    if (!next) return fail(next.error());
    out.push_back(std::move(*next));
  }
  return out;
}

bool is_absolute_http_url(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// The member `key` of `object` when it is of the type `is` asks for, or null.
const nlohmann::json* member(const nlohmann::json& object, const char* key,
                             bool (nlohmann::json::*is)() const noexcept) {
  // In nlohmann::json, find on a value that is not an object returns end(), so an answer or
  // segment of the wrong shape gives null here and not an exception.
  auto it = object.find(key);
  return it != object.end() && ((*it).*is)() ? &*it : nullptr;
}

// The downloads, the join and the list file must agree on these names, so all three build them
// here. Index 12 gives "seg_000012.bin"; the padding keeps names in index order up to 999999.
std::string segment_name(std::size_t i) { return fmt::format("seg_{:06}.bin", i); }

// A null flag means that the job cannot be cancelled.
bool cancelled(const JobDownloadSettings& s) { return s.cancel && s.cancel->load(std::memory_order_acquire); }

// A plugin run's error: a cancelled run is the Scheduler's "Cancelled".
ErrorReport run_failure(const Failure& failure, const JobDownloadSettings& settings) {
  // Both must hold: the run says it was cancelled and the job's flag is set. Any other error of a
  // plugin run becomes a spawn report.
  if (failure.is_cancelled() && cancelled(settings)) return cancelled_report();
  return error::plugin_spawn(failure.text);
}

// Closes it now; 0, or the errno of a failed close.
int close_now(UniqueFd& fd) { return ::close(fd.release()) == 0 ? 0 : errno; }

// Appends the segments in index order to a truncated output, so a retry starts afresh and does not
// add to a partial file. With a count of 0 the output is created empty. The size is handed in by
// the caller and returned as it is, not measured here.
OperationResult concatenate(const fs::path& output, const fs::path& folder, std::size_t count, std::uint64_t size) {
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return fail(open_report(errno));
  // The 1 MiB buffer lives on the heap and serves all segments; a worker thread's stack is no
  // place for it.
  std::vector<char> buffer(1 << 20);
  for (std::size_t i = 0; i < count; ++i) {
    UniqueFd in(::open((folder / segment_name(i)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(open_report(errno));
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        // A read interrupted by a signal moved no data and is simply repeated.
        if (errno == EINTR) continue;
        return fail(open_report(errno));
      }
      if (int e = write_fully(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        return fail(write_report(e));
      }
    }
  }
  // Closed explicitly because a file system may report a delayed write error only at close.
  // close_now releases the descriptor first, so it is not closed a second time when the owner goes
  // out of scope.
  if (int e = close_now(out)) return fail(write_report(e));
  return size;
}

// "list.txt" for the post step: one "file 'seg_…'" line per segment.
// The report of a failure, if any.
std::optional<ErrorReport> write_list_file(const fs::path& list_file, std::size_t count) {
  // The names carry no folder, as the list file is placed beside the segments it names.
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += fmt::format("file '{}'\n", segment_name(i));
  UniqueFd fd(::open(list_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // The first error is the one kept: close is tried here only if the write succeeded, and
  // otherwise the descriptor is left to its owner.
  int e = !fd ? errno : write_fully(fd.get(), lines);
  if (e == 0) e = close_now(fd);
  if (e != 0) return write_report(e);
  return std::nullopt;
}

}  // namespace

// Carries over the settings that all downloads of a job share, including the aggregate and the
// rate limiter. Headers and credentials stay unset; callers add them where a plan or segment has
// its own.
DirectDownload job_file_download(const JobDownloadSettings& settings, std::string task_id, std::string url,
                                 fs::path output) {
  return {.url = std::move(url),
          .output = std::move(output),
          .events = settings.events,
          .task_id = std::move(task_id),
          .cancel = settings.cancel,
          .interval_ms = settings.interval_ms,
          .delta = settings.delta,
          .aggregate = settings.aggregate,
          .speed_limit = settings.speed_limit,
          .job_limiter = settings.job_limiter,
          .limits = settings.limits};
}

// The first plugin run prints JSON with the segments to fetch and perhaps a post step. The
// segments are downloaded one after another, then either joined byte by byte or handed to the post
// plugin through a list file. Any failure ends the attempt, and a retry by the runner begins again
// with the first plugin run.
OperationResult run_plugin_plan(const OperationPlan& plan, const std::optional<Core>& core,
                                const std::optional<PluginHost>& plugins, const std::string& task_id,
                                const JobDownloadSettings& settings) {
  // Without a core nothing is run, and the plan counts as a success of 0 bytes.
  if (!core) return std::uint64_t{0};
  const std::string plugin = plan.plugin_id.value_or("ffmpeg");
  const std::string output_text = plan.output ? utf8_lossy(plan.output->string()) : std::string();

  // Checked before the URL is placed on a command line, so a plugin receives only absolute http or
  // https addresses.
  if (!is_absolute_http_url(plan.url)) {
    return fail(error::plugin_spawn(fmt::format("not an absolute http(s) URL: {}", plan.url)));
  }
  // The substitutions hold views of plan.url and output_text, both of which outlive the call; a
  // temporary string here would leave a dangling view.
  auto args = substitute_all(plan.plugin_args.value_or(std::vector<std::string>{}),
                             {{"{url}", plan.url}, {"{output}", output_text}});
  if (!args) return fail(error::plugin_spawn(args.error()));

  if (!plugins) return fail(error::plugin_spawn("plugin not found"));
  ProcessOptions run_options;
  // A borrowed pointer: settings owns the flag and must outlive both plugin runs that use these
  // options.
  run_options.cancel = settings.cancel.get();
  auto answer = plugins->execute_plugin_json(plugin, *args, run_options);
  if (!answer) return fail(run_failure(answer.error(), settings));

  const nlohmann::json* segments = member(*answer, "segments", &nlohmann::json::is_array);
  // Only a missing or non-array member fails here. An empty array passes and leads to an empty
  // output or an empty list file.
  if (segments == nullptr) return fail(error::manifest_empty("missing segments"));
  const nlohmann::json* post = member(*answer, "post", &nlohmann::json::is_object);

  // With the output "/d/a.mp4" and the task id "t1", the default folder is "/d/t1_segments". Using
  // the task id keeps jobs with the same output folder apart.
  const fs::path folder =
      plan.segment_folder.value_or(fs::path(output_text).parent_path() / fmt::format("{}_segments", task_id));
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the downloads

  std::uint64_t size = 0;
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const nlohmann::json& element = (*segments)[i];
    const nlohmann::json* url = member(element, "url", &nlohmann::json::is_string);
    // This is found only when the loop reaches the element, so earlier segments may already have
    // been downloaded.
    if (url == nullptr) return fail(error::manifest_empty("segment missing url"));
    DirectDownload download = job_file_download(settings, task_id, url->get<std::string>(), folder / segment_name(i));
    if (auto it = element.find("headers"); it != element.end()) apply_headers(download.headers, *it);
    auto fetched = run_download(download);
    if (!fetched) return fail(std::move(fetched).error());
    // Saturates at the maximum, so a huge total cannot wrap to a small one.
    size = saturating_add(size, *fetched);
  }

  // Without a post step the segments are joined as raw bytes, in the order the plugin listed them.
  if (post == nullptr) return concatenate(output_text, folder, segments->size(), size);

  const nlohmann::json* plugin_id = member(*post, "plugin_id", &nlohmann::json::is_string);
  const std::string post_plugin = plugin_id ? plugin_id->get<std::string>() : "ffmpeg";
  std::vector<std::string> post_args;
  if (const nlohmann::json* listed = member(*post, "args", &nlohmann::json::is_array)) {
    for (const auto& a : *listed) {
      // Values that are not strings are left out, so the later arguments move up.
      if (a.is_string()) post_args.push_back(a.get<std::string>());
    }
  }
  const fs::path list_file = folder / "list.txt";
  if (auto problem = write_list_file(list_file, segments->size())) return fail(std::move(*problem));
  const std::string list_text = utf8_lossy(list_file.string());
  auto final_args = substitute_all(post_args, {{"{listfile}", list_text}, {"{output}", output_text}});
  if (!final_args) return fail(error::plugin_spawn(final_args.error()));
  // The error covers a run that was refused, did not start or was stopped. A non-zero exit code
  // comes back as a value and needs the separate test below.
  auto code = plugins->execute_cmd(post_plugin, *final_args, run_options);
  if (!code) return fail(run_failure(code.error(), settings));
  if (*code != 0) {
    return fail(error::plugin_exit_non_zero(*code, fmt::format("plugin {} exited with {}", post_plugin, *code)));
  }
  // This is the sum of the downloaded segments, not the size of the file that the post plugin
  // wrote.
  return size;
}

}  // namespace mivo
