/*
 * Chooses how a URL is downloaded, names the result, readies its folder and settles runs that
 * fail. probe_url fetches the answer's headers and passes them to route_of_answer;
 * single_file_name can draw on such a head too. Both naming functions try the most telling source
 * first, ending at a fixed word. guard_url_run hands an escaped exception to end_url_run_failed,
 * which tells a user's pause from a real failure. The functions share no mutable state here: what
 * lasts lives in Core and the cancel flag.
 */
#include "mivo/url_task.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "mivo/content_disposition.hpp"
#include "mivo/debug_log.hpp"
#include "mivo/failure.hpp"
#include "mivo/file_names.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "download";

// Strips spaces and tabs only. The result is a view into the argument and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(std::string_view value) { return to_lower_ascii(trimmed(value.substr(0, value.find(';')))); }

// An exact match, so callers pass the output of media_type: "Text/HTML; charset=utf-8" matches
// only once lowered and cut at the semicolon.
bool is_page_type(std::string_view type) { return type == "text/html" || type == "application/xhtml+xml"; }

// A substring test, since HLS has several types in use: application/vnd.apple.mpegurl,
// application/x-mpegurl and audio/mpegurl all match.
bool is_hls_type(std::string_view type) { return type.find("mpegurl") != std::string_view::npos; }

bool is_dash_type(std::string_view type) { return type == "application/dash+xml"; }

// A missing header counts as not an attachment.
bool is_attachment(std::optional<std::string_view> disposition) {
  return disposition && disposition_type(*disposition) == "attachment";
}

// The extensions of the media types that name a kind of file. Types that
// name none (application/octet-stream) or are not listed give none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kTypeExtensions = {{
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/x-tar", "tar"},
    {"application/gzip", "gz"},
    {"application/x-gzip", "gz"},
    {"application/x-bzip2", "bz2"},
    {"application/x-xz", "xz"},
    {"application/zstd", "zst"},
    {"application/x-7z-compressed", "7z"},
    {"application/vnd.rar", "rar"},
    {"application/x-rar-compressed", "rar"},
    {"application/pdf", "pdf"},
    {"application/json", "json"},
    {"application/xml", "xml"},
    {"application/epub+zip", "epub"},
    {"application/x-apple-diskimage", "dmg"},
    {"application/x-iso9660-image", "iso"},
    {"application/vnd.debian.binary-package", "deb"},
    {"application/x-msdownload", "exe"},
    {"application/vnd.android.package-archive", "apk"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"text/plain", "txt"},
    {"text/csv", "csv"},
    {"text/xml", "xml"},
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"audio/mpeg", "mp3"},
    {"audio/mp4", "m4a"},
    {"audio/aac", "aac"},
    {"audio/ogg", "ogg"},
    {"audio/flac", "flac"},
    {"audio/wav", "wav"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-matroska", "mkv"},
    {"video/mp2t", "ts"},
    {"video/x-msvideo", "avi"},
}};

// Compares exactly, so the type must be lower case without parameters. The view returned points
// into the static table and stays valid.
std::optional<std::string_view> extension_for_type(std::string_view type) {
  for (const auto& [media, extension] : kTypeExtensions)
    if (media == type) return extension;
  return std::nullopt;
}

// Whether a file name ends in an extension: a dot that does not begin it,
// then up to 16 ASCII letters and digits with a letter among them
// ("tar", "mp4"; not the "2" of "release-1.2").
bool has_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".profile" has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view piece = name.substr(dot + 1);
  // A name that ends in a dot leaves an empty piece here.
  if (piece.empty() || piece.size() > kNamePieceBytes) return false;
  bool letter = false;
  for (char c : piece) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !(c >= '0' && c <= '9')) return false;
    letter = letter || alpha;
  }
  return letter;
}

// Playlist names that say nothing about the stream.
bool is_generic_name(std::string_view lower) {
  static constexpr std::array<std::string_view, 16> kGeneric = {
      "index",  "playlist", "master", "main",   "chunklist", "prog_index", "manifest", "media",
      "stream", "video",    "live",   "output", "hls",       "vod",        "mono",     "audio"};
  // Matches the whole name, which must be lower case already.
  if (std::find(kGeneric.begin(), kGeneric.end(), lower) != kGeneric.end()) return true;
  // chunklist_w123, index_0_av, master-playlist and the like.
  for (std::string_view stem : {"chunklist", "index", "playlist", "master", "manifest"})
    if (lower.starts_with(stem) && lower.size() > stem.size() &&
        (lower[stem.size()] == '_' || lower[stem.size()] == '-'))
      return true;
  return false;
}

