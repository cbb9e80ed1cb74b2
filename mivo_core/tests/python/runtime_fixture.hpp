// The managed runtime laid out for a test: the resources this build made
// (app/resources/py_runtimes), Debian's yt_dlp package as the installed
// yt-dlp, and wrappers of the test's own (a canned program compiled like the
// real one), all inside a sandboxed application-data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mivo_python_test {

// The build's resource folder "py_runtimes".
std::filesystem::path runtime_resources();

// Debian's yt_dlp package folder.
std::filesystem::path debian_ytdlp_package();

// Lays the runtime out for `app_id` under the application-data folder
// `app_data` (which MIVO_APP_DATA_DIR must name) from the build's
// resources, without the shipped yt-dlp; with `with_ytdlp` copies Debian's
// yt_dlp into its site-packages instead (timestamps kept, so its byte-code
// caches stay valid). Throws when a step fails.
void lay_out_runtime(const std::filesystem::path& app_data, std::string_view app_id, bool with_ytdlp);

// Compiles the Python `source` with Debian's python3.11 into `pyc`.
void compile_python(const std::string& source, const std::filesystem::path& pyc);

}  // namespace mivo_python_test
