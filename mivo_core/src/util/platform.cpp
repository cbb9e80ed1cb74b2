/*
 * Finds the user's and the application's folders and stores extended attributes. An environment
 * variable or user-dirs.dirs is asked first, then a fixed name under home or beside the
 * executable. Folder lookups only compute paths; nothing here creates a folder or checks that it
 * exists. Attribute calls prefix the name and act on a symlink itself, not on what it points to.
 */
#include "mivo/platform.hpp"

#include <pwd.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "mivo/text.hpp"

namespace mivo {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so callers go on to their fallback.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// An XDG base folder from `var` when it holds an absolute path, else
// `fallback` under the home folder.
std::optional<fs::path> xdg_base(const char* var, const char* fallback) {
  // A relative value is ignored and the fallback used, since it would change meaning with the
  // working directory.
  if (auto v = env(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

// Reads `key` from user-dirs.dirs: lines KEY="$HOME/Folder" or
// KEY="/absolute/folder", the only forms the file allows.
std::optional<fs::path> xdg_user_dir(std::string_view key, const fs::path& home) {
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_unicode(line);  // a comment line ("#") starts with no key
    // The '=' test below turns away longer names that merely begin with the key.
    if (!l.starts_with(key)) continue;
    l = trim_unicode(l.substr(key.size()));
    if (!l.starts_with('=')) continue;
    l = trim_unicode(l.substr(1));
    if (l.size() < 2 || !l.starts_with('"') || !l.ends_with('"')) continue;
    std::string_view value = l.substr(1, l.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character behind it kept as is, so an escaped quote gives a
      // plain one.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    std::string_view v = unescaped;
    if (v.starts_with("$HOME")) {
      std::string_view rest = v.substr(5);
      // Turns away $HOMEX, where HOME is only the start of a longer name.
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // The leading slashes had to go: joining an absolute path would replace home. With home
      // /home/u, "$HOME/Music" gives /home/u/Music and a bare "$HOME" gives home itself.
      found = rest.empty() ? home : home / fs::path(rest);
    } else if (v.starts_with('/')) {
      found = fs::path(v);
    }
    // The last assignment wins, as when the shell sources the file.
  }
  return found;
}

std::optional<fs::path> user_dir(std::string_view key, const char* fallback) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto dir = xdg_user_dir(key, *home)) return dir;
  return *home / fallback;
}

// The name under which Linux stores an attribute of the given (macOS-style)
// name: "com.apple.FinderInfo" keeps its bytes under "user.com.apple.FinderInfo".
std::string platform_xattr_name(std::string_view name) { return fmt::format("user.{}", name); }

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; the buffer then gets 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into buf, so the path must be built before buf goes away.
  return fs::path(result->pw_dir);
}

std::optional<fs::path> application_data_dir() {
  // Taken as given, even when relative, unlike the XDG variable below.
  if (auto v = env("MIVO_APP_DATA_DIR")) return fs::path(*v);
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

fs::path application_resource_dir() {
  if (auto v = env("MIVO_RESOURCE_DIR")) return fs::path(*v);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc/self/exe the working directory stands in for the executable's folder.
  return (ec ? fs::current_path(ec) : exe.parent_path()) / "resources";
}

std::optional<fs::path> user_download_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

std::optional<fs::path> user_documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }

Status set_xattr(const fs::path& path, std::string_view name, std::string_view bytes) {
  std::string key = platform_xattr_name(name);
  if (::lsetxattr(path.c_str(), key.c_str(), bytes.data(), bytes.size(), 0) != 0) {
    return fail(fmt::format("set xattr {} on {}: {}", name, path.string(), os_error_text(errno)));
  }
  return {};
}

std::optional<std::string> get_xattr(const fs::path& path, std::string_view name) {
  std::string key = platform_xattr_name(name);
  // The value may change between the size query and the read; retry then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::lgetxattr(path.c_str(), key.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    // ERANGE means the value outgrew the buffer since the size query; other errors end the
    // attempts.
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

Status remove_xattr(const fs::path& path, std::string_view name) {
  std::string key = platform_xattr_name(name);
  // An attribute that is not there is an error here too, not a silent success.
  if (::lremovexattr(path.c_str(), key.c_str()) != 0) {
    return fail(fmt::format("remove xattr {} on {}: {}", name, path.string(), os_error_text(errno)));
  }
  return {};
}

}  // namespace mivo
