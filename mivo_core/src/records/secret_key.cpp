// Which key the process uses, remembered once found.
#include "mivo/secret_store.hpp"

#include <mutex>

#include "mivo/platform.hpp"

namespace mivo {
namespace {

struct KeyCache {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;  // the folder the key belongs to
  std::optional<SecretKey> key;
};

}  // namespace

Result<SecretKey> secret_key() {
  auto base = application_data_dir();
  if (!base) return fail("secret key: no application data folder");
  const std::filesystem::path folder = *base / kAppBundleId;

  static KeyCache cache;
  std::lock_guard lock(cache.mutex);
  if (cache.key && cache.folder == folder) return *cache.key;

  // A key file that already exists keeps serving the values sealed under
  // it, even once a Secret Service appears.
  std::error_code ec;
  std::optional<SecretKey> key;
  if (!std::filesystem::exists(folder / "secret.key", ec)) key = keyring_secret_key(true);
  if (!key) {
    auto from_file = key_file_secret_key(folder);
    if (!from_file) return fail(from_file.error());
    key = *from_file;
  }
  cache.folder = folder;
  cache.key = key;
  return *key;
}

}  // namespace mivo
