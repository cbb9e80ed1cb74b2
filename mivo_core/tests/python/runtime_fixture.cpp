/*
 * Builds a throwaway Python runtime on disk for the tests and compiles their canned scripts to
 * byte-code. The layout goes through PythonSetup, fed from a folder of symlinks to the build's
 * resources, while child processes do the copying and compiling. A child that fails is turned into
 * a std::runtime_error carrying its stderr.
 */
#include "runtime_fixture.hpp"

#include <fstream>
#include <stdexcept>

#include "mivo/python_setup.hpp"
#include "mivo_test/process.hpp"

namespace mivo_python_test {

namespace fs = std::filesystem;

fs::path runtime_resources() { return MIVO_PY_RUNTIME_DIR; }

fs::path debian_ytdlp_package() { return MIVO_DEBIAN_YTDLP_DIR; }

void lay_out_runtime(const fs::path& app_data, std::string_view app_id, bool with_ytdlp) {
  auto setup = mivo::PythonSetup::create(app_id);
  if (!setup) throw std::runtime_error(setup.error().display());
  // The folder PythonSetup chose is compared with the caller's, so a wrong environment variable
  // stops the layout before initialize runs.
  if (setup->python_dir() != app_data / std::string(app_id) / "python")
    throw std::runtime_error("MIVO_APP_DATA_DIR does not name " + app_data.string());
  // The runtime alone: the shipped yt-dlp is left out, so that a test says
  // itself whether yt-dlp is there.
  const fs::path resources = app_data.parent_path() / "py_runtimes_without_ytdlp";
  fs::create_directories(resources);
  for (const char* name : {"python3.11", "python_lib.zip", "yt_dlp_wrapper.cpython-311.pyc"}) {
    std::error_code ec;
    // symlink_status looks at the link itself, so even a dangling link counts as present and is
    // not created twice.
    if (!fs::exists(fs::symlink_status(resources / name)))
      fs::create_symlink(runtime_resources() / name, resources / name, ec);
    if (ec) throw std::runtime_error("link " + std::string(name) + ": " + ec.message());
  }
  auto laid = setup->initialize(resources);
  if (!laid) throw std::runtime_error(laid.error().display());
  if (with_ytdlp) {
    const fs::path site = setup->python_dir() / "lib" / "python3.11" / "site-packages";
    auto copied = mivo_test::run_command({"cp", "-a", debian_ytdlp_package().string(), site.string()});
    if (!copied.ok()) throw std::runtime_error("copy yt_dlp: " + copied.err);
  }
}

void compile_python(const std::string& source, const fs::path& pyc) {
  const fs::path script = pyc.string() + ".py";
  fs::create_directories(pyc.parent_path());
  {
    // The inner scope closes and flushes the stream before the interpreter reads the script.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << source;
  }
  // Without doraise=True, py_compile only prints a syntax error and raises nothing.
  auto compiled = mivo_test::run_command(
      {MIVO_PYTHON311, "-c", "import py_compile, sys; py_compile.compile(sys.argv[1], cfile=sys.argv[2], doraise=True)",
       script.string(), pyc.string()});
  // Removed before the check, so a failed compile leaves no script behind.
  fs::remove(script);
  if (!compiled.ok()) throw std::runtime_error("py_compile: " + compiled.err);
}

}  // namespace mivo_python_test
