// Portable BLAKE3: one compression function, 1 KiB chunks of 64-byte
// blocks, and a stack of subtree chaining values for the binary tree.
#include "mivo/blake3.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mivo/text.hpp"

namespace mivo {
namespace {

using Words = detail::Blake3Words;
using Chunk = detail::Blake3Chunk;

constexpr std::size_t kBlockLen = 64;
// Sixteen blocks. The block count and the buffered length together must never exceed this.
constexpr std::size_t kChunkLen = 1024;

// These bits enter each compression, so that a chunk, a parent, the root and the keyed modes give
// different values for the same bytes. They are fixed by BLAKE3: changing one changes the hashes.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

// Serves twice: as the key of the plain hash, and as four of the starting state words in each
// compression.
constexpr Words kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message schedule of each of the seven rounds (the permutation
// applied round after round, written out).
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// n must be from 1 to 31, as a shift by 32 is undefined. The callers use 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Little-endian on any host. The casts come before the shifts, so a high top byte does not
// overflow a signed int.
inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// Mixes two message words into four state words. Each step uses the result of the one before, so
// their order is part of the hash.
inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The full 16-word output of the compression function.
void compress(const Words& cv, const std::uint8_t* block, std::uint64_t counter, std::uint32_t block_len,
              std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  // Reads all 64 bytes whatever block_len says, so a short block must be filled up with zeros.
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  // The message stays in place and each round reads it through its own row of indices, which saves
  // permuting it.
  for (const auto& r : kSchedule) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals, so that
    // each word reaches the others over the rounds.
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  // The first eight words are the chaining value; the other eight matter only for root output. s
  // is not changed here, so both lines see the final state.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

Words compress_cv(const Words& cv, const std::uint8_t* block, std::uint64_t counter, std::uint32_t block_len,
                  std::uint32_t flags) {
  std::uint32_t out[16];
  compress(cv, block, counter, block_len, flags, out);
  Words w;
  std::copy(out, out + 8, w.begin());
  return w;
}

// A node whose compression is still to be done: as a chaining value for
// its parent, or as the root producing output bytes.
struct Node {
  Words cv;
  // Bytes past block_len must be zero, as they are compressed too.
  std::array<std::uint8_t, kBlockLen> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  // Leaves kRoot out, so a value used inside the tree can't equal the final output.
  Words chaining_value() const { return compress_cv(cv, block.data(), counter, block_len, flags); }

  // Raises a counter of its own for each 64-byte output block in place of the node's counter: 100
  // bytes take two compressions, 64 bytes and then 36. A shorter output is thus a prefix of a
  // longer one, and an empty span costs nothing.
  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t words[16];
      compress(cv, block.data(), block_counter++, block_len, flags | kRoot, words);
      std::uint8_t bytes[kBlockLen];
      for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
      std::size_t take = std::min(kBlockLen, out.size() - pos);
      std::memcpy(out.data() + pos, bytes, take);
      pos += take;
    }
  }
};

// The chunk's chaining starts from the key. The counter is the chunk's place in the input, so
// equal chunks at different places differ.
Chunk make_chunk(const Words& key, std::uint64_t counter, std::uint32_t flags) {
  Chunk c;
  c.cv = key;
  c.counter = counter;
  c.flags = flags;
  return c;
}

// Counts the buffered block too: a full chunk is 15 compressed blocks and 64 bytes waiting, 960 +
// 64 = 1024.
std::size_t chunk_len(const Chunk& c) { return kBlockLen * c.blocks_compressed + c.block_len; }

// Only a chunk's first block carries the flag; a chunk of a single block gets the start and end
// flags together.
std::uint32_t start_flag(const Chunk& c) { return c.blocks_compressed == 0 ? kChunkStart : 0; }

// Adds bytes to the chunk, which must have room for them. The last block
// always stays buffered: only the chunk's end knows whether it is final.
void chunk_update(Chunk& c, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // A full buffer is compressed only now that more bytes are known to follow, so it can't be the
    // chunk's last block.
    if (c.block_len == kBlockLen) {
      c.cv = compress_cv(c.cv, c.block.data(), c.counter, kBlockLen, c.flags | start_flag(c));
      ++c.blocks_compressed;
      c.block_len = 0;
    }
    if (c.block_len == 0) {
      // Whole blocks skip the buffer. The test is > and not >= to hold the last one back: 128
      // bytes compress one block and buffer 64, 130 compress two and buffer 2.
      while (n > kBlockLen) {
        c.cv = compress_cv(c.cv, p, c.counter, kBlockLen, c.flags | start_flag(c));
        ++c.blocks_compressed;
        p += kBlockLen;
        n -= kBlockLen;
      }
    }
    std::size_t take = std::min(kBlockLen - c.block_len, n);
    std::memcpy(c.block.data() + c.block_len, p, take);
    c.block_len = static_cast<std::uint8_t>(c.block_len + take);
    p += take;
    n -= take;
  }
}

Node chunk_output(const Chunk& c) {
  Node node{c.cv, {}, c.counter, c.block_len, c.flags | start_flag(c) | kChunkEnd};
  // Copies just the valid bytes into a zeroed block, since the chunk's buffer may still hold the
  // tail of an earlier block.
  std::memcpy(node.block.data(), c.block.data(), c.block_len);
  return node;
}

Node parent_node(const Words& left, const Words& right, const Words& key, std::uint32_t flags) {
  // A parent starts from the key, not from a child's value, and its counter is 0. Its block is the
  // two 32-byte chaining values, left first; swapping them changes the hash.
  Node node{key, {}, 0, kBlockLen, flags | kParent};
  for (int i = 0; i < 8; ++i) {
    store32(node.block.data() + 4 * i, left[i]);
    store32(node.block.data() + 32 + 4 * i, right[i]);
  }
  return node;
}

Words key_words(const std::uint8_t* key) {
  Words w;
  for (int i = 0; i < 8; ++i) w[i] = load32(key + 4 * i);
  return w;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const Words& key, std::uint32_t flags) : key_(key), flags_(flags), chunk_(make_chunk(key, 0, flags)) {
  // 2^64 bytes are 2^54 chunks, and the stack holds at most one entry for each size of subtree.
  cv_stack_.reserve(54);  // enough for 2^64 bytes
}

Blake3 Blake3::keyed(const Key& key) { return Blake3(key_words(key.data()), kKeyedHash); }

// Hashes the context first, then uses that digest as the key of the hasher returned. The key
// material is still to be passed to update.
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Digest context_key = context_hasher.finalize();
  return Blake3(key_words(context_key.data()), kDeriveKeyMaterial);
}

