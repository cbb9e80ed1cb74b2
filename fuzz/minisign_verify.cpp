// The minisign readers: a public key, then a signature file checked over
// data. Input: key text, the byte 0xFF, signature text, 0xFF, the data.
// A key that reads back writes out to a key line that reads to the same
// key; a signature that holds for the data fails for any other data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/base64.hpp"
#include "mivo/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\xff');
  const std::string_view key_text = input.substr(0, first);
  std::string_view signature_text, message;
  if (first != std::string_view::npos) {
    const std::string_view rest = input.substr(first + 1);
    const std::size_t second = rest.find('\xff');
    signature_text = rest.substr(0, second);
    if (second != std::string_view::npos) message = rest.substr(second + 1);
  }

  const auto key = mivo::parse_minisign_public_key(key_text);
  if (!key) {
    // The signature reader runs all the same, against a zero key.
    (void)mivo::verify_minisign(mivo::MinisignPublicKey{}, message, signature_text);
    return 0;
  }
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(key->key_id.data()), key->key_id.size());
  line.append(reinterpret_cast<const char*>(key->key.data()), key->key.size());
  const auto again = mivo::parse_minisign_public_key(mivo::base64_encode(line));
  FUZZ_CHECK(again.has_value() && again->key == key->key && again->key_id == key->key_id);

  if (mivo::verify_minisign(*key, message, signature_text)) {
    std::string other(message);
    other.push_back('x');
    FUZZ_CHECK(!mivo::verify_minisign(*key, other, signature_text));
  }
  return 0;
}
