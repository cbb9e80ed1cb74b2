// The header of a store's write-ahead log (a file on disk that a crash or a
// faulty disk may have damaged): any bytes are judged without reading past
// them, a header judged sound has the fields SQLite replays, and a changed
// checksum is never sound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/sqlite.hpp"

namespace {

std::uint32_t word_at(std::string_view bytes, std::size_t at) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word = word << 8 | static_cast<unsigned char>(bytes[at + i]);
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool sound = mivo::sqlite::wal_header_is_sound(bytes);
  if (!sound) return 0;
  FUZZ_CHECK(bytes.size() >= mivo::sqlite::kWalHeaderSize);
  // Only the header counts, not the frames after it.
  FUZZ_CHECK(mivo::sqlite::wal_header_is_sound(bytes.substr(0, mivo::sqlite::kWalHeaderSize)));
  const std::uint32_t magic = word_at(bytes, 0);
  FUZZ_CHECK(magic == 0x377f0682 || magic == 0x377f0683);
  FUZZ_CHECK(word_at(bytes, 4) == 3007000);
  const std::uint32_t page_size = word_at(bytes, 8);
  FUZZ_CHECK(page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0);
  for (std::size_t bit = 24 * 8; bit < mivo::sqlite::kWalHeaderSize * 8; ++bit) {
    std::string changed(bytes.substr(0, mivo::sqlite::kWalHeaderSize));
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    FUZZ_CHECK(!mivo::sqlite::wal_header_is_sound(changed));
  }
  return 0;
}
