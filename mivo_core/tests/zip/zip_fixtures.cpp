/*
 * Builds zip archives in memory and returns them as byte strings, by two routes. The first
 * compresses each entry with the codec libraries, optionally encrypts it, and writes the headers
 * by hand, collecting the central directory beside the local entries and appending it at the end.
 * The second hands files to libarchive, which calls back with the finished bytes; it serves AES
 * archives and packed folders. Library failures that are checked surface as `std::runtime_error`.
 */
#include "zip_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mivo_zip_test {
namespace {

namespace fs = std::filesystem;

// Zip fields are little-endian, so the low byte goes first; bits above the sixteenth are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first: 0x04034b50 comes out as 50 4b 03 04, the bytes "PK" and 3, 4.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string deflate_raw(const std::string& in) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without the zlib header and checksum, which is
  // the form a zip entry holds.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // The buffer takes the worst case, so one call with Z_FINISH can end the stream; any other
  // result than Z_STREAM_END is an error.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(const std::string& in) {
  // `size` goes in as the capacity and comes back as the length written. Room for 1000 bytes is
  // 1000 + 10 + 600 = 1610.
  unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(in.data()), static_cast<unsigned int>(in.size()), 9,
                               0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(size);
  return out;
}

// The zip form of LZMA: version 2 bytes, properties size, properties, then
// a raw LZMA1 stream ending with its end marker (flag bit 1).
std::string lzma_zip(const std::string& in) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  // The entry with LZMA_VLI_UNKNOWN ends the filter list; liblzma reads on until it finds one.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  if (lzma_properties_encode(filters, props) != LZMA_OK) throw std::runtime_error("lzma props");
  // A generous guess, 2524 bytes for an input of 1000; if it were too small the encoder would fail
  // and throw, not cut the data.
  std::string raw(in.size() + in.size() / 2 + 1024, '\0');
  std::size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                             reinterpret_cast<std::uint8_t*>(raw.data()), &pos, raw.size()) != LZMA_OK)
    throw std::runtime_error("lzma");
  raw.resize(pos);
  std::string out;
  out.push_back(static_cast<char>(LZMA_VERSION_MAJOR));
  out.push_back(static_cast<char>(LZMA_VERSION_MINOR));
  put16(out, 5);
  out.append(reinterpret_cast<const char*>(props), 5);
  return out + raw;
}

// Yields a complete .xz stream with its own header, index and CRC64, unlike the raw stream in
// `lzma_zip`.
std::string xz(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(pos);
  return out;
}

std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  // The result is either a length or an error code in the same integer, so it must be tested
  // before it is used to resize.
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

// Returns just the entry's data; `make_zip` writes the method number itself. A value outside the
// enum passes the content through unchanged.
std::string compress(Method method, const std::string& in) {
  switch (method) {
    case Method::Store:
      return in;
    case Method::Deflate:
      return deflate_raw(in);
    case Method::Bzip2:
      return bzip2(in);
    case Method::Lzma:
      return lzma_zip(in);
    case Method::Zstd:
      return zstd(in);
    case Method::Xz:
      return xz(in);
  }
  return in;
}

// Traditional PKWARE encryption.
class ZipCrypto {
 public:
  // The keys depend on the password and on every byte encrypted since, so each entry needs a fresh
  // object.
  explicit ZipCrypto(const std::string& password) {
    for (char c : password) update(static_cast<std::uint8_t>(c));
  }
  std::uint8_t encrypt(std::uint8_t plain) {
    // The key byte comes from `k2_` before `plain` is mixed in, because a reader has to derive the
    // same byte before it knows the plain one. `t` is at most 0xffff, so the product fits 32 bits.
    const std::uint32_t t = (k2_ | 2) & 0xffff;
    const auto cipher = static_cast<std::uint8_t>(plain ^ (((t * (t ^ 1)) >> 8) & 0xff));
    update(plain);
    return cipher;
  }

 private:
  // The order matters: `k1_` takes the new `k0_`, and `k2_` takes the top byte of the new `k1_`.
  void update(std::uint8_t c) {
    k0_ = static_cast<std::uint32_t>(crc32_byte(k0_, c));
    k1_ = (k1_ + (k0_ & 0xff)) * 134775813u + 1;
    k2_ = static_cast<std::uint32_t>(crc32_byte(k2_, static_cast<std::uint8_t>(k1_ >> 24)));
  }
  // One byte of CRC-32 without the inversions before and after that zlib's `crc32` makes, so that
  // function can't simply stand in. `0u - (crc & 1)` is all ones or zero and selects the
  // polynomial without a branch.
  static std::uint32_t crc32_byte(std::uint32_t crc, std::uint8_t b) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    return crc;
  }
  std::uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

}  // namespace

