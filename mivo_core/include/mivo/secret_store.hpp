// Secrets at rest: one 256-bit key per user, kept by the desktop's Secret
// Service when a session bus offers one, else in a private key file, and
// AES-256-GCM sealing of single values under that key.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace mivo {

using SecretKey = std::array<unsigned char, 32>;

// Prefix that marks a sealed value; a text without it is a plain value.
inline constexpr std::string_view kSealedSecretPrefix = "mivo-sealed:v1:";

// The user's key, created on first use: the Secret Service's key when the
// session bus has one, else the key file under
// application_data_dir()/"app.corvalent.mivo" (also used when the Secret
// Service cannot be reached). Remembered for the process while the
// application-data folder stays the same.
Result<SecretKey> secret_key();

// Reads the key file "secret.key" in `folder`, or creates it (mode 0600,
// the folder mode 0700 when created here). Two processes that race agree on
// the first key written.
Result<SecretKey> key_file_secret_key(const std::filesystem::path& folder);

// The key stored in the Secret Service, created there when absent; none
// when DBUS_SESSION_BUS_ADDRESS is unset or the service cannot be used.
// `create` false only looks the key up.
std::optional<SecretKey> keyring_secret_key(bool create);

// True when `text` carries the sealed-value prefix.
bool is_sealed_secret(std::string_view text);

// `plain` encrypted under `key` with a fresh random 12-byte nonce, bound to
// `context` (authenticated, not stored): kSealedSecretPrefix followed by the
// Base64 of nonce, cipher text and 16-byte tag.
Result<std::string> seal_secret(const SecretKey& key, std::string_view plain, std::string_view context);

// The plain value of a sealed text; none when it is not sealed, is
// malformed, or does not authenticate under `key` and `context`.
std::optional<std::string> open_secret(const SecretKey& key, std::string_view sealed, std::string_view context);

}  // namespace mivo
