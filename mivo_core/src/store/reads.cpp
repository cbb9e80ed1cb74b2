#include "mivo/task_store.hpp"

#include <algorithm>
#include <limits>

#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/sqlite.hpp"
#include "mivo/text.hpp"
#include "statements.hpp"

namespace mivo {

namespace {

// The last ordinary component of a path: empty separators and "." are
// skipped, so "a/b/" and "a/b/." give "b"; a root, an empty path or one
// ending in ".." gives the empty text.
std::string file_name_of(std::string_view path) {
  std::string_view last;
  for (std::string_view part : split(path, '/'))
    if (!part.empty() && part != ".") last = part;
  if (last == "..") return {};
  return utf8_lossy(last);
}

struct Filter {
  const char* sql = store_sql::kHistoryAll;
  std::optional<std::string> pattern;
};

// The first string member of "search", "url_contains", "filename_contains";
// a text that is no JSON object means no filter.
Filter choose_filter(const std::optional<std::string>& text) {
  if (!text) return {};
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return {};
  const std::pair<const char*, const char*> choices[] = {
      {"search", store_sql::kHistorySearch},
      {"url_contains", store_sql::kHistoryUrl},
      {"filename_contains", store_sql::kHistoryPath},
  };
  for (const auto& [key, sql] : choices) {
    auto member = value->find(key);
    if (member == value->end() || !member->is_string()) continue;
    // Passed unchanged: "%" and "_" in the text act as LIKE wildcards.
    return Filter{sql, "%" + member->get<std::string>() + "%"};
  }
  return {};
}

// Texts as valid UTF-8; `name` from the path as stored.
Result<HistoryEntry> read_entry(const sqlite::Statement& s) {
  HistoryEntry e;
  if (auto read = s.read_all(e.id, e.url, e.path, e.size, e.completed_at, e.error, e.page_url); !read) {
    return fail(std::move(read).error());
  }
  e.name = file_name_of(e.path);
  e.id = utf8_lossy(e.id);
  e.url = utf8_lossy(e.url);
  e.path = utf8_lossy(e.path);
  if (e.error) e.error = utf8_lossy(*e.error);
  if (e.page_url) e.page_url = utf8_lossy(*e.page_url);
  return e;
}

}  // namespace

Result<std::string> history_json(const std::string& db_path, const std::optional<std::string>& filter_text) {
  const Filter filter = choose_filter(filter_text);
  auto db = sqlite::Database::open(db_path);
  if (!db) return fail("open sqlite for read: " + db.error());
  auto s = db->prepare(filter.sql);
  if (!s) return fail("read history: " + s.error());
  if (filter.pattern) {
    if (auto bound = s->bind(1, *filter.pattern); !bound) return fail("read history: " + bound.error());
  }
  HistoryList list;
  for (;;) {
    auto row = s->step();
    if (!row) return fail("read history: " + row.error());
    if (!*row) break;
    auto entry = read_entry(*s);
    if (!entry) return fail("read history: " + entry.error());
    list.entries.push_back(std::move(*entry));
  }
  return json::write(list);
}

std::uint32_t count_aged_completed(const std::string& db_path, std::int64_t since, std::int64_t until) {
  auto db = sqlite::Database::open(db_path);
  if (!db) return 0;
  auto s = db->prepare(store_sql::kCountAgedCompleted);
  if (!s || !s->bind_all(since, until)) return 0;
  auto row = s->step();
  if (!row || !*row) return 0;
  auto count = s->integer(0);
  if (!count || *count < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace mivo
