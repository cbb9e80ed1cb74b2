/*
 * Gives each test a temporary directory of its own, with helpers to write and read files, and
 * finds the shared test data. The directory is deleted with its contents when the Sandbox is
 * destroyed.
 */
#include "mivo_test/sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace mivo_test {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "mivo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  root_ = pattern;
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Creates the parent folders but not the file, so a caller can hand the path to code that writes
// it.
fs::path Sandbox::file(std::string_view relative) const {
  fs::path p = root_ / fs::path(relative);
  fs::create_directories(p.parent_path());
  return p;
}

fs::path Sandbox::write(std::string_view relative, std::string_view content) const {
  fs::path p = file(relative);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("sandbox: cannot write " + p.string());
  return p;
}

std::string Sandbox::read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("sandbox: cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path testdata(std::string_view name) {
  const char* override_dir = std::getenv("MIVO_TESTDATA_DIR");
  // The environment variable wins over the path compiled in through the macro of the same name.
  fs::path dir = override_dir != nullptr ? fs::path(override_dir) : fs::path(MIVO_TESTDATA_DIR);
  return dir / fs::path(name);
}

}  // namespace mivo_test
