// RowSet: the materialised relation every stage of query execution hands to
// the next one: column names, rows of values and one collation byte per
// column.
//
// Producers give `collations` exactly one byte per column (0 BINARY, 1
// NOCASE, 2 RTRIM); every consumer reads a byte past the end as 0, so a
// missing byte is binary. The collations travel beside the values because a
// value does not carry the collation of the column it came from, and later
// de-duplication, grouping and ordering must compare text under it. The empty
// RowSet has no columns, no rows and no collations. A RowSet owns its rows; a
// stage that passes rows on moves them, and readers that share one hold it
// through a `std::shared_ptr`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sql/types/value.h"

namespace roz::sql {

struct RowSet {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<std::uint8_t> collations;
};

// The collation byte of column `index`; 0 past the end.
inline std::uint8_t collation_at(std::span<const std::uint8_t> collations, std::size_t index) {
  return index < collations.size() ? collations[index] : 0;
}

}  // namespace roz::sql