void Blake3::update(std::string_view input) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    // A full chunk waits here until more input comes, because finalize needs it whole if it turns
    // out to be the last. How the input is split between calls does not change the hash.
    if (chunk_len(chunk_) == kChunkLen) {
      // The chunk is complete and more input follows, so it is not the root.
      Words cv = chunk_output(chunk_).chaining_value();
      std::uint64_t total_chunks = chunk_.counter + 1;
      // Merge every subtree that this chunk completes.
      while ((total_chunks & 1) == 0) {
        // The stacked value covers earlier input, so it is the left child.
        cv = parent_node(cv_stack_.back(), cv, key_, flags_).chaining_value();
        cv_stack_.pop_back();
        total_chunks >>= 1;
      }
      cv_stack_.push_back(cv);
      chunk_ = make_chunk(key_, chunk_.counter + 1, flags_);
    }
    std::size_t take = std::min(kChunkLen - chunk_len(chunk_), n);
    chunk_update(chunk_, p, take);
    p += take;
    n -= take;
  }
}

// Changes nothing in the hasher, so more input may follow and finalize may be called again.
void Blake3::finalize(std::span<std::uint8_t> out) const {
  Node node = chunk_output(chunk_);
  // Joins the subtrees from the top of the stack, the latest and smallest first. After three
  // chunks the stack holds the pair of the first two, and the root joins it with the third. With
  // an empty stack the chunk itself is the root.
  for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) {
    node = parent_node(*it, node.chaining_value(), key_, flags_);
  }
  node.root_bytes(out);
}

Blake3::Digest Blake3::finalize() const {
  Digest d;
  finalize(std::span<std::uint8_t>(d));
  return d;
}

// length counts bytes, so the string has twice as many characters.
std::string Blake3::finalize_hex(std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  finalize(std::span<std::uint8_t>(out));
  return hex_lower(out);
}

void Blake3::reset() {
  // The key and flags stay, so a keyed or deriving hasher starts over in the same mode.
  chunk_ = make_chunk(key_, 0, flags_);
  cv_stack_.clear();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string blake3_hex(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.finalize_hex();
}

Blake3::Digest blake3_keyed_hash(const Blake3::Key& key, std::string_view data) {
  Blake3 h = Blake3::keyed(key);
  h.update(data);
  return h.finalize();
}

Blake3::Key blake3_derive_key(std::string_view context, std::string_view key_material) {
  Blake3 h = Blake3::derive_key(context);
  h.update(key_material);
  return h.finalize();
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file. An open or read error is
// returned with the path and never gives a partial hash.
Result<std::string> blake3_file_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.string(), os_error_text(errno)));
  Blake3 h;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal broke in before any byte was read, so the read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path.string(), os_error_text(err)));
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.finalize_hex();
}

}  // namespace mivo
