#include "salvage.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace mivo::store_salvage {

namespace {

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The column names of `table`, in their order; none when they cannot be read.
std::vector<std::string> columns_of(sqlite::Database& db, std::string_view table) {
  std::vector<std::string> names;
  auto info = db.prepare(fmt::format("PRAGMA table_info({})", sql_name(table)));
  if (!info) return names;
  for (auto row = info->step(); row && *row; row = info->step()) {
    if (auto name = info->text(1)) names.push_back(std::move(*name));
  }
  return names;
}

// Row numbers as distances from the lowest one, so that steps between them
// cannot overflow.
using RowPlace = std::uint64_t;
constexpr RowPlace kFirstPlace = 0;
constexpr RowPlace kLastPlace = std::numeric_limits<RowPlace>::max();
constexpr RowPlace place_of(std::int64_t rowid) { return static_cast<RowPlace>(rowid) ^ (RowPlace{1} << 63); }
constexpr std::int64_t rowid_at(RowPlace place) { return static_cast<std::int64_t>(place ^ (RowPlace{1} << 63)); }

// Reads one table of a damaged file in row-number order. A step that fails
// stops at a page that cannot be read; reading goes on at the first row
// number whose search passes that page by.
class DamagedTable {
 public:
  DamagedTable(sqlite::Statement select, int columns) : select_(std::move(select)), columns_(columns) {}

  // The values of the next readable row, or none at the end.
  std::optional<std::vector<sqlite::Value>> next() {
    for (;;) {
      if (!positioned_ && !seek_past_damage()) return std::nullopt;
      auto row = select_.step();
      if (!row) {
        positioned_ = false;  // a page that cannot be read
        continue;
      }
      if (!*row) return std::nullopt;
      auto rowid = select_.integer(0);
      if (!rowid) continue;
      if (place_of(*rowid) == kLastPlace) {
        done_ = true;
      } else {
        from_ = place_of(*rowid) + 1;
      }
      std::vector<sqlite::Value> values;
      for (int c = 1; c <= columns_; ++c) {
        auto value = select_.value(c);
        if (!value) break;
        values.push_back(std::move(*value));
      }
      if (static_cast<int>(values.size()) == columns_) return values;
    }
  }

 private:
  // Makes the statement ready for the rows from `place` on.
  bool aim(RowPlace place) {
    select_.reset();
    return static_cast<bool>(select_.bind(1, rowid_at(place)));
  }

  // Whether the search for the rows from `place` on reads without failing.
  bool readable_from(RowPlace place) { return aim(place) && select_.step().has_value(); }

  // Aims the statement at the rows after the last one read, or, where that
  // search fails, at the nearest row number past the damage: farther and
  // farther until one reads, then back between the two. False when no
  // search reads any more.
  bool seek_past_damage() {
    if (done_) return false;
    if (!readable_from(from_)) {
      RowPlace failed = from_;
      RowPlace good = from_;
      const RowPlace room = kLastPlace - from_;
      for (RowPlace step = 1;; step = step > room / 2 ? room : step * 2) {
        good = from_ + std::min(step, room);
        if (readable_from(good)) break;
        if (good == kLastPlace) return false;
        failed = good;
      }
      while (good - failed > 1) {
        const RowPlace middle = failed + (good - failed) / 2;
        if (readable_from(middle))
          good = middle;
        else
          failed = middle;
      }
      from_ = good;
    }
    positioned_ = aim(from_);
    return positioned_;
  }

  sqlite::Statement select_;
  int columns_;
  RowPlace from_ = kFirstPlace;  // the first row number not read nor passed by
  bool done_ = false;            // the highest row number was read
  bool positioned_ = false;
};

Result<std::int64_t> copy_table(sqlite::Database& from, sqlite::Database& into, std::string_view table) {
  const std::vector<std::string> theirs = columns_of(from, table);
  std::vector<std::string> names;  // quoted, those both tables have
  for (const std::string& name : columns_of(into, table))
    if (std::ranges::find(theirs, name) != theirs.end()) names.push_back(sql_name(name));
  if (names.empty()) return std::int64_t{0};
  const auto copy_failed = [&](const Failure& why) { return fail(fmt::format("copy {}: ", table) + why); };
  const std::string list = fmt::format("{}", fmt::join(names, ", "));
  const std::vector<std::string_view> marks(names.size(), "?");
  auto insert = into.prepare(
      fmt::format("INSERT OR IGNORE INTO {}({}) VALUES({})", sql_name(table), list, fmt::join(marks, ", ")));
  if (!insert) return copy_failed(insert.error());
  auto select =
      from.prepare(fmt::format("SELECT rowid, {} FROM {} WHERE rowid >= ?1 ORDER BY rowid", list, sql_name(table)));
  if (!select) return std::int64_t{0};

  DamagedTable rows(std::move(*select), static_cast<int>(names.size()));
  std::int64_t copied = 0;
  while (auto values = rows.next()) {
    insert->reset();
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (auto bound = insert->bind(static_cast<int>(i) + 1, (*values)[i]); !bound) return copy_failed(bound.error());
    }
    if (auto done = insert->run(); !done) return copy_failed(done.error());
    copied += into.changes();
  }
  return copied;
}

}  // namespace

Result<Salvaged> copy_readable_rows(const std::string& damaged_path, sqlite::Database& fresh) {
  auto damaged = sqlite::Database::open_read_only(damaged_path);
  if (!damaged) return Salvaged{};
  auto transaction = fresh.transaction();
  if (!transaction) return fail("copy the readable rows: " + transaction.error());
  auto history = copy_table(*damaged, fresh, "history");
  if (!history) return fail(std::move(history).error());
  auto tasks = copy_table(*damaged, fresh, "tasks");
  if (!tasks) return fail(std::move(tasks).error());
  if (auto committed = transaction->commit(); !committed) return fail("copy the readable rows: " + committed.error());
  return Salvaged{*history, *tasks};
}

}  // namespace mivo::store_salvage
