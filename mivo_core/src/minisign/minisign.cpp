/*
 * Reads minisign public keys and checks data against minisign signature files with libsodium. A
 * key text is decoded into a key id and an Ed25519 key, which verify_minisign then takes together
 * with the data and the text of the signature file. Two signatures must hold: one over the data,
 * and a global one that binds the trusted comment to the first. Format errors are reported before
 * any verification, and success is returned only at the very end.
 */
#include "mivo/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mivo/base64.hpp"
#include "mivo/text.hpp"

namespace mivo {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space belongs to the prefix. Its length is used to cut the comment out of the line, and a
// space left in front would make the global signature fail.
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;    // algorithm, key id, key
// 74 bytes once decoded: the algorithm at 0, the key id at 2 and the signature from 10 on.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;  // algorithm, key id, signature
constexpr std::size_t kGlobalSignatureBytes = 64;

// The static runs sodium_init once, even with several threads. It returns 1 when the library was
// already started, hence the test for >= 0.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of `text` without their ends ("\n" or "\r\n"); a last empty
// piece (the file's final newline) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view piece : split(text, '\n')) {
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    lines.push_back(piece);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Only a cast: the pointer is valid as long as the text behind the view is.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Accepts the key line alone or the two-line file with its untrusted comment. The comment is only
// recognized, and its words have no effect.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(trim_ascii(text));
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return fail("invalid public key: expected an untrusted comment line and a key line");
  }
  Result<std::string> decoded = base64_decode(trim_ascii(key_line));
  if (!decoded) return fail("invalid public key: " + decoded.error());
  // The exact length is required before the copies below, which read at fixed offsets: the key id
  // from 2 and the key from 10, up to 42.
  if (decoded->size() != kKeyLineBytes) return fail("invalid public key: wrong length");
  if (decoded->compare(0, 2, "Ed") != 0) return fail("invalid public key: unsupported algorithm");
  MinisignPublicKey key{};
  std::copy_n(decoded->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(decoded->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature_file_text) {
  if (!sodium_ready()) return fail("signature check: libsodium could not start");
  std::vector<std::string_view> lines = lines_of(signature_file_text);
  // The order is fixed: untrusted comment, signature, trusted comment, global signature. Empty
  // lines at the end were already dropped by lines_of, but one at the start makes the file
  // invalid.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("invalid signature file: expected four lines with an untrusted and a trusted comment");

  Result<std::string> signature = base64_decode(trim_ascii(lines[1]));
  if (!signature) return fail("invalid signature: " + signature.error());
  if (signature->size() != kSignatureBytes) return fail("invalid signature: wrong length");
  Result<std::string> global = base64_decode(trim_ascii(lines[3]));
  if (!global) return fail("invalid global signature: " + global.error());
  if (global->size() != kGlobalSignatureBytes) return fail("invalid global signature: wrong length");

  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  // "ED" means that the signature covers a BLAKE2b hash of the data, "Ed" that it covers the data
  // itself. Case matters, as it is the only difference between the two.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return fail("invalid signature: unsupported algorithm");
  // Checked ahead of the signature so that a file signed with a different key gets a clear message
  // and not a plain verification failure.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), reinterpret_cast<const std::uint8_t*>(signature->data() + 2)))
    return fail("signature made by another key (key id mismatch)");

  const unsigned char* sig = bytes(*signature) + 10;
  int verdict;
  if (prehashed) {
    // The hash is unkeyed and has the full 64 bytes; a shorter digest would be a different message
    // and not match the signature.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
    verdict = crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data());
  } else {
    verdict = crypto_sign_verify_detached(sig, bytes(data), data.size(), key.key.data());
  }
  if (verdict != 0) return fail("signature verification failed");

  // The global signature covers the signature bytes and the trusted comment.
  std::string signed_comment(signature->substr(10));
  // lines_of has removed the line ending, so neither "\n" nor "\r\n" is part of the signed text
  // and both kinds of file verify alike.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0)
    return fail("trusted comment verification failed");
  return {};
}

}  // namespace mivo
