// AES-256-GCM sealing of single values.
#include "mivo/secret_store.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "mivo/base64.hpp"

namespace mivo {
namespace {

// These sizes fix the stored layout for both directions: a 5-byte value becomes 12 + 5 + 16 = 33
// bytes before base64. Changing either makes values sealed earlier unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype([](EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_free(ctx); })>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// Looks at the prefix only; a true result does not mean the value will open.
bool is_sealed_secret(std::string_view text) { return text.starts_with(kSealedSecretPrefix); }

// `context` is authenticated but not stored, so open_secret needs the same text again. A value
// sealed for one header therefore does not open under another.
Result<std::string> seal_secret(const SecretKey& key, std::string_view plain, std::string_view context) {
  // nonce || cipher text || tag
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  // Each call draws a new nonce, as GCM loses its protection when one repeats under the same key.
  // Sealing the same text twice thus gives different results.
  if (RAND_bytes(bytes_of(sealed), static_cast<int>(kNonceSize)) != 1) return fail("seal secret: no random nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the nonce length is set before the key and nonce, the context goes in (null
  // output) before the plain text, and the tag can be read only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(sealed)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(context), static_cast<int>(context.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes_of(sealed) + kNonceSize, &len, bytes_of(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes_of(sealed) + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes_of(sealed) + kNonceSize + plain.size()) != 1) {
    return fail("seal secret: encryption failed");
  }
  return std::string(kSealedSecretPrefix) + base64_encode(sealed);
}

std::optional<std::string> open_secret(const SecretKey& key, std::string_view sealed, std::string_view context) {
  if (!is_sealed_secret(sealed)) return std::nullopt;
  auto raw = base64_decode(sealed.substr(kSealedSecretPrefix.size()));
  // 28 bytes is the sealed form of an empty value. Anything shorter would make the length
  // subtraction below wrap around.
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  const std::string_view data(*raw);
  const std::string_view nonce = data.substr(0, kNonceSize);
  const std::string_view cipher = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  std::string tag(data.substr(data.size() - kTagSize));
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Mirrors the steps of seal_secret, except that the expected tag is handed over before the final
  // step, which compares it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(context), static_cast<int>(context.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &len, bytes_of(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return std::nullopt;
  }
  // Until this succeeds `plain` holds unverified bytes, so a wrong key, another context or altered
  // data returns none and they are discarded.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + len, &len) != 1) return std::nullopt;
  return plain;
}

}  // namespace mivo
