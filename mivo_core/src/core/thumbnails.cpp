// The thumbnail cache: lookup by key, the image fetch with libcurl, and
// Base64 and data-URL images.
#include <cstdio>
#include <fstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "mivo/base64.hpp"
#include "mivo/blake3.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/curl_session.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"
#include "mivo/uuid.hpp"
#include "state.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
constexpr std::size_t kMaxImageBytes = 8 * 1024 * 1024;
constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 10000;
constexpr long kLowSpeedSeconds = 30;

constexpr std::string_view kExtensions[] = {".jpg", ".png", ".gif", ".webp", ".bin"};

// The key of a cache file's name: 64 lower-case hexadecimal digits and one
// of the cache's extensions. A name that merely begins with a key (a write
// in progress, or one left behind) is no cache file.
std::optional<std::string_view> key_of_cache_name(std::string_view name) {
  constexpr std::size_t kKeyLength = 64;
  if (name.size() <= kKeyLength || name.find_first_not_of("0123456789abcdef") != kKeyLength) return std::nullopt;
  const std::string_view extension = name.substr(kKeyLength);
  for (std::string_view known : kExtensions) {
    if (extension == known) return name.substr(0, kKeyLength);
  }
  return std::nullopt;
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_dropped_header(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  return lower == "host" || lower == "content-length" || lower == "content-type" || lower == "transfer-encoding" ||
         lower == "range";
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c >= 'a' && c <= 'z') continue;
    if (c >= 'A' && c <= 'Z') continue;
    if (c >= '0' && c <= '9') continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool is_ip_literal(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels;
}

// The registrable part of a host name, approximated without a public
// suffix list: the last two labels, or three under a two-letter country
// code whose second level is short ("example.co.uk").
std::string registrable_part(std::string_view host) {
  std::vector<std::string_view> labels = labels_of(host);
  std::size_t keep = 2;
  if (labels.size() >= 3 && labels.back().size() == 2 && labels[labels.size() - 2].size() <= 3) keep = 3;
  if (labels.size() <= keep) return std::string(host);
  std::string out;
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

struct HeaderLines {
  curl_slist* list = nullptr;
  ~HeaderLines() { curl_slist_free_all(list); }
};

struct Reply {
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> location;  // the absolute redirect target of a 3xx
  std::string body;
};

struct BodySink {
  std::string* body;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > kMaxImageBytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

std::string curl_error_text(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

// One GET without following redirects, on an easy handle of its own; the
// hops of one fetch keep their connections in `share`.
Result<Reply> get_once(const CurlShare& share, const std::string& url, const std::vector<std::string>& header_lines) {
  // Declared before the handle, which may still use them as it goes.
  Reply reply;
  BodySink sink{&reply.body};
  char error[CURL_ERROR_SIZE] = {0};
  HeaderLines headers;
  for (const auto& line : header_lines) headers.list = curl_slist_append(headers.list, line.c_str());
  const CurlEasy easy(&share);
  if (!easy) return fail("could not create HTTP client");
  CURL* curl = easy.get();

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxImageBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(curl);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("thumbnail larger than {} bytes", kMaxImageBytes));
  }
  if (code != CURLE_OK) return fail(curl_error_text(code, error));

  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  const char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    reply.content_type = type;
  }
  const char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    reply.location = location;
  }
  return reply;
}

// Writes through a temporary file and a rename, so a reader never finds a
// half-written image under the final name.
Result<std::string> write_cache_file(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = target.parent_path() / (target.filename().string() + ".tmp-" + uuid_v4());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(os_error_text(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      const int err = errno;
      std::error_code ec;
      fs::remove(temporary, ec);
      return fail(os_error_text(err));
    }
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(os_error_text(ec.value()));
  }
  return utf8_lossy(target.string());
}

}  // namespace

std::string_view thumbnail_ext_for_mime(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return ".jpg";
  if (mime == "image/png") return ".png";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  return ".bin";
}

std::string_view thumbnail_ext_for_bytes(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ".png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return ".jpg";
  if (bytes.starts_with("GIF8")) return ".gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ".webp";
  return ".bin";
}

bool same_site_hosts(std::string_view a, std::string_view b) {
  const std::string left = to_lower_ascii(a);
  const std::string right = to_lower_ascii(b);
  if (left.empty() || right.empty()) return false;
  if (left == right) return true;
  if (is_ip_literal(left) || is_ip_literal(right)) return false;
  return registrable_part(left) == registrable_part(right);
}

ThumbnailCache::ThumbnailCache(fs::path folder) : folder_(std::move(folder)) {}

const fs::path& ThumbnailCache::dir() const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  return folder_;
}

std::string ThumbnailCache::key(std::string_view url) { return blake3_hex(url); }

