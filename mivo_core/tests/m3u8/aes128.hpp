// AES-128-CBC encryption of test segments, as a packager does it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace m3u8_test {

using Iv = std::array<std::uint8_t, 16>;

// The IV a key without an IV attribute implies: the media sequence number
// as a 128-bit big-endian number.
inline Iv sequence_iv(std::uint64_t sequence) {
  Iv iv{};
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return iv;
}

// `clear` encrypted with PKCS#7 padding; `key` holds 16 bytes.
inline std::string aes128_cbc(std::string_view clear, const std::uint8_t* key, const Iv& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(clear.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv.data());
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace m3u8_test
