// Rule files: the glob of a folder's JSON files, their entries and the
// host look-up of a rule hit.
#include "mivo/rule_files.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"
#include "mivo/url.hpp"
#include "state.hpp"

namespace mivo {

namespace {

// The callback of glob takes no user pointer, so the error code reaches read_rule_files through
// this variable; one per thread keeps parallel loads apart.
thread_local int glob_errno = 0;

// Missing folders match nothing; any other listing failure ends the load.
int on_glob_error(const char* /*path*/, int err) {
  if (err == ENOENT || err == ENOTDIR) return 0;
  glob_errno = err;
  return 1;
}

// Frees the path list on every return of read_rule_files; value starts zeroed, so globfree is also
// fine when nothing matched.
struct GlobResult {
  glob_t value{};
  ~GlobResult() { globfree(&value); }
};

Result<std::string> read_text_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any byte came; the same read is tried again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Text that the lossy conversion would change holds invalid UTF-8, and the whole file is refused
  // rather than altered.
  if (utf8_lossy(text) != text) return fail("stream did not contain valid UTF-8");
  return text;
}

// Takes a bare array or an object with a "rules" array; any other JSON shape gives no entries and
// no error.
std::vector<RuleEntry> entries_of(const nlohmann::json& value) {
  const nlohmann::json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    auto it = value.find("rules");
    if (it != value.end() && it->is_array()) list = &*it;
  }
  std::vector<RuleEntry> out;
  if (list == nullptr) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto host = string_member(item, "host");
    auto plugin_id = string_member(item, "plugin_id");
    auto rule_id = string_member(item, "rule_id");
    // An entry lacking one of these three strings is skipped without failing its file;
    // require_extension may be absent.
    if (!host || !plugin_id || !rule_id) continue;
    out.push_back(
        {std::move(*host), std::move(*plugin_id), std::move(*rule_id), string_member(item, "require_extension")});
  }
  return out;
}

}  // namespace

Result<std::vector<RuleEntry>> rule_entries_from_json(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return fail(value.error());
  return entries_of(*value);
}

// One file that cannot be read or parsed fails the whole load. Entries keep file order, then order
// within the file, which decides between duplicate hosts.
Result<std::vector<RuleEntry>> read_rule_files(std::string_view dir) {
  const std::string pattern = fmt::format("{}/*.json", dir);
  GlobResult found;
  glob_errno = 0;
  // GLOB_PERIOD lets names with a leading dot match too; sorting is left to the byte-order sort
  // below.
  const int rc = ::glob(pattern.c_str(), GLOB_PERIOD | GLOB_NOSORT, &on_glob_error, &found.value);
  if (rc == GLOB_ABORTED) return fail(os_error_text(glob_errno));
  if (rc == GLOB_NOSPACE) return fail("out of memory while listing rule files");
  std::vector<std::string> paths;
  // With no match rc is GLOB_NOMATCH, paths stays empty and the result is an empty list, not an
  // error.
  if (rc == 0) paths.assign(found.value.gl_pathv, found.value.gl_pathv + found.value.gl_pathc);
  // Ascending byte order, whatever the locale.
  std::sort(paths.begin(), paths.end());

  std::vector<RuleEntry> all;
  for (const auto& path : paths) {
    auto text = read_text_file(path);
    if (!text) return fail(text.error());
    auto entries = rule_entries_from_json(*text);
    if (!entries) return fail(entries.error());
    all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
  }
  return all;
}

std::string rule_hit_json(const std::vector<RuleEntry>& rules, std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return "{}";
  const std::string_view host = parsed->hostname();

  // The whole host first, then each parent domain down to the last label.
  for (std::size_t start = 0;;) {
    // Exact comparison, first match wins. For "cdn.example.com" start goes 0, 4, 12, trying
    // "cdn.example.com", "example.com" and "com".
    auto rule = std::ranges::find(rules, host.substr(start), &RuleEntry::host);
    if (rule != rules.end()) return json::write(RuleHit{rule->plugin_id, rule->require_extension, rule->rule_id});
    const std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return "{}";
}

Status Core::load_rules_dir(std::string_view dir) {
  auto entries = read_rule_files(dir);
  if (!entries) return fail(entries.error());
  // Taken only after the files are read, so look-ups don't wait on the disk and a failed load
  // leaves the earlier rules in place.
  std::unique_lock lock(state_->rules_mutex);
  state_->rules = std::move(*entries);
  return {};
}

std::string Core::rule_hit_json(std::string_view url) const {
  // Held for the whole search, since the free function reads the shared vector by reference;
  // load_rules_dir can't replace it meanwhile.
  std::shared_lock lock(state_->rules_mutex);
  return mivo::rule_hit_json(state_->rules, url);
}

}  // namespace mivo