Result<std::string> ThumbnailCache::fetch(std::string_view url, const ThumbnailHeaders& headers,
                                          const std::optional<std::string>& page_url) const {
  const std::string key_text = key(url);
  const fs::path& folder = dir();
  {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (key_of_cache_name(name) == key_text) return utf8_lossy(it->path().string());
    }
  }

  auto parsed = Url::parse(url);
  if (!parsed) return fail(parsed.error());
  if (!is_http_scheme(parsed->scheme())) return fail(fmt::format("unsupported URL scheme: {}", parsed->scheme()));
  const std::string image_host(parsed->hostname());
  const std::string image_origin = parsed->origin();

  // Credentials captured for the page travel only to a host of its site,
  // and never in clear text when the page itself came over https.
  bool credentials_allowed = false;
  if (page_url && !page_url->empty()) {
    if (auto page = Url::parse(*page_url)) {
      credentials_allowed = same_site_hosts(image_host, page->hostname()) &&
                            !(page->scheme() == "https" && parsed->scheme() == "http");
    }
  }

  std::vector<std::pair<std::string, std::string>> plain;
  std::vector<std::pair<std::string, std::string>> credentials;
  plain.emplace_back("User-Agent", std::string(kUserAgent));
  for (const auto& [name, value] : headers) {
    if (is_dropped_header(name)) continue;
    if (!valid_header_name(name) || !valid_header_value(value)) return fail(fmt::format("invalid header: {}", name));
    if (is_credential_header(name)) {
      if (credentials_allowed) credentials.emplace_back(name, value);
    } else {
      plain.emplace_back(name, value);
    }
  }
  if (page_url && !page_url->empty()) {
    if (!valid_header_value(*page_url)) return fail("invalid header: Referer");
    plain.emplace_back("Referer", *page_url);
  }

  const CurlShare share;
  std::string current = parsed->href();
  for (int hop = 0;; ++hop) {
    auto here = Url::parse(current);
    if (!here) return fail(here.error());
    if (!is_http_scheme(here->scheme())) return fail(fmt::format("unsupported URL scheme: {}", here->scheme()));
    std::vector<std::string> lines;
    for (const auto& [name, value] : plain) lines.push_back(fmt::format("{}: {}", name, value));
    // A hop keeps them only on the image's own origin: the same scheme, host and port.
    if (here->origin() == image_origin) {
      for (const auto& [name, value] : credentials) lines.push_back(fmt::format("{}: {}", name, value));
    }
    auto reply = get_once(share, current, lines);
    if (!reply) return fail(reply.error());
    const bool redirect = reply->status >= 300 && reply->status < 400 && reply->location;
    if (redirect) {
      if (hop >= kMaxRedirects) return fail("too many redirects");
      current = *reply->location;
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      return fail(http_status_text(static_cast<int>(reply->status)));
    }
    std::string_view extension = ".bin";
    if (reply->content_type && visible_ascii(*reply->content_type)) {
      extension = thumbnail_ext_for_mime(*reply->content_type);
    }
    return write_cache_file(folder / (key_text + std::string(extension)), reply->body);
  }
}

Result<std::string> ThumbnailCache::store_base64(std::string_view text) const {
  std::string_view payload = text;
  std::optional<std::string_view> header;
  if (text.starts_with("data:")) {
    if (std::size_t comma = text.find(','); comma != std::string_view::npos) {
      header = text.substr(5, comma - 5);
      payload = text.substr(comma + 1);
    }
  }
  std::optional<std::string_view> mime;
  if (header) {
    if (std::size_t semicolon = header->find(';'); semicolon != std::string_view::npos) {
      mime = header->substr(0, semicolon);
    } else if (!header->empty()) {
      mime = *header;
    }
  }
  auto bytes = base64_decode(payload);
  if (!bytes) return fail(bytes.error());
  const std::string_view extension = mime ? thumbnail_ext_for_mime(*mime) : thumbnail_ext_for_bytes(*bytes);
  const fs::path target = dir() / (blake3_hex(*bytes) + std::string(extension));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) return utf8_lossy(target.string());
  return write_cache_file(target, *bytes);
}

bool ThumbnailCache::owns(const fs::path& path) const {
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(file, ec)) return false;
  const fs::path folder = fs::canonical(folder_, ec);
  if (ec || file.parent_path() != folder) return false;
  return key_of_cache_name(file.filename().string()).has_value();
}

// ---- the core's door to the cache -----------------------------------------

std::filesystem::path Core::thumb_cache_dir() const { return state_->thumbnails.dir(); }

std::string Core::thumb_key(std::string_view url) { return ThumbnailCache::key(url); }

Result<std::string> Core::fetch_thumbnail_path_with_headers(std::string_view url, const ThumbnailHeaders& headers,
                                                            const std::optional<std::string>& page_url) const {
  return state_->thumbnails.fetch(url, headers, page_url);
}

Result<std::string> Core::fetch_thumbnail_path(std::string_view url, const std::optional<std::string>& page_url) const {
  return state_->thumbnails.fetch(url, {}, page_url);
}

Result<std::string> Core::store_thumbnail_base64(std::string_view text) const {
  return state_->thumbnails.store_base64(text);
}

}  // namespace mivo
