// Zip extraction: any bytes are unpacked into a fresh folder inside a
// scratch root. Whatever the archive holds, nothing appears outside that
// folder, no symbolic link is ever created, no file and no archive passes
// its size limit (small ones here, so that a few bytes of bzip2 cannot
// stall the run), and an archive is either refused with one of the
// extraction's texts or unpacked.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "scratch_folder.hpp"
#include "mivo/zip.hpp"

namespace {

namespace fs = std::filesystem;

// Removed when the process ends, after the last input.
const fs::path& scratch_root() {
  static const ScratchFolder folder("mivo-fuzz-zip");
  return folder.path();
}

constexpr mivo::ZipLimits kLimits{.entry_bytes = 1 << 20, .total_bytes = 3 << 20};

bool is_known_failure(const std::string& text) {
  for (std::string_view start :
       {"create dest: ", "read zip: ", "zip entry ", "mkdir ", "read ", "write ", "zip archive unpacks to more than "})
    if (text.rfind(start, 0) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path root = scratch_root();
  const fs::path dest = root / "dest";
  std::error_code ec;
  fs::remove_all(dest, ec);

  // Once without and once with a password, so the decryption paths are
  // reached too.
  for (const std::optional<std::string>& password :
       {std::optional<std::string>(), std::optional<std::string>("fuzz")}) {
    fs::remove_all(dest, ec);
    auto done = mivo::extract_zip(bytes, dest, password, kLimits);
    if (!done) FUZZ_CHECK(is_known_failure(done.error()));
    std::uint64_t total = 0;
    for (const auto& item : fs::recursive_directory_iterator(root, ec)) {
      FUZZ_CHECK(!item.is_symlink());
      const fs::path relative = item.path().lexically_relative(root);
      FUZZ_CHECK(!relative.empty() && *relative.begin() == "dest");
      if (item.is_regular_file()) {
        const std::uint64_t file_size = item.file_size();
        FUZZ_CHECK(file_size <= kLimits.entry_bytes);
        total += file_size;
      }
    }
    FUZZ_CHECK(total <= kLimits.total_bytes);
  }
  fs::remove_all(dest, ec);
  return 0;
}