// Sizes and offsets go into 32-bit fields and the entry count into 16 bits, with no Zip64 records,
// so fixtures must stay within those.
std::string make_zip(const std::vector<Entry>& entries) {
  std::string out;
  std::string central;
  for (const Entry& e : entries) {
    // Taken over the plain content, before compression and encryption.
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    std::string data = compress(e.method, e.content);
    std::uint16_t flags = e.method == Method::Lzma ? 0x0002 : 0;
    // Encryption covers the compressed bytes and puts 12 more in front, which the compressed size
    // below includes. The first 11 are fixed filler, so the same entry gives the same archive.
    if (e.zipcrypto_password) {
      flags |= 0x0001;
      ZipCrypto crypto(*e.zipcrypto_password);
      std::string sealed;
      for (int i = 0; i < 11; ++i)
        sealed.push_back(static_cast<char>(crypto.encrypt(static_cast<std::uint8_t>(i * 37 + 5))));
      // A reader compares this last header byte with the top byte of the checksum to test the
      // password. It uses the true checksum, so with `damage_crc` set as well it disagrees with
      // the stored one.
      sealed.push_back(static_cast<char>(crypto.encrypt(static_cast<std::uint8_t>(crc >> 24))));
      for (char c : data) sealed.push_back(static_cast<char>(crypto.encrypt(static_cast<std::uint8_t>(c))));
      data = std::move(sealed);
    }
    if (e.damage_crc) crc ^= 0x5a5a5a5a;
    // The version a reader needs, times ten: 2.0 for stored and deflated entries, 6.3 for the
    // other methods.
    const std::uint16_t needed = e.method == Method::Store || e.method == Method::Deflate ? 20 : 63;
    // Must be read before the local header is appended; the central record points back here.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, flags);
    put16(out, static_cast<std::uint16_t>(e.method));
    put16(out, 0x6000);  // 12:00
    put16(out, 0x5a21);  // 2025-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(e.content.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += data;

    std::uint32_t external = e.dos_attributes;
    // A mode of 0100644 is 0x81a4 and becomes 0x81a40000, leaving the low bits to the DOS
    // attributes.
    if (e.unix_mode) external |= *e.unix_mode << 16;
    put32(central, 0x02014b50);
    // Host in the high byte, version 6.3 in the low one: system 3 gives 0x033f.
    put16(central, (static_cast<std::uint32_t>(e.system) << 8) | 63);
    put16(central, needed);
    put16(central, flags);
    put16(central, static_cast<std::uint16_t>(e.method));
    put16(central, 0x6000);
    put16(central, 0x5a21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, static_cast<std::uint32_t>(e.content.size()));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    // Four zeros: no extra field, no comment, disk 0, no internal attributes.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, external);
    put32(central, offset);
    central += e.name;
  }
  // Taken before the directory is appended, since the end record has to give its start.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

namespace {

// Owns the libarchive handle and the bytes it produces. The destructor body runs before `bytes` is
// destroyed, so a close made while freeing the handle can still append to it.
struct Writer {
  archive* a = archive_write_new();
  std::string bytes;
  ~Writer() { archive_write_free(a); }
};

// Returning the full size tells libarchive that the whole block was taken.
la_ssize_t append_bytes(archive*, void* self, const void* data, size_t size) {
  static_cast<Writer*>(self)->bytes.append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

std::string write_with_libarchive(const std::vector<std::tuple<std::string, std::string, int>>& files,
                                  const std::string& options, const std::optional<std::string>& password) {
  Writer w;
  archive_write_set_format_zip(w.a);
  // Keeps libarchive from padding the last block, so the string ends where the archive does.
  archive_write_set_bytes_in_last_block(w.a, 1);
  // Options go to the format's module, so the format has to be set before them, and both before
  // the archive is opened.
  if (!options.empty() && archive_write_set_options(w.a, options.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("zip options: ") + archive_error_string(w.a));
  if (password && archive_write_set_passphrase(w.a, password->c_str()) != ARCHIVE_OK)
    throw std::runtime_error("zip passphrase");
  if (archive_write_open2(w.a, &w, nullptr, append_bytes, nullptr, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("zip open");
  for (const auto& [name, content, mode] : files) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, static_cast<mode_t>(mode));
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    // A fixed time, so that the result does not depend on when the test runs.
    archive_entry_set_mtime(entry, 1735732800, 0);
    if (archive_write_header(w.a, entry) != ARCHIVE_OK)
      throw std::runtime_error(std::string("zip header: ") + archive_error_string(w.a));
    if (!content.empty() && archive_write_data(w.a, content.data(), content.size()) < 0)
      throw std::runtime_error("zip data");
    archive_entry_free(entry);
  }
  // Closing writes the central directory and flushes the rest through `append_bytes`, so `bytes`
  // is complete only after it.
  archive_write_close(w.a);
  return w.bytes;
}

}  // namespace

std::string make_aes_zip(const std::vector<std::pair<std::string, std::string>>& files, const std::string& password) {
  std::vector<std::tuple<std::string, std::string, int>> list;
  for (const auto& [name, content] : files) list.emplace_back(name, content, 0644);
  return write_with_libarchive(list, "zip:encryption=aes256", password);
}

std::string zip_folder(const fs::path& folder, const std::string& prefix) {
  std::vector<std::tuple<std::string, std::string, int>> list;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto& item = *it;
    if (item.path().filename() == "__pycache__") {
      // Takes effect at the next `++it`, which then steps over the folder and does not enter it.
      it.disable_recursion_pending();
      continue;
    }
    // Folders get no entry of their own. A link to a file counts as that file, and `stat` below
    // follows it too, so content and mode both come from the target.
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    struct stat st {};
    ::stat(item.path().c_str(), &st);
    list.emplace_back(prefix + item.path().lexically_relative(folder).generic_string(), content.str(),
                      static_cast<int>(st.st_mode & 07777));
  }
  // Directory order is unspecified; sorting compares the name first and makes the archive
  // repeatable.
  std::sort(list.begin(), list.end());
  return write_with_libarchive(list, "", std::nullopt);
}

}  // namespace mivo_zip_test
