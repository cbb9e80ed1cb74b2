// Damage written into a real SQLite file, page by page, as a failing disk or
// a stray writer leaves it; and where a table's rows lie. Header-only: the
// tests that use it link the store (mivo_store) themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mivo/sqlite.hpp"

namespace mivo_test {

// The page size of the store's files.
inline constexpr std::uintmax_t kStorePageSize = 4096;

// Writes bytes that are no b-tree over page `number` (from 1) of `db`.
inline void overwrite_page(const std::filesystem::path& db, std::int64_t number, std::uint32_t seed = 77) {
  std::string bytes(kStorePageSize, '\0');
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>((number - 1) * static_cast<std::int64_t>(kStorePageSize)));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f.good()) throw std::runtime_error("overwrite a page of " + db.string());
}

// Every page after the first: the schema stays readable, no row does.
inline void overwrite_pages_after_the_first(const std::filesystem::path& db, std::uint32_t seed = 77) {
  const auto pages = static_cast<std::int64_t>(std::filesystem::file_size(db) / kStorePageSize);
  if (pages < 2) throw std::runtime_error(db.string() + " has no page past its header");
  for (std::int64_t page = 2; page <= pages; ++page) overwrite_page(db, page, seed + static_cast<std::uint32_t>(page));
}

// Empties the write-ahead log into the file, so that damage written into
// the file is what the store reads next.
inline void checkpoint_store(const std::filesystem::path& db) {
  auto connection = mivo::sqlite::Database::open(db.string());
  if (!connection || !connection->checkpoint_truncate()) throw std::runtime_error("checkpoint " + db.string());
}

// A leaf page of a table and the rows it holds.
struct StoreLeaf {
  std::int64_t page = 0;
  std::int64_t rows = 0;
};

// The leaf pages of `table` in row order (SQLite's dbstat table).
inline std::vector<StoreLeaf> leaves_of(const std::filesystem::path& db, const std::string& table) {
  auto connection = mivo::sqlite::Database::open(db.string());
  if (!connection) throw std::runtime_error(connection.error().text);
  auto s = connection->prepare("SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path");
  if (!s || !s->bind(1, table)) throw std::runtime_error("dbstat of " + db.string());
  std::vector<StoreLeaf> out;
  while (s->step().value_or(false)) out.push_back({s->integer(0).value(), s->integer(1).value()});
  return out;
}

// Damages the leaf in the middle of `table`, whose rows in row order are
// `rows`; answers the rows that stay readable.
inline std::vector<std::string> damage_middle_leaf(const std::filesystem::path& db, const std::string& table,
                                                   std::vector<std::string> rows) {
  const std::vector<StoreLeaf> leaves = leaves_of(db, table);
  if (leaves.size() < 3) throw std::runtime_error(table + " spans fewer than three leaves");
  const std::size_t middle = leaves.size() / 2;
  std::int64_t first = 0;
  for (std::size_t i = 0; i < middle; ++i) first += leaves[i].rows;
  rows.erase(rows.begin() + first, rows.begin() + first + leaves[middle].rows);
  overwrite_page(db, leaves[middle].page);
  return rows;
}

}  // namespace mivo_test
