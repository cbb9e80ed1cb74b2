// Throwaway minisign key pairs made with Debian's minisign for tests that
// serve signed yt-dlp manifests; no key outlives its test folder.
#pragma once

#include <filesystem>
#include <string>

namespace mivo_update_test {

struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;  // the public-key file's text
};

// A new key pair without password in `dir`. Throws when minisign fails.
KeyPair make_keys(const std::filesystem::path& dir);

// The .minisig text of `text` signed with `key` (scratch files in `dir`).
std::string sign(const KeyPair& key, const std::filesystem::path& dir, const std::string& text);

}  // namespace mivo_update_test
