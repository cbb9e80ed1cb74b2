// The owner mark kept beside a part file (its sidecar, a file anything may
// have changed by the next start): any text is read or refused, a read
// mark writes back as the same record, and the reader names an owner only
// for a mark that vouches for the part file's first bytes as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "scratch_folder.hpp"
#include "mivo/blake3.hpp"
#include "mivo/range_resume.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartBytes = "the first bytes of a part file, as a download wrote them";

// A part file of its own for the process, with no extended attribute, so
// that the reader reads the sidecar.
struct PartFile {
  ScratchFolder dir{"fuzz-part-owner"};
  fs::path file = dir.path() / "part.bin";
  std::string hash;

  PartFile() {
    std::ofstream(file, std::ios::binary) << kPartBytes;
    mivo::clear_part_owner(file);
    mivo::Blake3 h;
    h.update(kPartBytes);
    hash = h.finalize_hex();
  }
  std::optional<std::string> read_with_sidecar(std::string_view text) const {
    std::ofstream(mivo::part_owner_sidecar(file), std::ios::binary | std::ios::trunc) << text;
    return mivo::read_part_owner(file);
  }
};

const PartFile& part() {
  static const PartFile p;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = mivo::parse_part_owner(text);
  if (record) {
    FUZZ_CHECK(record->prefix <= mivo::kOwnerPrefixBytes);
    FUZZ_CHECK(mivo::parse_part_owner(mivo::part_owner_text(*record)) == record);
  }

  const auto owner = part().read_with_sidecar(text);
  if (owner) {
    FUZZ_CHECK(record && *owner == record->owner);
    FUZZ_CHECK(record->prefix == kPartBytes.size() && record->prefix_hash == part().hash);
  }
  // The same owner's mark, made for this file, is its own.
  if (record) {
    const mivo::PartOwnerRecord genuine{record->owner, kPartBytes.size(), part().hash};
    FUZZ_CHECK(part().read_with_sidecar(mivo::part_owner_text(genuine)) == record->owner);
  }
  return 0;
}
