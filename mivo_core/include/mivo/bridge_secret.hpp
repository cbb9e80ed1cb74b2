// The secret the installed browser extension shares with the application,
// by which the extension tells the real bridge from any other process that
// answers on one of the bridge's ports.
//
// The secret is 32 random bytes, kept as 64 lower-case hex digits in a file
// readable by the user only: one copy in the application's data folder, one
// in the installed extension folder, where the extension reads it from its
// own package. After connecting, the extension sends {"type":"challenge",
// "nonce":N} with a fresh N and sends nothing else until the server answers
// {"type":"challengeResponse","hmac":H} with H the lower-case hex of
// HMAC-SHA-256 under the secret of "{port}:{N}", {port} being the port the
// extension connected to. Binding the port in means a process that relays
// the challenge to the real bridge from a port of its own still answers
// wrongly. A server that answers wrongly, or not at all, is skipped.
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

// The answer to a challenge: the lower-case hex HMAC-SHA-256 under the
// secret of "{port}:{nonce}".
std::string challenge_answer(const Secret& secret, std::uint16_t port, std::string_view nonce);

}  // namespace mivo::bridge