// Empty text is not a number. is_measure relies on this to turn down "x1080", where nothing stands
// before the x.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number, a resolution (720p, 1920x1080, 4k) or a bitrate (800k, 5000kbps).
bool is_measure(std::string_view lower) {
  if (all_digits(lower)) return true;
  // The rest before the unit must be digits alone: "800k" leaves "800" and passes, "disk" leaves
  // "dis" and does not.
  for (std::string_view unit : {"p", "k", "kbps", "mbps", "m"})
    if (lower.size() > unit.size() && lower.ends_with(unit) && all_digits(lower.substr(0, lower.size() - unit.size())))
      return true;
  // Splits at the first x: "1920x1080" gives two numbers, while "1x2x3" fails because "2x3" is not
  // all digits.
  const auto x = lower.find('x');
  if (x != std::string_view::npos && all_digits(lower.substr(0, x)) && all_digits(lower.substr(x + 1))) return true;
  // v1, v2 ... as variant folders.
  return lower.size() > 1 && lower.front() == 'v' && all_digits(lower.substr(1));
}

std::string percent_decoded(std::string_view piece) {
  std::string escaped;
  // The form parser would end the value at "&" and turn "+" into a space, but in a path both stand
  // for themselves. Escaped first, they come back unchanged: "a+b%20c" goes in as "a%2Bb%20c" and
  // comes out as "a+b c".
  for (char c : piece) escaped += c == '&' ? std::string("%26") : c == '+' ? std::string("%2B") : std::string(1, c);
  auto pairs = parse_form_urlencoded("n=" + escaped);
  return pairs.empty() ? std::string(piece) : pairs.front().value;
}

// The pieces of the URL's path, decoded, nearest last.
std::vector<std::string> path_pieces(std::string_view url) {
  std::vector<std::string> out;
  auto parsed = Url::parse(url);
  // An unparsable URL or one with an opaque path (mailto:, data:) has no folders, so callers must
  // expect an empty list.
  if (!parsed || parsed->has_opaque_path()) return out;
  for (std::string_view piece : split(parsed->pathname(), '/'))
    if (!piece.empty()) out.push_back(percent_decoded(piece));
  return out;
}

// Drops the last extension only: "a.tar.gz" becomes "a.tar". A name whose only dot comes first is
// kept whole.
std::string without_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

// The order of the tests decides: status first, then the disposition, then the type. Whatever does
// not clearly name a stream or a file goes to Ytdlp.
UrlRoute route_of_answer(const ResponseHead& head) {
  if (head.status < 200 || head.status > 299) return UrlRoute::Ytdlp;
  // Must come before the type tests, so that an HTML document sent as an attachment is saved as a
  // file and not treated as a page.
  if (is_attachment(head.header("Content-Disposition"))) return UrlRoute::Direct;
  const auto type_header = head.header("Content-Type");
  if (!type_header) return UrlRoute::Ytdlp;
  const std::string type = media_type(*type_header);
  if (type.empty() || is_page_type(type) || is_dash_type(type)) return UrlRoute::Ytdlp;
  if (is_hls_type(type)) return UrlRoute::Hls;
  return UrlRoute::Direct;
}

// The query is cut off first, so "show.mpd?t=1" still matches.
bool is_dash_manifest_url(std::string_view url) { return url.substr(0, url.find('?')).ends_with(".mpd"); }

// Never reports an error: a bad URL, another scheme, no client or no answer each give Ytdlp
// without a head. Up to two requests are made, so the call can block for a while.
UrlProbe probe_url(const std::string& url, const HttpHeaders& headers, const std::atomic<bool>* cancel) {
  // Decided without a request, as route_of_answer would send a DASH type to Ytdlp as well.
  if (is_dash_manifest_url(url)) return {UrlRoute::Ytdlp, std::nullopt};
  auto scheme = Url::parse(url);
  if (!scheme || (scheme->scheme() != "http" && scheme->scheme() != "https")) return {UrlRoute::Ytdlp, std::nullopt};
  auto client = HttpTransfer::create();
  if (!client) return {UrlRoute::Ytdlp, std::nullopt};
  TransferRequest request{.url = url, .head = true, .headers = headers, .cancel = cancel};
  request.limits.head_timeout = std::chrono::seconds(20);
  request.limits.connect_timeout = std::chrono::seconds(20);
  if (auto head = client->head(request); head && head->status >= 200 && head->status <= 299) {
    // Braced initializers run left to right, so the route is worked out before the head is moved
    // from.
    return {route_of_answer(*head), std::move(*head)};
  }
  // Servers that refuse HEAD (405, or 403 with an error page for signed
  // links) answer a GET of the first byte; its body is never read.
  request.head = false;
  // A server that honours the range answers 206, which route_of_answer accepts like any other 2xx
  // status.
  request.headers.emplace_back("Range", "bytes=0-0");
  request.limits.total_timeout = std::chrono::seconds(20);
  // perform's own result is ignored, since refusing the body may end it early. Whether a head was
  // stored here is what counts.
  std::optional<ResponseHead> seen;
  (void)client->perform(
      request,
      [&](const ResponseHead& head) {
        seen = head;
        return false;
      },
      [](std::string_view) { return false; });
  if (!seen) return {UrlRoute::Ytdlp, std::nullopt};
  // The head is returned even for an error status; the route is then Ytdlp, so a present head does
  // not mean success.
  return {route_of_answer(*seen), std::move(seen)};
}

