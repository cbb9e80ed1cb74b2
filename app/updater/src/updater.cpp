/*
 * Finds, downloads and hands over an update. check() asks the configured endpoints in order and
 * builds an offer from the first usable answer, download() fetches that offer's archive into
 * memory and verifies its signature, and install() passes the bytes on to install_archive. The
 * three share only the settings, so the caller carries the offer and the archive from one step to
 * the next. Both network steps need a valid signing key and an allowed address before they contact
 * a server.
 */
#include "updater.hpp"

#include <fmt/format.h>

#include "manifest.hpp"
#include "mivo/base64.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/minisign.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"
#include "version.hpp"

namespace mivo_shell::updater {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as an empty pattern matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The configured key: Base64 of a public-key file.
mivo::Result<mivo::MinisignPublicKey> configured_key(const std::string& configured) {
  if (configured.empty()) return mivo::fail("updates are disabled: no update signing key is configured");
  auto file = mivo::base64_decode(configured);
  if (!file) return mivo::fail("the configured update signing key is not Base64: " + file.error());
  return mivo::parse_minisign_public_key(*file);
}

std::string transfer_error(const mivo::TransferFailure& failure) { return failure.message; }

// `bytes` is the amount received since the previous progress event, not the running total.
DownloadEvent progress_event(std::uint64_t bytes) {
  return DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, bytes};
}

// Progress reaches the page as events; a few per mebibyte are plenty.
constexpr std::uint64_t kProgressStep = 256 * 1024;

}  // namespace

// The placeholders are filled one after another, so a target value that itself held {{arch}} would
// be expanded by the next call.
std::string endpoint_url(std::string_view pattern, const UpdaterSettings& settings) {
  std::string url(pattern);
  replace_all(url, "{{target}}", settings.target);
  replace_all(url, "{{arch}}", settings.arch);
  replace_all(url, "{{current_version}}", settings.current_version);
  return url;
}

