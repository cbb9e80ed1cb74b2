// What can still be read of a damaged store, copied into the fresh one that
// replaces it: the history that no one else holds (finished downloads leave
// the task list after some days), and the task rows.
#pragma once

#include <cstdint>
#include <string>

#include "mivo/result.hpp"
#include "mivo/sqlite.hpp"

namespace mivo::store_salvage {

struct Salvaged {
  std::int64_t history = 0;  // rows copied
  std::int64_t tasks = 0;
};

// Copies every row of `history` and `tasks` of the database at
// `damaged_path` that can still be read into `fresh`, in the columns that
// both tables have (a history row keeps its id, so the order stays). Rows
// that cannot be read are skipped, and so are pages that cannot be read:
// the reading goes on past them by row number. The damaged file is only
// read. Fails only when writing into `fresh` fails; a file that cannot be
// read at all gives nothing.
Result<Salvaged> copy_readable_rows(const std::string& damaged_path, sqlite::Database& fresh);

}  // namespace mivo::store_salvage
