/*
 * Turns an endpoint's JSON answer into an UpdateManifest, using a declared record shape for the
 * fields and then checking the values that the shape can't express. The first failed check ends
 * the reading with an error.
 */
#include "manifest.hpp"

#include "mivo/base64.hpp"
#include "mivo/json_reader.hpp"
#include "version.hpp"

namespace mivo_shell::updater {

constexpr auto json_shape(mivo::json::Type<UpdateManifest>) {
  using namespace mivo::json;
  return record<UpdateManifest>("UpdateManifest", field("version", &UpdateManifest::version),
                                field("notes", &UpdateManifest::notes).or_default(),
                                field("pub_date", &UpdateManifest::pub_date).or_default(),
                                field("url", &UpdateManifest::url), field("signature", &UpdateManifest::signature));
}

mivo::Result<UpdateManifest> read_update_manifest(std::string_view text) {
  auto manifest = mivo::json::read<UpdateManifest>(text);
  if (!manifest) return mivo::fail("invalid update manifest: " + manifest.error());
  // The parsed value is dropped, but this check is what lets Updater::check parse the same string
  // again and use the result untested.
  if (auto v = parse_version(manifest->version); !v) return mivo::fail("invalid update manifest: " + v.error());
  if (manifest->url.empty()) return mivo::fail("invalid update manifest: empty url");
  auto sig = mivo::base64_decode(manifest->signature);
  if (!sig) return mivo::fail("invalid update manifest: signature is not Base64: " + sig.error());
  // From here on the field holds the decoded signature file, so callers must not decode it again.
  manifest->signature = std::move(*sig);
  return manifest;
}

}  // namespace mivo_shell::updater