mivo::Status check_update_address(std::string_view url, bool allow_loopback_http) {
  auto refuse = [&](std::string_view why) {
    return mivo::fail(fmt::format("update address not allowed: {} ({})", mivo::redact_query(url), why));
  };
  auto parsed = mivo::Url::parse(url);
  if (!parsed) return refuse("not a valid address");
  if (parsed->scheme() == "https") return {};
  if (parsed->scheme() == "http") {
    if (allow_loopback_http && parsed->hostname() == "127.0.0.1") return {};
    return refuse("https is required");
  }
  return refuse("https is required");
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

mivo::Result<std::optional<UpdateOffer>> Updater::check() const {
  // Without a key nothing could be installed, so nothing is offered.
  if (auto key = configured_key(settings_.public_key); !key) return mivo::fail(key.error());
  auto current = parse_version(settings_.current_version);
  if (!current) return mivo::fail(current.error());
  if (settings_.endpoints.empty()) return mivo::fail("no update endpoint is configured");

  auto client = mivo::HttpTransfer::create();
  if (!client) return mivo::fail(client.error());
  std::string last_error;
  // A refused address, a failed transfer, an oversized answer or an unexpected status moves on to
  // the next endpoint. A 204, or a 200 whatever its manifest holds, settles the check and later
  // endpoints are not asked.
  for (const auto& pattern : settings_.endpoints) {
    std::string url = endpoint_url(pattern, settings_);
    if (auto allowed = check_update_address(url, settings_.allow_loopback_http); !allowed) {
      last_error = allowed.error();
      continue;
    }
    std::string body;
    mivo::TransferRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    auto result = client->perform(
        request, [](const mivo::ResponseHead&) { return true; },
        [&body](std::string_view chunk) {
          body.append(chunk);
          // Returning false stops the transfer, which shows up below as `stopped`. The size is
          // tested after the append, so the body can pass the limit by part of one chunk.
          return body.size() <= 1024 * 1024;  // a manifest is small
        });
    if (!result) {
      last_error = fmt::format("update check failed: {}", transfer_error(result.error()));
      continue;
    }
    if (result->stopped) {
      last_error = "update check failed: the endpoint's answer is too large";
      continue;
    }
    long status = result->head.status;
    if (status == 204) return std::optional<UpdateOffer>{};
    if (status != 200) {
      last_error = fmt::format("update check failed: {}", mivo::http_status_text(static_cast<int>(status)));
      continue;
    }
    auto manifest = read_update_manifest(body);
    if (!manifest) return mivo::fail(manifest.error());
    auto offered = parse_version(manifest->version);
    // `offered` needs no test because read_update_manifest has already parsed this string. An
    // equal or older version counts as no update: 2.7.0 offered to 2.7.0 compares as 0 and ends
    // here.
    if (compare_versions(*offered, *current) <= 0) return std::optional<UpdateOffer>{};
    // The archive's address comes from the endpoint's answer, so it must meet the same rule as the
    // endpoint itself.
    if (auto allowed = check_update_address(manifest->url, settings_.allow_loopback_http); !allowed)
      return mivo::fail(allowed.error());
    return std::optional<UpdateOffer>(UpdateOffer{.version = manifest->version,
                                                  .current_version = settings_.current_version,
                                                  .date = manifest->pub_date,
                                                  .body = manifest->notes,
                                                  .url = manifest->url,
                                                  .signature = manifest->signature});
  }
  // Reached only when every endpoint was skipped. The list isn't empty, so `last_error` holds the
  // reason from the last one.
  return mivo::fail(last_error);
}

mivo::Result<std::string> Updater::download(const UpdateOffer& offer, const DownloadListener& listener) const {
  auto key = configured_key(settings_.public_key);
  if (!key) return mivo::fail(key.error());
  if (auto allowed = check_update_address(offer.url, settings_.allow_loopback_http); !allowed)
    return mivo::fail(allowed.error());
  auto client = mivo::HttpTransfer::create();
  if (!client) return mivo::fail(client.error());

  std::string archive;
  std::optional<std::uint64_t> length;
  std::uint64_t unreported = 0;
  // A stopped transfer doesn't say why, so each callback stores its reason here before it returns
  // false.
  std::string refused;
  auto on_head = [&](const mivo::ResponseHead& head) {
    if (head.status != 200) {
      refused = "download failed: " + mivo::http_status_text(static_cast<int>(head.status));
      return false;
    }
    length = mivo::header_u64(head.header("Content-Length"));
    // Refuses early when the server declares too large a size; on_body still counts, since the
    // header may be absent.
    if (length && *length > kMaxArchiveBytes) {
      refused = "download failed: the update archive is too large";
      return false;
    }
    listener(DownloadEvent{DownloadEvent::Kind::Started, length, 0});
    return true;
  };
  auto on_body = [&](std::string_view chunk) {
    // Tested before the append, so `archive` never grows past the limit.
    if (archive.size() + chunk.size() > kMaxArchiveBytes) {
      refused = "download failed: the update archive is too large";
      return false;
    }
    archive.append(chunk);
    unreported += chunk.size();
    // With chunks of 100 KiB, the third brings the count to 300 KiB, past the 256 KiB step, so one
    // event reports all 300 KiB and the count restarts at zero.
    if (unreported >= kProgressStep) {
      listener(progress_event(unreported));
      unreported = 0;
    }
    return true;
  };
  mivo::TransferRequest request;
  request.url = offer.url;
  auto result = client->perform(request, on_head, on_body);
  if (!result) return mivo::fail("download failed: " + transfer_error(result.error()));
  if (result->stopped) return mivo::fail(refused);
  if (length && archive.size() != *length)
    return mivo::fail(fmt::format("download failed: received {} of {} bytes", archive.size(), *length));
  // Reports the remainder below one step, so the progress events add up to the archive's size.
  if (unreported > 0) listener(progress_event(unreported));

  // The signature covers the whole archive, so it can be checked only now, and the bytes leave
  // this method only if it holds.
  if (auto verified = mivo::verify_minisign(*key, archive, offer.signature); !verified)
    return mivo::fail("signature check failed: " + verified.error());
  return archive;
}

// Expects the bytes that download() returned for this same offer: the signature isn't checked
// again here, and install_archive compares the offer's version with the marker inside the archive.
mivo::Status Updater::install(const UpdateOffer& offer, std::string_view archive) const {
  if (settings_.tree.empty())
    return mivo::fail("this copy is not an installed tree (install it with cmake --install to update it)");
  return install_archive(settings_.tree, archive, offer.version);
}

}  // namespace mivo_shell::updater
