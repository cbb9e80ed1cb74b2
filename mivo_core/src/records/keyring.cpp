// The key in the desktop's Secret Service, through libsecret. Nothing here
// may show a prompt: a locked or missing keyring means "no key here", and
// the caller falls back to the key file instead of waiting on the user.
#include "mivo/secret_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <libsecret/secret.h>
#include <openssl/rand.h>

#include "mivo/base64.hpp"

namespace mivo {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};  // the reserved members stay zero
    made.name = "app.corvalent.mivo.SecretKey";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

constexpr const char* kPurpose = "secrets-at-rest";

// Lets go of a GLib or libsecret object with `Free`.
template <auto Free>
struct Freed {
  void operator()(auto* object) const { Free(object); }
};

using Service = std::unique_ptr<SecretService, Freed<g_object_unref>>;
using Collection = std::unique_ptr<SecretCollection, Freed<g_object_unref>>;
using Item = std::unique_ptr<SecretItem, Freed<g_object_unref>>;
using Error = std::unique_ptr<GError, Freed<g_error_free>>;
using Attributes = std::unique_ptr<GHashTable, Freed<g_hash_table_unref>>;
using Value = std::unique_ptr<SecretValue, Freed<secret_value_unref>>;
using ItemList = std::unique_ptr<GList, Freed<[](GList* items) { g_list_free_full(items, g_object_unref); }>>;

Attributes key_attributes() { return Attributes(secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr)); }

std::optional<SecretKey> key_from_text(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw || raw->size() != SecretKey{}.size()) return std::nullopt;
  SecretKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

enum class Lookup { Found, Absent, Unusable };

// The stored key when an unlocked item holds it. Unusable: an item exists
// but is locked or unreadable, so a new key must not be stored beside it.
Lookup lookup_key(SecretService* service, std::optional<SecretKey>& key) {
  GError* raw_error = nullptr;
  ItemList items(secret_service_search_sync(
      service, key_schema(), key_attributes().get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw_error));
  Error error(raw_error);
  if (error) return Lookup::Unusable;
  if (!items) return Lookup::Absent;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    Value value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (auto found = key_from_text(std::string_view(bytes, length))) {
      key = found;
      return Lookup::Found;
    }
  }
  return Lookup::Unusable;
}

bool store_key(SecretService* service, const SecretKey& key) {
  GError* raw_error = nullptr;
  Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                         nullptr, &raw_error));
  Error error(raw_error);
  if (error || !collection || secret_collection_get_locked(collection.get())) return false;
  const std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  Value value(secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain"));
  raw_error = nullptr;
  Item item(secret_item_create_sync(collection.get(), key_schema(), key_attributes().get(), "Mivo secret key",
                                    value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &raw_error));
  error.reset(raw_error);
  return !error && item;
}

}  // namespace

std::optional<SecretKey> keyring_secret_key(bool create) {
  // Without a session bus libsecret would try to autolaunch one; never
  // wait on that.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return std::nullopt;

  GError* raw_error = nullptr;
  Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  Error error(raw_error);
  if (error || !service) return std::nullopt;

  std::optional<SecretKey> key;
  const Lookup found = lookup_key(service.get(), key);
  if (found == Lookup::Found) return key;
  if (found == Lookup::Unusable || !create) return std::nullopt;

  SecretKey fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return std::nullopt;
  if (!store_key(service.get(), fresh)) return std::nullopt;
  // Another process may have stored its key at the same moment; whichever
  // the service returns now is the key for everyone.
  if (lookup_key(service.get(), key) == Lookup::Found) return key;
  return std::nullopt;
}

}  // namespace mivo
