// Block decryption of media data with OpenSSL: AES-128 in CBC mode (HLS
// segments) and in CTR mode.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mivo/result.hpp"

namespace mivo::crypto {

using Key128 = std::array<std::uint8_t, 16>;
using Block128 = std::array<std::uint8_t, 16>;

struct NoDecryption {};
struct Aes128Cbc {
  Key128 key{};
  Block128 iv{};
};
struct Aes128Ctr {
  Key128 key{};
  Block128 iv{};  // the initial counter block
};
using DecryptMode = std::variant<NoDecryption, Aes128Cbc, Aes128Ctr>;

enum class CryptoErrorKind { InvalidKeyLength, DecryptionFailed, InvalidPadding, Io, UnsupportedMethod };

struct CryptoError {
  CryptoErrorKind kind;
  std::string detail;  // the length, the failure word or the system error
  // "invalid key length: expected 16, got {}", "decryption failed: {}",
  // "invalid padding", "io error: {}", "unsupported encryption method".
  std::string text() const;
};

using Decrypted = Expected<std::vector<std::uint8_t>, CryptoError>;

// Decrypts `data` as `mode` says; NoDecryption answers a copy.
Decrypted decrypt(std::span<const std::uint8_t> data, const DecryptMode& mode);

// CBC with PKCS#7 padding; data that is empty, not a multiple of 16 bytes
// or badly padded fails with DecryptionFailed "UnpadError".
Decrypted decrypt_aes128_cbc(std::span<const std::uint8_t> data, const Key128& key, const Block128& iv);

// CTR with a 128-bit big-endian counter; any length, no padding.
Decrypted decrypt_aes128_ctr(std::span<const std::uint8_t> data, const Key128& key, const Block128& iv);

}  // namespace mivo::crypto
