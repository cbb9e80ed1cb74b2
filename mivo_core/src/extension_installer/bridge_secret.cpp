/*
 * Keeps a shared secret in a file as hex digits and uses it to answer challenges, so that two
 * sides can show they know it without sending it. ensure_secret reads the file or, failing that,
 * draws a secret and has write_secret put it there. One side's fresh_nonce goes into
 * challenge_answer, which binds it to a role and a port, and is_challenge_answer computes the same
 * answer again to compare. No state is held between calls.
 */
#include "mivo/bridge_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "mivo/blake3.hpp"
#include "mivo/files.hpp"
#include "mivo/platform.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"

namespace mivo::bridge {
namespace fs = std::filesystem;
namespace {

// Each byte of the secret is written as two hex digits.
constexpr std::size_t kHexDigits = 2 * std::tuple_size_v<Secret>;
// Far more than a secret file holds; a bigger file is not one.
constexpr std::size_t kMaxFileBytes = 256;

}  // namespace

std::optional<fs::path> application_secret_file() {
  auto base = application_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppBundleId / kSecretFileName;
}

std::optional<Secret> read_secret(const fs::path& file) {
  // O_NOFOLLOW makes the open fail when the file's own name is a symbolic link.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  char buffer[kMaxFileBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(buffer, got);
  if (text.ends_with('\n')) text.remove_suffix(1);
  // The length must fit exactly, after one optional line break, so the loop below cannot read past
  // the text.
  if (text.size() != kHexDigits) return std::nullopt;
  Secret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const char* digits = text.data() + 2 * i;
    const auto [end, ec] = std::from_chars(digits, digits + 2, secret[i], 16);
    // Both digits must be used up: for "0x" the parse stops after the 0 without an error, and only
    // the end position shows it.
    if (ec != std::errc() || end != digits + 2) return std::nullopt;
  }
  return secret;
}

Status write_secret(const fs::path& file, const Secret& secret) {
  const std::string text = hex_lower(secret);
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return fail("no random bytes for the extension secret");
  // Written under a private name, then renamed over the file, so no reader
  // sees half a secret and no earlier file's mode carries over.
  const fs::path tmp = file.parent_path() / fmt::format(".{}.{}.tmp", file.filename().string(), hex_lower(tag));
  // The error number comes in as an argument, so the unlink cannot overwrite errno before the
  // message is made.
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(disk_failure(fmt::format("write {}: {}", utf8_lossy(file.string()), os_error_text(err)), err, file));
  };
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return failed(errno);
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The bytes are flushed before the rename, so that a crash does not leave the final name on a
    // file whose contents were not yet stored.
    if (::fsync(fd.get()) != 0) return failed(errno);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) return failed(errno);
  return {};
}

// read_secret does not tell a missing file from a malformed one, so either leads to a new secret,
// and answers made with an earlier one stop matching.
Result<Secret> ensure_secret(const fs::path& file) {
  if (auto existing = read_secret(file)) return *existing;
  if (Status folder = create_private_folders(file.parent_path()); !folder) return fail(folder.error());
  Secret secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    return fail("no random bytes for the extension secret");
  if (Status written = write_secret(file, secret); !written) return fail(written.error());
  return secret;
}

std::string challenge_answer(const Secret& secret, Role role, std::uint16_t port, std::string_view nonce) {
  // The role is part of the message, so an answer given as "server" does not pass for "extension".
  // For port 8123 and nonce "ab" the server's message is "server:8123:ab".
  const std::string message = fmt::format("{}:{}:{}", role == Role::kServer ? "server" : "extension", port, nonce);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return hex_lower(std::span<const std::uint8_t>(digest, length));
}

bool is_challenge_answer(const Secret& secret, Role role, std::uint16_t port, std::string_view nonce,
                         std::string_view answer) {
  // The sizes are compared first because CRYPTO_memcmp reads the full expected length from both
  // sides; its time does not depend on where they differ.
  const std::string expected = challenge_answer(secret, role, port, nonce);
  // The length of a right answer is no secret; its digits are.
  return answer.size() == expected.size() && CRYPTO_memcmp(answer.data(), expected.data(), expected.size()) == 0;
}

// Gives 64 hex digits, or none when the random generator fails, so callers must handle having no
// nonce.
std::optional<std::string> fresh_nonce() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return hex_lower(bytes);
}

}  // namespace mivo::bridge
