// The key in the desktop's Secret Service, through libsecret.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <libsecret/secret.h>
#include <openssl/rand.h>

#include "mivo/base64.hpp"
#include "mivo/secret_store.hpp"

namespace mivo {
namespace {

const SecretSchema* key_schema() {
  // Static because callers keep only the pointer. The null name ends the attribute list.
  static const SecretSchema schema = {
      "app.corvalent.mivo.SecretKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Storing and looking up must use the same value, or a stored key would not be found again.
constexpr const char* kPurpose = "secrets-at-rest";

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct PasswordFree {
  // Clears the text before releasing it, which a plain g_free would not do.
  void operator()(gchar* p) const { secret_password_free(p); }
};

std::optional<SecretKey> key_from_text(const char* text) {
  auto raw = base64_decode(text);
  // The size must match exactly: longer data would make the copy below run past the end of key,
  // and shorter data would leave part of it zero.
  if (!raw || raw->size() != SecretKey{}.size()) return std::nullopt;
  SecretKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace

std::optional<SecretKey> keyring_secret_key(bool create) {
  // Without a session bus libsecret would try to autolaunch one; never
  // wait on that.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return std::nullopt;

  GError* raw_error = nullptr;
  std::unique_ptr<gchar, PasswordFree> found(
      secret_password_lookup_sync(key_schema(), nullptr, &raw_error, "purpose", kPurpose, nullptr));
  // Takes ownership of the error, if one was set. A null result without an error means that no
  // entry exists, which is why the two are checked separately.
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (error) return std::nullopt;
  // An entry that does not decode to a key gives nullopt even when create is set; it is not
  // replaced.
  if (found) return key_from_text(found.get());
  if (!create) return std::nullopt;

  SecretKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  // The service is given a C string, which a zero byte in the raw key would cut short, so the key
  // is stored as base64.
  const std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // GLib expects the error pointer to be null before each call that may set it.
  raw_error = nullptr;
  const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Mivo secret key",
                                                     text.c_str(), nullptr, &raw_error, "purpose", kPurpose, nullptr);
  error.reset(raw_error);
  if (!stored || error) return std::nullopt;
  // Another process may have stored its key at the same moment; the one
  // that stayed is the key for everyone.
  raw_error = nullptr;
  found.reset(secret_password_lookup_sync(key_schema(), nullptr, &raw_error, "purpose", kPurpose, nullptr));
  error.reset(raw_error);
  if (error || !found) return std::nullopt;
  // Returns what was read back, not the key generated above, which may have lost to another
  // process.
  return key_from_text(found.get());
}

}  // namespace mivo
