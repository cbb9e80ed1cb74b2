// BLAKE3 hashing (plain, keyed and key derivation), with extendable output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace mivo {

namespace detail {
using Blake3Words = std::array<std::uint32_t, 8>;
// The state of the 1 KiB chunk being hashed.
struct Blake3Chunk {
  Blake3Words cv{};
  std::uint64_t counter = 0;
  std::array<std::uint8_t, 64> block{};
  std::uint8_t block_len = 0;
  std::uint8_t blocks_compressed = 0;
  std::uint32_t flags = 0;
};
}  // namespace detail

class Blake3 {
 public:
  static constexpr std::size_t kKeyLen = 32;
  static constexpr std::size_t kOutLen = 32;
  using Key = std::array<std::uint8_t, kKeyLen>;
  using Digest = std::array<std::uint8_t, kOutLen>;

  // A hasher in plain hash mode.
  Blake3();
  // A hasher in keyed mode.
  static Blake3 keyed(const Key& key);
  // A hasher in key-derivation mode for `context`; feed it the key material.
  static Blake3 derive_key(std::string_view context);

  // Adds input; may be called any number of times.
  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);

  // Fills `out` with the first out.size() bytes of the output stream.
  // Does not change the state: more input may follow.
  void finalize(std::span<std::uint8_t> out) const;
  // The default 32-byte digest.
  Digest finalize() const;
  // `length` output bytes as lower-case hexadecimal.
  std::string finalize_hex(std::size_t length = kOutLen) const;

  // Back to the empty input, keeping the mode and key.
  void reset();

 private:
  Blake3(const detail::Blake3Words& key, std::uint32_t flags);

  detail::Blake3Words key_;
  std::uint32_t flags_;
  detail::Blake3Chunk chunk_;
  std::vector<detail::Blake3Words> cv_stack_;  // one per complete subtree
};

// Lower-case hexadecimal of `bytes`.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The 32-byte BLAKE3 hash of `data` as 64 lower-case hexadecimal digits.
std::string blake3_hex(std::string_view data);

// The 32-byte keyed hash of `data`.
Blake3::Digest blake3_keyed_hash(const Blake3::Key& key, std::string_view data);

// A 32-byte key derived from `key_material` for `context`.
Blake3::Key blake3_derive_key(std::string_view context, std::string_view key_material);

// Streams the file through BLAKE3 (64 KiB reads) and answers the digest in
// hexadecimal. Errors: "open {path}: {os error}", "read {path}: {os error}".
Result<std::string> blake3_file_hex(const std::filesystem::path& path);

}  // namespace mivo
