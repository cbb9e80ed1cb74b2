#include "mivo/url_task.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "mivo/debug_log.hpp"
#include "mivo/failure.hpp"
#include "mivo/file_names.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/m3u8_source.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "download";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(std::string_view value) { return lower_ascii(trimmed(value.substr(0, value.find(';')))); }

bool is_page_type(std::string_view type) { return type == "text/html" || type == "application/xhtml+xml"; }

bool is_hls_type(std::string_view type) { return type.find("mpegurl") != std::string_view::npos; }

bool is_dash_type(std::string_view type) { return type == "application/dash+xml"; }

bool is_attachment(std::optional<std::string_view> disposition) {
  if (!disposition) return false;
  return lower_ascii(trimmed(disposition->substr(0, disposition->find(';')))) == "attachment";
}

// Playlist names that say nothing about the stream.
bool is_generic_name(std::string_view lower) {
  static constexpr std::array<std::string_view, 16> kGeneric = {
      "index",  "playlist", "master", "main",   "chunklist", "prog_index", "manifest", "media",
      "stream", "video",    "live",   "output", "hls",       "vod",        "mono",     "audio"};
  if (std::find(kGeneric.begin(), kGeneric.end(), lower) != kGeneric.end()) return true;
  // chunklist_w123, index_0_av, master-playlist and the like.
  for (std::string_view stem : {"chunklist", "index", "playlist", "master", "manifest"})
    if (lower.starts_with(stem) && lower.size() > stem.size() &&
        (lower[stem.size()] == '_' || lower[stem.size()] == '-'))
      return true;
  return false;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number, a resolution (720p, 1920x1080, 4k) or a bitrate (800k, 5000kbps).
bool is_measure(std::string_view lower) {
  if (all_digits(lower)) return true;
  for (std::string_view unit : {"p", "k", "kbps", "mbps", "m"})
    if (lower.size() > unit.size() && lower.ends_with(unit) && all_digits(lower.substr(0, lower.size() - unit.size())))
      return true;
  const auto x = lower.find('x');
  if (x != std::string_view::npos && all_digits(lower.substr(0, x)) && all_digits(lower.substr(x + 1))) return true;
  // v1, v2 ... as variant folders.
  return lower.size() > 1 && lower.front() == 'v' && all_digits(lower.substr(1));
}

std::string percent_decoded(std::string_view piece) {
  std::string escaped;
  for (char c : piece) escaped += c == '&' ? std::string("%26") : c == '+' ? std::string("%2B") : std::string(1, c);
  auto pairs = parse_form_urlencoded("n=" + escaped);
  return pairs.empty() ? std::string(piece) : pairs.front().value;
}

// The pieces of the URL's path, decoded, nearest last.
std::vector<std::string> path_pieces(std::string_view url) {
  std::vector<std::string> out;
  auto parsed = Url::parse(url);
  if (!parsed || parsed->has_opaque_path()) return out;
  std::string_view path = parsed->pathname();
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(percent_decoded(piece));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string without_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

UrlRoute route_of_answer(const ResponseHead& head) {
  if (head.status < 200 || head.status > 299) return UrlRoute::Ytdlp;
  if (is_attachment(head.header("Content-Disposition"))) return UrlRoute::Direct;
  const auto type_header = head.header("Content-Type");
  if (!type_header) return UrlRoute::Ytdlp;
  const std::string type = media_type(*type_header);
  if (type.empty() || is_page_type(type) || is_dash_type(type)) return UrlRoute::Ytdlp;
  if (is_hls_type(type)) return UrlRoute::Hls;
  return UrlRoute::Direct;
}

bool is_dash_manifest_url(std::string_view url) { return url.substr(0, url.find('?')).ends_with(".mpd"); }

UrlRoute probe_url_route(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::atomic<bool>* cancel) {
  if (is_dash_manifest_url(url)) return UrlRoute::Ytdlp;
  auto scheme = Url::parse(url);
  if (!scheme || (scheme->scheme() != "http" && scheme->scheme() != "https")) return UrlRoute::Ytdlp;
  auto client = HttpTransfer::create();
  if (!client) return UrlRoute::Ytdlp;
  TransferRequest request;
  request.url = url;
  request.headers = headers;
  request.cancel = cancel;
  request.limits.head_timeout = std::chrono::seconds(20);
  request.limits.connect_timeout = std::chrono::seconds(20);
  request.head = true;
  if (auto head = client->head(request); head && head->status >= 200 && head->status <= 299) {
    return route_of_answer(*head);
  }
  // Servers that refuse HEAD (405, or 403 with an error page for signed
  // links) answer a GET of the first byte; its body is never read.
  request.head = false;
  request.headers.emplace_back("Range", "bytes=0-0");
  request.limits.total_timeout = std::chrono::seconds(20);
  std::optional<ResponseHead> seen;
  auto got = client->perform(
      request,
      [&](const ResponseHead& head) {
        seen = head;
        return false;
      },
      [](std::string_view) { return false; });
  if (!seen) return UrlRoute::Ytdlp;
  (void)got;
  return route_of_answer(*seen);
}

std::string stream_task_name(std::optional<std::string_view> title, std::string_view url) {
  if (title) {
    std::string named = sanitize_filename(*title);
    if (!named.empty()) return named;
  }
  std::vector<std::string> pieces = path_pieces(url);
  if (!pieces.empty()) {
    std::string stem = sanitize_filename(without_extension(pieces.back()));
    if (!stem.empty() && !is_generic_name(lower_ascii(stem))) return stem;
    pieces.pop_back();
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string folder = sanitize_filename(*it);
    const std::string lower = lower_ascii(folder);
    if (folder.empty() || is_generic_name(lower) || is_measure(lower)) continue;
    return folder;
  }
  return std::string(kFallbackName);
}

std::string single_file_name(std::string_view url) {
  std::vector<std::string> pieces = path_pieces(url);
  if (!pieces.empty()) {
    std::string named = sanitize_filename(pieces.back());
    if (!named.empty()) return named;
  }
  return std::string(kFallbackName);
}

Status prepare_output_folder(const fs::path& folder) {
  auto unusable = [&](int os_error) {
    return fail(disk_failure(
        fmt::format("download folder {}: {}", utf8_lossy(folder.string()), os_error_text(os_error)), os_error, folder));
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A file of that name, or one in the place of a folder above it.
  if (ec == std::errc::file_exists || ec == std::errc::not_a_directory) return unusable(ENOTDIR);
  if (ec) return unusable(ec.value());
  if (!fs::is_directory(folder, ec)) return unusable(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return unusable(errno);
  return {};
}

void end_url_run_failed(Core& core, const std::string& task_id, const SharedFlag& cancel, Failure error) {
  end_url_run_failed(core, task_id, cancel, error::from_failure(std::move(error)));
}

void end_url_run_failed(Core& core, const std::string& task_id, const SharedFlag& cancel, ErrorReport report) {
  // No run keeps a preview server once it has ended.
  core.remove_preview_server(task_id);
  if (cancel && cancel->load(std::memory_order_acquire) && core.is_user_paused(task_id)) {
    core.stop_task(task_id);
    return;
  }
  core.fail_task(task_id, std::move(report));
}

void guard_url_run(Core& core, const std::string& task_id, const SharedFlag& cancel, const std::function<void()>& run) {
  std::string error;
  try {
    run();
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unexpected error";
  }
  std::fprintf(stderr, "[runner] task %s ended by an exception: %s\n", task_id.c_str(), error.c_str());
  debug_log(fmt::format("[runner] id={} exception: {}", task_id, error));
  end_url_run_failed(core, task_id, cancel, std::move(error));
}

}  // namespace mivo
