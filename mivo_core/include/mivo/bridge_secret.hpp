// The secret the installed browser extension shares with the application,
// by which each side of the bridge tells the other from any local process.
//
// The secret is 32 random bytes, kept as 64 lower-case hex digits in a file
// readable by the user only: one copy in the application's data folder, one
// in the installed extension folder, where the extension reads it from its
// own package. Both sides prove themselves the same way: one sends
// {"type":"challenge","nonce":N} with a fresh N, the other answers
// {"type":"challengeResponse","hmac":H} with H the lower-case hex of
// HMAC-SHA-256 under the secret of "{role}:{port}:{N}", {port} being the
// bridge's port and {role} "server" for the application's answer and
// "extension" for the extension's. The server's first frame is its
// challenge; the extension answers it once the server has answered the
// extension's. Binding the port in means a process that relays a challenge
// to the real bridge from a port of its own still answers wrongly; the role
// keeps an answer of one side from serving as the other's.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace mivo::bridge {

using Secret = std::array<unsigned char, 32>;

// The file's name, in both folders.
inline constexpr std::string_view kSecretFileName = "bridge-secret.txt";

// The application's copy: "app.corvalent.mivo"/kSecretFileName under the
// application-data folder; none when there is no such folder.
std::optional<std::filesystem::path> application_secret_file();

// The secret in `file`; none when it is absent, unreadable or not exactly
// 64 hex digits (one line break after them allowed).
std::optional<Secret> read_secret(const std::filesystem::path& file);

// Writes the secret into `file`, mode 0600, replacing any earlier file at
// once (a reader sees the old file or the new one). Error: "write {file}:
// {os error}".
Status write_secret(const std::filesystem::path& file, const Secret& secret);

// The application's secret: the one in `file` when it reads, else a new one
// written there (its folder created owner-only when missing). Errors: those
// of write_secret, "create folder {}: {}", "no random bytes for the
// extension secret".
Result<Secret> ensure_secret(const std::filesystem::path& file);

// Who answers a challenge: the application's bridge or the extension.
enum class Role { kServer, kExtension };

// The answer to a challenge: the lower-case hex HMAC-SHA-256 under the
// secret of "{role}:{port}:{nonce}".
std::string challenge_answer(const Secret& secret, Role role, std::uint16_t port, std::string_view nonce);

// True when `answer` is the answer of `role` to the nonce; compared in
// time independent of where the texts differ.
bool is_challenge_answer(const Secret& secret, Role role, std::uint16_t port, std::string_view nonce,
                         std::string_view answer);

// A fresh nonce: 32 random bytes as 64 lower-case hex digits; none when the
// system gives no random bytes.
std::optional<std::string> fresh_nonce();

}  // namespace mivo::bridge
