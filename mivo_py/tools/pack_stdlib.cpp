// Build step: packs the interpreter's standard library (with lib-dynload)
// into the password-protected archive that the application ships as
// "python_lib.zip", every entry named "python3.11/<path>" and encrypted
// with AES-256.
//
//   mivo-pack-stdlib OUTPUT.zip PASSWORD STDLIB_DIR
//
// Left out: byte-code caches, the test suite, the static library and
// build configuration, GUI and tooling packages, the machine's own
// site-packages and its sitecustomize hook.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Decides by the path relative to the library root. The names in the set count only as the first
// component, while "__pycache__" counts at any depth: "test/a.py" is left out, "json/test/a.py" is
// kept, "json/__pycache__/a.pyc" is left out.
bool left_out(const fs::path& relative) {
  static const std::set<std::string> top = {"test",         "idlelib",       "tkinter",       "turtledemo",
                                            "ensurepip",    "lib2to3",       "pydoc_data",    "site-packages",
                                            "dist-packages", "sitecustomize.py"};
  auto first = relative.begin();
  if (first == relative.end()) return true;
  const std::string head = first->string();
  if (top.count(head) != 0 || head.rfind("config-", 0) == 0) return true;
  for (const auto& part : relative)
    if (part == "__pycache__") return true;
  return false;
}

// Returns 1 so that main can report and exit in one statement.
int fail(const std::string& what, archive* a) {
  std::fprintf(stderr, "mivo-pack-stdlib: %s: %s\n", what.c_str(), a ? archive_error_string(a) : "");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mivo-pack-stdlib OUTPUT.zip PASSWORD STDLIB_DIR\n");
    return 2;
  }
  const fs::path output = argv[1];
  const std::string password = argv[2];
  const fs::path stdlib = argv[3];

  std::vector<fs::path> files;
  std::error_code ec;
  // A listing error ends the loop through ec, which is checked afterwards so that a partial list
  // is never packed.
  for (auto it = fs::recursive_directory_iterator(stdlib, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(stdlib);
    if (left_out(relative)) {
      // Skips the whole subtree instead of testing each file below it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(relative);  // links followed: their content is packed
  }
  if (ec) {
    std::fprintf(stderr, "mivo-pack-stdlib: list %s: %s\n", stdlib.c_str(), ec.message().c_str());
    return 1;
  }
  // Directory iteration has no specified order; sorting keeps the entry order the same from build
  // to build.
  std::sort(files.begin(), files.end());

  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Encryption and passphrase must be set before the first header is written, as they apply to the
  // entries that follow.
  if (archive_write_set_options(a, "zip:encryption=aes256") != ARCHIVE_OK) return fail("encryption", a);
  if (archive_write_set_passphrase(a, password.c_str()) != ARCHIVE_OK) return fail("passphrase", a);
  // Written beside the target and renamed at the end, so a failed run does not leave a
  // half-written archive under the final name.
  const fs::path partial = output.string() + ".part";
  if (archive_write_open_filename(a, partial.c_str()) != ARCHIVE_OK) return fail("open " + partial.string(), a);
  for (const fs::path& relative : files) {
    std::ifstream in(stdlib / relative, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // The file is read whole because the entry's size has to be known before its header is
    // written.
    const std::string bytes = content.str();
    struct stat st {};
    ::stat((stdlib / relative).c_str(), &st);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, ("python3.11/" + relative.generic_string()).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // Drops write permission for group and others along with the special bits: 0664 becomes 0644.
    archive_entry_set_perm(entry, st.st_mode & 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK) return fail("header " + relative.string(), a);
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0)
      return fail("data " + relative.string(), a);
    archive_entry_free(entry);
  }
  // Closing writes the archive's directory, so it must succeed before the file takes its final
  // name.
  if (archive_write_close(a) != ARCHIVE_OK) return fail("close", a);
  archive_write_free(a);
  fs::rename(partial, output, ec);
  if (ec) {
    std::fprintf(stderr, "mivo-pack-stdlib: rename: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}
