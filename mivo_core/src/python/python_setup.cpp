// Laying out the managed runtime and reading what is laid out.
#include "mivo/python_setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "mivo/blake3.hpp"
#include "mivo/files.hpp"
#include "mivo/platform.hpp"
#include "mivo/plugin_update.hpp"
#include "mivo/text.hpp"
#include "mivo/zip.hpp"

#ifndef MIVO_PYTHON_LIB_PASSWORD
#error "the build sets MIVO_PYTHON_LIB_PASSWORD"
#endif

namespace mivo {

namespace fs = std::filesystem;

fs::path bundled_runtime_dir() { return application_resource_dir() / "py_runtimes"; }

std::string derive_archive_key() { return MIVO_PYTHON_LIB_PASSWORD; }

// Only works out the folder; nothing is written until initialize runs.
PyResult<PythonSetup> PythonSetup::create(std::string_view app_id) {
  auto data = application_data_dir();
  if (!data) return fail(PyError::setup("Cannot find data directory"));
  return PythonSetup(std::string(app_id), *data / std::string(app_id) / "python");
}

fs::path PythonSetup::python_bin() const { return python_dir_ / "bin" / "python3.11"; }

// Reads version.py on each call, so it sees a package the updater has swapped in meanwhile.
std::optional<std::string> PythonSetup::installed_ytdlp_version() const {
  return local_ytdlp_version(python_dir_ / "lib" / "python3.11" / "site-packages");
}

// Sizes are compared first, so files of different length are never hashed. A missing or unreadable
// file on either side gives false, which makes initialize copy the wrapper when there is none yet.
bool PythonSetup::files_identical(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return false;
  const auto size_b = fs::file_size(b, ec);
  if (ec || size_a != size_b) return false;
  auto digest_a = blake3_file_hex(a);
  auto digest_b = blake3_file_hex(b);
  return digest_a && digest_b && *digest_a == *digest_b;
}

PyResult<void> PythonSetup::extract_zip_with_password(const fs::path& archive, const fs::path& target,
                                                      const std::string& password) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(PyError::io(ec));
  std::optional<std::string> bytes = read_file(archive);
  if (!bytes) {
    // read_file gives no cause, so one is inferred: a file that exists is reported as permission
    // denied, any other as not found.
    const int why = fs::exists(archive, ec) ? EACCES : ENOENT;
    return fail(PyError::setup(fmt::format("open zip {}: {}", utf8_lossy(archive.string()), os_error_text(why))));
  }
  auto done = unpack_zip(*bytes, target, password);
  if (done) return {};
  // Only the steps that touch the disk carry the system's error.
  const ZipFailure& f = done.error();
  // A system error comes first, as an Io error. Failing to open the archive names the archive, and
  // other stages use the failure's own text.
  if (f.os) return fail(PyError::io(f.os));
  if (f.stage == ZipFailure::Stage::Open)
    return fail(PyError::setup(fmt::format("read zip {}: {}", utf8_lossy(archive.string()), f.reader)));
  return fail(PyError::setup(f.text()));
}

// Can be run again at any time: each step looks at what is on disk and skips what is done, so a
// run after a failure carries on from there. A resource that isn't shipped is skipped without an
// error. The order matters, because installing yt-dlp runs the interpreter with its standard
// library for the import test.
PyResult<void> PythonSetup::initialize(const fs::path& resources) const {
  std::error_code ec;
  const fs::path bin_dir = python_dir_ / "bin";
  const fs::path lib_dir = python_dir_ / "lib";
  const fs::path site_packages = lib_dir / "python3.11" / "site-packages";
  fs::create_directories(bin_dir, ec);
  if (ec) return fail(PyError::io(ec));
  fs::create_directories(site_packages, ec);
  if (ec) return fail(PyError::io(ec));

  // The interpreter: copied once, never replaced.
  const fs::path interpreter = python_bin();
  const fs::path interpreter_source = resources / "python3.11";
  if (!fs::exists(interpreter, ec) && fs::exists(interpreter_source, ec)) {
    fs::copy_file(interpreter_source, interpreter, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(PyError::io(ec));
    // Sets rwxr-xr-x whatever mode the shipped file had, since without the execute bit the
    // interpreter can't be started.
    fs::permissions(interpreter, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) return fail(PyError::io(ec));
  }

  // The standard library: unpacked while its marker is missing.
  const fs::path library = resources / "python_lib.zip";
  // The marker lies inside the library because lib/python3.11 itself already exists: creating
  // site-packages above made it.
  const fs::path marker = lib_dir / "python3.11" / "encodings" / "__init__.py";
  if (fs::exists(library, ec) && !fs::exists(marker, ec)) {
    // Unpacks into lib, not lib/python3.11, so the archive's entries have to begin with
    // python3.11/ for the marker to appear.
    auto unpacked = extract_zip_with_password(library, lib_dir, derive_archive_key());
    if (!unpacked) return unpacked;
  }

  // The wrapper: replaced whenever it differs from the shipped one.
  const std::string wrapper_name = "yt_dlp_wrapper.cpython-311.pyc";
  const fs::path wrapper_source = resources / wrapper_name;
  const fs::path wrapper = site_packages / wrapper_name;
  if (fs::exists(wrapper_source, ec) && !files_identical(wrapper_source, wrapper)) {
    // Removing first makes the copy a new file instead of writing into the old one. An error here
    // is ignored, as copy_file sets ec afresh.
    fs::remove(wrapper, ec);
    fs::copy_file(wrapper_source, wrapper, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(PyError::io(ec));
  }

  // yt-dlp: the shipped copy, laid in while none is installed or the one
  // installed is older; a newer one from the updater stays.
  const fs::path package = resources / "yt_dlp.zip";
  // A missing archive is accepted, but one that can't be read or holds no version stops the setup,
  // even when a yt-dlp is already installed.
  if (fs::exists(package, ec)) {
    std::optional<std::string> archive = read_file(package);
    if (!archive) return fail(PyError::io(std::make_error_code(std::errc::io_error)));
    // Only this entry is read from the archive, so nothing is unpacked when the installed version
    // is recent enough.
    const std::optional<std::string> version_py = read_zip_entry(*archive, "yt_dlp/version.py");
    const std::optional<std::string> bundled = version_py ? ytdlp_version_in(*version_py) : std::nullopt;
    if (!bundled) return fail(PyError::setup(fmt::format("{} holds no yt-dlp version", utf8_lossy(package.string()))));
    const std::optional<std::string> installed = installed_ytdlp_version();
    // With 2024.8.6 bundled, an installed 2024.9.1 or 2024.8.6 stays and 2024.7.1 is replaced.
    if (!installed || version_newer(*bundled, *installed)) {
      fmt::print(stderr, "[python-setup] laying out the bundled yt-dlp {} (installed: {})\n", *bundled,
                 installed.value_or("none"));
      if (auto laid = install_ytdlp_archive(site_packages, *archive); !laid) return fail(PyError::setup(laid.error()));
    }
  }
  return {};
}

}  // namespace mivo