// Tries the title, the file's stem, the folders from the nearest outwards, the host and then the
// fallback, so the name is never empty. "/shows/intro/720p/index.m3u8" gives "intro": "index" is
// generic and "720p" is a measure.
std::string stream_task_name(std::optional<std::string_view> title, std::string_view url) {
  if (title) {
    std::string named = sanitize_filename(*title);
    if (!named.empty()) return named;
  }
  std::vector<std::string> pieces = path_pieces(url);
  if (!pieces.empty()) {
    std::string stem = sanitize_filename(without_extension(pieces.back()));
    if (!stem.empty() && !is_generic_name(to_lower_ascii(stem))) return stem;
    // Dropped so that the folder loop does not meet it again: with its extension on, "index.m3u8"
    // would not count as generic and would become the name.
    pieces.pop_back();
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string folder = sanitize_filename(*it);
    const std::string lower = to_lower_ascii(folder);
    // Tested on the cleaned, lowered form, because both checks know lower case only.
    if (folder.empty() || is_generic_name(lower) || is_measure(lower)) continue;
    return folder;
  }
  // A path of generic words only (/hls/index.m3u8): the site names it.
  if (auto parsed = Url::parse(url); parsed && parsed->has_host()) {
    std::string_view host = parsed->hostname();
    if (host.starts_with("www.")) host.remove_prefix(4);
    std::string named = sanitize_filename(host);
    if (!named.empty()) return named;
  }
  return std::string(kFallbackName);
}

// Creates the folder with its parents if need be, then checks that files can be made in it. Each
// failure becomes a disk failure carrying the errno value and the folder.
Status prepare_output_folder(const fs::path& folder) {
  auto unusable = [&](int os_error) {
    return fail(disk_failure(
        fmt::format("download folder {}: {}", utf8_lossy(folder.string()), os_error_text(os_error)), os_error, folder));
  };
  std::error_code ec;
  // A folder that is there already is no error. The error_code overload keeps file system errors
  // from being thrown.
  fs::create_directories(folder, ec);
  // A file of that name, or one in the place of a folder above it.
  if (ec == std::errc::file_exists || ec == std::errc::not_a_directory) return unusable(ENOTDIR);
  if (ec) return unusable(ec.value());
  // Also false when the folder's status can't be read; that too is reported as ENOTDIR.
  if (!fs::is_directory(folder, ec)) return unusable(ENOTDIR);
  // Making an entry in a folder takes both write and search permission. errno is passed by value,
  // so formatting the message can't change it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return unusable(errno);
  return {};
}

// The server's Content-Disposition name wins over the last path piece, and the fallback comes
// last. The query plays no part in the name.
std::string single_file_name(std::string_view url, const std::optional<ResponseHead>& head) {
  std::optional<std::string> named;
  if (head) {
    if (auto disposition = head->header("Content-Disposition")) named = disposition_file_name(*disposition);
  }
  if (!named) {
    std::vector<std::string> pieces = path_pieces(url);
    if (!pieces.empty()) {
      std::string piece = sanitize_filename(pieces.back());
      if (!piece.empty()) named = std::move(piece);
    }
  }
  std::string name = named ? std::move(*named) : std::string(kFallbackName);
  // An extension the name already has is kept, even if the type disagrees. "release-1.2" has none
  // by has_extension, so with application/zip it becomes "release-1.2.zip".
  if (head && !has_extension(name)) {
    if (auto type = head->header("Content-Type")) {
      if (auto extension = extension_for_type(media_type(*type))) {
        // The name is shortened before the extension goes on, with one byte more for the dot:
        // "zip" takes 4 bytes off the limit. Cutting afterwards could lose the extension.
        name = fit_name(name, kOutsideNameBytes - extension->size() - 1) + "." + std::string(*extension);
      }
    }
  }
  return name;
}

void end_url_run_failed(Core& core, const std::string& task_id, const SharedFlag& cancel, Failure error) {
  // No run keeps a preview server once it has ended.
  core.remove_preview_server(task_id);
  // Both conditions are needed: a cancelled run that the user did not pause still counts as
  // failed. A null flag means the run can't have been paused through it.
  if (cancel && cancel->load(std::memory_order_acquire) && core.is_user_paused(task_id)) {
    core.stop_task(task_id);
    return;
  }
  core.fail_task(task_id, std::move(error));
}

// Calls run on the current thread and lets no exception of it out. After a normal return nothing
// is reported here, so run must settle the task's state itself.
void guard_url_run(Core& core, const std::string& task_id, const SharedFlag& cancel, const std::function<void()>& run) {
  std::string error;
  try {
    run();
    return;
  } catch (const std::exception& e) {
    // Copied, because the text may die with the exception when the handler ends.
    error = e.what();
  } catch (...) {
    error = "unexpected error";
  }
  std::fprintf(stderr, "[runner] task %s ended by an exception: %s\n", task_id.c_str(), error.c_str());
  debug_log(fmt::format("[runner] id={} exception: {}", task_id, error));
  // Comes after both log lines, since the text is moved from here.
  end_url_run_failed(core, task_id, cancel, std::move(error));
}

}  // namespace mivo
