// Verification of minisign signatures (Ed25519 through libsodium), for
// downloads whose publisher signs them: application updates and tools.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "mivo/result.hpp"

namespace mivo {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> key;
};

// Reads a public key: the text of a public-key file (an "untrusted
// comment:" line, then the Base64 key line) or the bare Base64 key line.
// Surrounding white space and CRLF line ends are accepted.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks that `signature_file_text` (the four lines of a .minisig file) is a
// valid signature of `data` by `key`: the algorithm "Ed" signs the data
// itself and "ED" its BLAKE2b-512 digest; the signature's key id must be the
// key's; the global signature over the signature and the trusted comment
// must hold too, so the trusted comment cannot be swapped.
Status verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature_file_text);

}  // namespace mivo
