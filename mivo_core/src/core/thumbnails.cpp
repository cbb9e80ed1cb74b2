// The thumbnail cache: lookup by key, the image fetch, and
// Base64 and data-URL images.
#include "mivo/thumbnail_cache.hpp"

#include <algorithm>
#include <fstream>
#include <ranges>

#include <fmt/format.h>

#include "mivo/base64.hpp"
#include "mivo/blake3.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/http_transfer.hpp"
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
constexpr long kConnectTimeoutMs = 10000;

constexpr std::string_view kExtensions[] = {".jpg", ".png", ".gif", ".webp", ".bin"};

// The key of a cache file's name: 64 lower-case hexadecimal digits and one
// of the cache's extensions. A name that merely begins with a key (a write
// in progress, or one left behind) is no cache file.
std::optional<std::string_view> key_of_cache_name(std::string_view name) {
  constexpr std::size_t kKeyLength = 64;
  if (name.size() <= kKeyLength || name.find_first_not_of("0123456789abcdef") != kKeyLength) return std::nullopt;
  if (std::ranges::find(kExtensions, name.substr(kKeyLength)) == std::end(kExtensions)) return std::nullopt;
  return name.substr(0, kKeyLength);
}

bool is_dropped_header(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  return lower == "host" || lower == "content-length" || lower == "content-type" || lower == "transfer-encoding" ||
         lower == "range";
}

bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool is_ip_literal(std::string_view host) {
  return !host.empty() && (host.front() == '[' || host.find_first_not_of("0123456789.") == std::string_view::npos);
}

// The registrable part of a host name, approximated without a public
// suffix list: the last two labels, or three under a two-letter country
// code whose second level is short ("example.co.uk").
std::string registrable_part(std::string_view host) {
  std::vector<std::string_view> labels;
  for (auto label : std::views::split(host, '.')) labels.emplace_back(label.begin(), label.end());
  const std::size_t count = labels.size();
  const std::size_t keep = count >= 3 && labels[count - 1].size() == 2 && labels[count - 2].size() <= 3 ? 3 : 2;
  if (count <= keep) return std::string(host);
  // The last labels with the dots between them: the tail of the host.
  return std::string(host.substr(static_cast<std::size_t>(labels[count - keep].data() - host.data())));
}

// The extension of a MIME type, compared exactly; ".bin" for one not listed.
std::string_view thumbnail_ext_for_mime(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return ".jpg";
  if (mime == "image/png") return ".png";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  return ".bin";
}

struct Reply {
  long status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

// GET through the engine's one HTTP client, which follows the redirects and
// judges each hop by the credential rule: `credential_origin` alone gets
// the credential headers.
Result<Reply> get_image(const std::string& url, const HttpHeaders& headers, const std::string& credential_origin) {
  auto client = HttpTransfer::create();
  if (!client) return fail("could not create HTTP client");
  TransferRequest request;
  request.url = url;
  request.headers = headers;
  request.credential_origin = credential_origin;
  request.limits.connect_timeout = std::chrono::milliseconds(kConnectTimeoutMs);
  Reply reply;
  bool too_large = false;
  auto done = client->perform(
      request,
      [&](const ResponseHead& head) {
        reply.status = head.status;
        if (auto type = head.header("Content-Type")) reply.content_type = std::string(*type);
        if (auto length = header_u64(head.header("Content-Length")); length && *length > kMaxImageBytes) {
          too_large = true;
          return false;
        }
        return true;
      },
      [&](std::string_view chunk) {
        if (reply.body.size() + chunk.size() > kMaxImageBytes) {
          too_large = true;
          return false;
        }
        reply.body.append(chunk);
        return true;
      });
  if (too_large) return fail(fmt::format("thumbnail larger than {} bytes", kMaxImageBytes));
  if (!done) return fail(std::move(done).error().message);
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

Result<std::string> ThumbnailCache::fetch(std::string_view url, const HttpHeaders& headers,
                                          const std::optional<std::string>& page_url) const {
  const std::string key_text = key(url);
  const fs::path& folder = dir();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (key_of_cache_name(name) == key_text) return utf8_lossy(it->path().string());
  }

  auto parsed = Url::parse(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return fail(fmt::format("unsupported URL scheme: {}", parsed->scheme()));

  // Credentials captured for the page travel only to a host of its site,
  // and never in clear text when the page itself came over https.
  bool credentials_allowed = false;
  if (page_url && !page_url->empty()) {
    if (auto page = Url::parse(*page_url)) {
      credentials_allowed = same_site_hosts(parsed->hostname(), page->hostname()) &&
                            !(page->scheme() == "https" && parsed->scheme() == "http");
    }
  }

  HttpHeaders sent;
  sent.emplace_back("User-Agent", std::string(kUserAgent));
  for (const auto& [name, value] : headers) {
    if (is_dropped_header(name)) continue;
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      return fail(fmt::format("invalid header: {}", name));
    }
    // Credential headers travel only when the page's site allows it.
    if (is_credential_header(name) && !credentials_allowed) continue;
    sent.emplace_back(name, value);
  }
  if (page_url && !page_url->empty()) {
    if (!is_valid_header_value(*page_url)) return fail("invalid header: Referer");
    sent.emplace_back("Referer", *page_url);
  }

  // A hop keeps the credentials only on the image's own origin: the same
  // scheme, host and port.
  auto reply = get_image(parsed->href(), sent, credentials_allowed ? http_origin(parsed->href()) : std::string());
  if (!reply) return fail(reply.error());
  if (reply->status < 200 || reply->status > 299) return fail(http_status_text(static_cast<int>(reply->status)));
  const std::string_view extension = reply->content_type && visible_ascii(*reply->content_type)
                                         ? thumbnail_ext_for_mime(*reply->content_type)
                                         : ".bin";
  return write_cache_file(folder / (key_text + std::string(extension)), reply->body);
}

Result<std::string> ThumbnailCache::store_base64(std::string_view text) const {
  std::string_view payload = text;
  std::optional<std::string_view> mime;
  if (std::size_t comma = text.find(','); text.starts_with("data:") && comma != std::string_view::npos) {
    const std::string_view header = text.substr(5, comma - 5);
    payload = text.substr(comma + 1);
    if (!header.empty()) mime = header.substr(0, header.find(';'));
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

std::string Core::thumb_key(std::string_view url) { return ThumbnailCache::key(url); }

Result<std::string> Core::fetch_thumbnail_path_with_headers(std::string_view url, const HttpHeaders& headers,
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
