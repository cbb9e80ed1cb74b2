// Laying out the managed Python runtime in the per-user support folder from
// the files the application ships ("python3.11", "python_lib.zip",
// "yt_dlp_wrapper.cpython-311.pyc", "yt_dlp.zip"), and looking at what is
// there.
//
//   <app-data>/<bundle>/python/                      PYTHONHOME
//     bin/python3.11                                 the interpreter, 0755
//     lib/python3.11/encodings/__init__.py           marker: library unpacked
//     lib/python3.11/site-packages/                  PYTHONPATH
//       yt_dlp_wrapper.cpython-311.pyc               the wrapper
//       yt_dlp/version.py                            the installed yt-dlp
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/python_bridge.hpp"

namespace mivo {

// The folder of the runtime's resources that ship with this application:
// "py_runtimes" in the application's resource folder
// (application_resource_dir(), mivo/platform.hpp). The web page never
// chooses it: the interpreter laid out from there is run later.
std::filesystem::path bundled_runtime_dir();

// The password of "python_lib.zip": a setting of the build, the same one
// the build packed the archive with.
std::string derive_archive_key();

class PythonSetup {
 public:
  // The runtime home "python" in the support folder of `app_id`. Setup
  // "Cannot find data directory" without an application-data folder.
  // Creates nothing.
  static PyResult<PythonSetup> create(std::string_view app_id);

  const std::string& app_id() const { return app_id_; }
  const std::filesystem::path& python_dir() const { return python_dir_; }

  // Lays the runtime out from `resources`, each step once: the folders
  // bin and lib/python3.11/site-packages; the interpreter when missing
  // (never replaced); the standard library when its marker is missing; the
  // wrapper when it differs from the resource (BLAKE3); the shipped yt-dlp
  // when none is installed or the installed one is older (staged, proved by
  // an import, swapped in). A missing resource is skipped. Stops at the
  // first failure, leaving what it wrote.
  PyResult<void> initialize(const std::filesystem::path& resources) const;

  // python/bin/python3.11.
  std::filesystem::path python_bin() const;

  // The version in site-packages/yt_dlp/version.py; none when unreadable.
  std::optional<std::string> installed_ytdlp_version() const;

  // Both files exist, have one length and one BLAKE3 digest.
  static bool files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

  // The zip extraction with this runtime's error kinds: setup "open zip {}:
  // {}", "read zip {}: {}", "zip entry {}: {}", "zip entry has unsafe path:
  // {}", "read {}: {}"; io for the file system.
  static PyResult<void> extract_zip_with_password(const std::filesystem::path& archive,
                                                  const std::filesystem::path& target, const std::string& password);

 private:
  PythonSetup(std::string app_id, std::filesystem::path python_dir)
      : app_id_(std::move(app_id)), python_dir_(std::move(python_dir)) {}
  std::string app_id_;
  std::filesystem::path python_dir_;
};

}  // namespace mivo
