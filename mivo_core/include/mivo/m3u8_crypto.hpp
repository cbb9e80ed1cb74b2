// Block decryption of media data with OpenSSL: AES-128 in CBC mode (HLS
// segments) and in CTR mode.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

enum class CryptoErrorKind { InvalidKeyLength, DecryptionFailed };

struct CryptoError {
  CryptoErrorKind kind;
  std::string detail;  // the length or the failure word
  // "invalid key length: expected 16, got {}", "decryption failed: {}".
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

// AES-128-CBC with PKCS#7 padding over data that arrives in pieces: each
// piece's whole blocks come out at once, except the last block seen, which
// is kept back until finish() can check its padding. The same results and
// errors as decrypt_aes128_cbc of the whole.
class CbcDecryptor {
 public:
  CbcDecryptor(const Key128& key, const Block128& iv);
  ~CbcDecryptor();

  // Appends the plaintext that `data` completes to `out`.
  Expected<void, CryptoError> update(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
  // Appends the last block without its padding to `out`; DecryptionFailed
  // "UnpadError" when no data came, its length is no multiple of 16 or the
  // padding is bad.
  Expected<void, CryptoError> finish(std::vector<std::uint8_t>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mivo::crypto
