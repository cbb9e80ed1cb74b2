/*
 * Decrypts AES-128 data through OpenSSL's EVP interface, either in one call over a complete buffer
 * or piece by piece. The one-shot path goes from the mode variant to a CBC or CTR function, and
 * both end in the same helper. The incremental path keeps one cipher context alive between calls:
 * construct it, call update() for the pieces in stream order, then call finish() once for the last
 * block. Failures come back as CryptoError values.
 */
#include "mivo/m3u8_crypto.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace mivo::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// With `padded`, the final step checks and strips the PKCS#7 padding, so 32 bytes of CBC input
// give 16 to 31 bytes; without it the output is as long as the input.
Decrypted run_cipher(const EVP_CIPHER* cipher, std::span<const std::uint8_t> data, const Key128& key,
                     const Block128& iv, bool padded) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
    return fail(CryptoError{CryptoErrorKind::DecryptionFailed, "cipher setup"});
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), padded ? 1 : 0);
  // OpenSSL may need a block of room beyond the input length; the real length is set at the end.
  std::vector<std::uint8_t> out(data.size() + 16);
  int written = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    return fail(CryptoError{CryptoErrorKind::DecryptionFailed, "UnpadError"});
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

std::string CryptoError::text() const {
  if (kind == CryptoErrorKind::InvalidKeyLength) return fmt::format("invalid key length: expected 16, got {}", detail);
  return fmt::format("decryption failed: {}", detail);
}

Decrypted decrypt_aes128_cbc(std::span<const std::uint8_t> data, const Key128& key, const Block128& iv) {
  // Padded CBC ciphertext holds at least one block and only whole blocks, so 0 or 20 bytes fail
  // here before any cipher is set up.
  if (data.empty() || data.size() % 16 != 0) return fail(CryptoError{CryptoErrorKind::DecryptionFailed, "UnpadError"});
  return run_cipher(EVP_aes_128_cbc(), data, key, iv, true);
}

Decrypted decrypt_aes128_ctr(std::span<const std::uint8_t> data, const Key128& key, const Block128& iv) {
  return run_cipher(EVP_aes_128_ctr(), data, key, iv, false);
}

Decrypted decrypt(std::span<const std::uint8_t> data, const DecryptMode& mode) {
  if (const auto* cbc = std::get_if<Aes128Cbc>(&mode)) return decrypt_aes128_cbc(data, cbc->key, cbc->iv);
  if (const auto* ctr = std::get_if<Aes128Ctr>(&mode)) return decrypt_aes128_ctr(data, ctr->key, ctr->iv);
  // A mode that is neither CBC nor CTR hands back a copy of the bytes as they are.
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

struct CbcDecryptor::State {
  CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
  bool ready = false;
};

CbcDecryptor::CbcDecryptor(const Key128& key, const Block128& iv) : state_(std::make_unique<State>()) {
  state_->ready =
      state_->ctx && EVP_DecryptInit_ex(state_->ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1;
  // OpenSSL keeps the last whole block back itself while padding is on.
  if (state_->ready) EVP_CIPHER_CTX_set_padding(state_->ctx.get(), 1);
}

// Defined here because deleting the State behind the unique_ptr needs its complete type.
CbcDecryptor::~CbcDecryptor() = default;

// Appends to `out` and leaves what it already held. The first 16 bytes fed yield nothing, as that
// block may be the last; 16 more release it. On failure `out` returns to its former length.
Expected<void, CryptoError> CbcDecryptor::update(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  if (!state_->ready) return fail(CryptoError{CryptoErrorKind::DecryptionFailed, "cipher setup"});
  const std::size_t at = out.size();
  out.resize(at + data.size() + 16);
  int written = 0;
  if (EVP_DecryptUpdate(state_->ctx.get(), out.data() + at, &written, data.data(), static_cast<int>(data.size())) !=
      1) {
    out.resize(at);
    return fail(CryptoError{CryptoErrorKind::DecryptionFailed, "UnpadError"});
  }
  out.resize(at + static_cast<std::size_t>(written));
  return {};
}

// Releases the block held back, less its padding, adding 0 to 15 bytes. Padding is checked only
// here, so earlier output is not yet confirmed when update() returns it.
Expected<void, CryptoError> CbcDecryptor::finish(std::vector<std::uint8_t>& out) {
  if (!state_->ready) return fail(CryptoError{CryptoErrorKind::DecryptionFailed, "cipher setup"});
  const std::size_t at = out.size();
  out.resize(at + 16);
  int tail = 0;
  if (EVP_DecryptFinal_ex(state_->ctx.get(), out.data() + at, &tail) != 1) {
    out.resize(at);
    return fail(CryptoError{CryptoErrorKind::DecryptionFailed, "UnpadError"});
  }
  out.resize(at + static_cast<std::size_t>(tail));
  return {};
}

}  // namespace mivo::crypto
