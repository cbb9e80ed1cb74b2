/*
 * Reads plugin lists from JSON and decides whether an entry can be used. Parsing only checks the
 * shape of the list; validation then looks at the file system and, where a checksum is given,
 * hashes the file with BLAKE3. The checksum test is kept apart from validation so that it can be
 * repeated just before a program starts. Problems are returned as text and not thrown, and nothing
 * here keeps state between calls.
 */
#include "mivo/plugin_entry.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/blake3.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"

namespace mivo {

namespace fs = std::filesystem;

std::string_view plugin_type_name(PluginType type) {
  switch (type) {
    case PluginType::Command:
      return "Command";
    case PluginType::JavaScript:
      return "JavaScript";
    case PluginType::Python:
      return "Python";
  }
  // Reached only for a value outside the enumeration.
  return "Command";
}

// Accepts a bare array or an object with the array under "plugins". Entries are neither validated
// nor checked for repeated ids here.
Result<std::vector<PluginEntry>> parse_plugin_list(std::string_view text) {
  // The whole text is read first, so a key given twice keeps its last value.
  auto parsed = json::parse_value(text);
  if (!parsed) return fail(parsed.error());
  const nlohmann::json& value = *parsed;

  const nlohmann::json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    auto it = value.find("plugins");
    // An object without such an array is an empty list and not an error, so loading it leaves no
    // plugins; any other JSON type is refused below.
    if (it == value.end() || !it->is_array()) return std::vector<PluginEntry>{};
    list = &*it;
  } else {
    return fail("Expected array or object with 'plugins' field");
  }

  std::vector<PluginEntry> entries;
  entries.reserve(list->size());
  for (const auto& element : *list) {
    auto entry = json::read_embedded<PluginEntry>(element);
    // One unreadable element fails the whole list, unlike a readable entry that fails validation,
    // which the loader merely skips.
    if (!entry) return fail("Failed to parse plugin entry: " + entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

namespace {

// Uses the error_code form so that nothing is thrown. A link with no target counts as missing, and
// so does a path whose status cannot be read.
bool exists_following_links(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

PluginValidation result(const PluginEntry& entry, std::optional<std::string> error) {
  // Members are initialised in the order written, so `valid` is worked out before the error text
  // is moved away.
  return {.id = entry.id, .valid = !error, .error = std::move(error)};
}

}  // namespace

// Empty means that the file matches. A file that cannot be read gives its own error text; only a
// real mismatch uses the caller's wording followed by the path.
std::optional<std::string> checksum_problem(const std::string& path, std::string_view checksum,
                                            std::string_view mismatch_text) {
  auto matches = verify_file_checksum(path, checksum);
  if (!matches) return matches.error();
  if (!*matches) return fmt::format("{}{}", mismatch_text, path);
  return std::nullopt;
}

// Stops at the first problem, so a result names one at most. A script path may be relative, while
// a command path may not.
PluginValidation validate_plugin(const PluginEntry& entry, bool python_available) {
  switch (entry.type) {
    case PluginType::Command: {
      if (!entry.cmd_path) return result(entry, "cmd_path required for command plugin");
      const std::string& path = *entry.cmd_path;
      // A relative path would depend on the working directory of the process and could name a
      // different program later.
      if (!fs::path(path).is_absolute()) return result(entry, fmt::format("cmd_path must be absolute: {}", path));
      if (!exists_following_links(path)) return result(entry, fmt::format("Command not found: {}", path));
      // The checksum is optional; an entry without one is valid once its file exists.
      if (!entry.cmd_checksum) return result(entry, std::nullopt);
      return result(entry, checksum_problem(path, *entry.cmd_checksum, "Checksum verification failed for: "));
    }
    case PluginType::JavaScript: {
      if (!entry.script_path) return result(entry, "script_path required for javascript plugin");
      const std::string& path = *entry.script_path;
      if (!exists_following_links(path)) return result(entry, fmt::format("Script not found: {}", path));
      if (!entry.script_checksum) return result(entry, std::nullopt);
      return result(entry, checksum_problem(path, *entry.script_checksum, "Script checksum verification failed for: "));
    }
    case PluginType::Python:
      return result(entry, python_available ? std::nullopt : std::optional<std::string>("Python bridge not available"));
  }
  return result(entry, "unknown plugin type");
}

// Keeps two outcomes apart: false means that the file was read but differs, an error means that it
// could not be opened or read. It is hashed in blocks of 8192 bytes, so its size does not affect
// memory use.
Result<bool> verify_file_checksum(const fs::path& path, std::string_view expected) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("Cannot open file for checksum: {}", os_error_text(errno)));
  Blake3 hasher;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Read error during checksum: {}", os_error_text(errno)));
    }
    hasher.update(std::string_view(block, static_cast<std::size_t>(n)));
  }
  const std::string digest = hasher.finalize_hex();
  // The expected text is lowered first, so a checksum written in capitals matches too. Lengths
  // must be equal, so a shortened checksum or one with trailing spaces does not match.
  return expected.size() == digest.size() && to_lower_ascii(expected) == digest;
}

}  // namespace mivo
