// Zip extraction: any bytes are unpacked into a fresh folder inside a
// scratch root. Whatever the archive holds, nothing appears outside that
// folder, no symbolic link is ever created, and an archive is either
// refused with one of the extraction's texts or unpacked.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/zip.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "mivo-fuzz-zip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_root(), ec);
    });
    return fs::path(pattern);
  }();
  return root;
}

bool is_known_failure(const std::string& text) {
  for (std::string_view start : {"create dest: ", "read zip: ", "zip entry ", "mkdir ", "read ", "write "})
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
  for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("fuzz")}) {
    fs::remove_all(dest, ec);
    auto done = mivo::extract_zip(bytes, dest, password);
    if (!done) FUZZ_CHECK(is_known_failure(done.error()));
    for (const auto& item : fs::recursive_directory_iterator(root, ec)) {
      FUZZ_CHECK(!item.is_symlink());
      const fs::path relative = item.path().lexically_relative(root);
      FUZZ_CHECK(!relative.empty() && *relative.begin() == "dest");
    }
  }
  fs::remove_all(dest, ec);
  return 0;
}
