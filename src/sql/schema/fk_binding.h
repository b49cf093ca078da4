// Binding a foreign key to its parent: the referenced column names become
// parent column positions, each with the equality rule the parent column
// imposes, and the parent's unique structure that guarantees at most one
// parent row per key is found. Finding the parent table is the caller's
// work; nothing here changes its inputs.
//
// The rule of a referenced column is its collation byte when it is TEXT,
// the interval rule (3) when it is INTERVAL under that rule, else 0. A rule
// of 0 accepts an index key part of any collation.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

struct ResolvedFkColumns {
  std::vector<std::uint16_t> positions;  // in the order of referred_columns
  std::vector<std::uint8_t> rules;
};

// `ColumnNotFound` (the name as written) for a referenced column the parent
// lacks (names compared ignoring ASCII case); `ForeignKeyViolation`
// "foreign key column count mismatch" when the counts differ.
std::expected<ResolvedFkColumns, SqlError> resolve_fk_referenced_columns(const TableSchema& parent,
                                                                         const ForeignKeyConstraint& fk);

// The parent index that backs the reference, or null when the parent's
// primary key backs it without one. `ForeignKeyViolation` "no equality
// index backs the primary key in '{}'" or "no compatible unique index backs
// the referenced columns in '{}'" (the parent's name) otherwise.
std::expected<const IndexDef*, SqlError> find_fk_parent_index(const TableSchema& parent,
                                                              const ResolvedFkColumns& resolved);

std::expected<ResolvedFkColumns, SqlError> resolve_fk_parent(const TableSchema& parent, const ForeignKeyConstraint& fk);

// Whether the child index serves the foreign key: a plain column B-tree
// over exactly its columns in order, each key part's collation equal to the
// referenced column's rule unless that rule is 0. It need not be unique.
bool is_fk_child_index(const IndexDef& index, const ForeignKeyConstraint& fk, const ResolvedFkColumns& resolved);

}  // namespace roz::sql
