// Build step: packs the runtime's resources into zip archives.
//
//   mivo-pack-stdlib OUTPUT.zip PASSWORD STDLIB_DIR
//     the interpreter's standard library (with lib-dynload) as
//     "python_lib.zip", every entry named "python3.11/<path>" and encrypted
//     with AES-256. Left out: byte-code caches, the test suite, the static
//     library and build configuration, GUI and tooling packages, the
//     machine's own site-packages and its sitecustomize hook.
//
//   mivo-pack-stdlib --package OUTPUT.zip PACKAGE_DIR
//     one Python package, unencrypted, every entry named "<package>/<path>"
//     after the folder's own name, its byte-code caches included (the build
//     compiles them to be checked by source hash, so they stay valid
//     wherever the package is unpacked).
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

bool left_out_of_stdlib(const fs::path& relative) {
  static const std::set<std::string> top = {"test",          "idlelib",         "tkinter",    "turtledemo",
                                            "ensurepip",     "lib2to3",         "pydoc_data", "site-packages",
                                            "dist-packages", "sitecustomize.py"};
  auto first = relative.begin();
  if (first == relative.end()) return true;
  const std::string head = first->string();
  if (top.contains(head) || head.starts_with("config-")) return true;
  return std::ranges::find(relative, fs::path("__pycache__")) != relative.end();
}

int fail(const std::string& what, archive* a) {
  std::fprintf(stderr, "mivo-pack-stdlib: %s: %s\n", what.c_str(), a ? archive_error_string(a) : "");
  return 1;
}

// Every regular file below `root` (links followed) that `left_out` does not
// leave out, relative to it and sorted; false when the folder cannot be listed.
template <typename Filter>
bool list_files(const fs::path& root, Filter left_out, std::vector<fs::path>& files) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(root);
    if (left_out(relative)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(relative);  // links followed: their content is packed
  }
  if (ec) {
    std::fprintf(stderr, "mivo-pack-stdlib: list %s: %s\n", root.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  return true;
}

// Writes `files` of `root` as entries "<prefix><path>", encrypted when a
// password is given, through OUTPUT.part renamed at the end.
int pack(const fs::path& output, const std::string& password, const fs::path& root, const std::string& prefix,
         const std::vector<fs::path>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (!password.empty()) {
    if (archive_write_set_options(a, "zip:encryption=aes256") != ARCHIVE_OK) return fail("encryption", a);
    if (archive_write_set_passphrase(a, password.c_str()) != ARCHIVE_OK) return fail("passphrase", a);
  }
  const fs::path partial = output.string() + ".part";
  if (archive_write_open_filename(a, partial.c_str()) != ARCHIVE_OK) return fail("open " + partial.string(), a);
  for (const fs::path& relative : files) {
    std::ifstream in(root / relative, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    struct stat st {};
    ::stat((root / relative).c_str(), &st);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, (prefix + relative.generic_string()).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, st.st_mode & 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK) return fail("header " + relative.string(), a);
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0)
      return fail("data " + relative.string(), a);
    archive_entry_free(entry);
  }
  if (archive_write_close(a) != ARCHIVE_OK) return fail("close", a);
  archive_write_free(a);
  std::error_code ec;
  fs::rename(partial, output, ec);
  if (ec) {
    std::fprintf(stderr, "mivo-pack-stdlib: rename: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  if (argc == 4 && std::string(argv[1]) == "--package") {
    const fs::path package = fs::path(argv[3]).lexically_normal();
    const std::string name = (package.has_filename() ? package : package.parent_path()).filename().string();
    if (!list_files(
            package, [](const fs::path&) { return false; }, files))
      return 1;
    return pack(argv[2], "", package, name + "/", files);
  }
  if (argc != 4 || std::string(argv[2]).empty()) {
    std::fprintf(stderr,
                 "usage: mivo-pack-stdlib OUTPUT.zip PASSWORD STDLIB_DIR\n"
                 "       mivo-pack-stdlib --package OUTPUT.zip PACKAGE_DIR\n");
    return 2;
  }
  if (!list_files(argv[3], left_out_of_stdlib, files)) return 1;
  return pack(argv[1], argv[2], argv[3], "python3.11/", files);
}
