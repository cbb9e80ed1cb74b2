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
  static const SecretSchema schema = {
      "app.corvalent.mivo.SecretKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

constexpr const char* kPurpose = "secrets-at-rest";

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using Service = std::unique_ptr<SecretService, GObjectUnref>;
using Collection = std::unique_ptr<SecretCollection, GObjectUnref>;
using Item = std::unique_ptr<SecretItem, GObjectUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Attributes = std::unique_ptr<GHashTable, HashUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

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
  key.reset();
  if (lookup_key(service.get(), key) == Lookup::Found) return key;
  return std::nullopt;
}

}  // namespace mivo
