// The row check of a foreign key: given a child row and one of its foreign
// keys, prove that the referenced parent row exists, through the parent's
// primary key or through the unique index that backs the referenced
// columns. The immediate checks of the write path, the commit-time pass
// over deferred checks and the validation of existing rows by DDL all use it.
//
// A DEFERRABLE INITIALLY DEFERRED key is not checked when a row is written:
// a `DeferredFkCheck` naming the row and the key by content is queued in the
// write transaction's list instead, and checked at commit.
//
// A unique index compares under its own key collations; when those are
// looser than the referenced columns' own rules (a NOCASE index over a
// BINARY column), the parent row it finds is read and compared again under
// the columns' rules, so a parent that matches only case-insensitively does
// not satisfy the key.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sql/schema/schema_cache.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// One check postponed to the commit; copies only, no schema references.
struct DeferredFkCheck {
  std::string table;                          // the child table, as its schema names it
  std::vector<std::uint8_t> key;              // the child row's primary key, key-encoded
  std::vector<std::string> columns;           // the referencing column names, in key order
  std::string foreign_table;                  // as the foreign key names it
  std::vector<std::string> referred_columns;  // as the foreign key names them
};

// Checks `fk` for the full child row `row` (one value per column position).
// A NULL in any referencing column passes. `parent_override` stands in for
// the cache's table of the same name (a table whose new definition is not in
// the cache yet). Errors: `TableNotFound` (the parent), `ForeignKeyViolation`
// (the constraint name, else the parent's name), binding and storage errors.
// `key_buffer` is scratch reused across rows.
std::expected<void, SqlError> check_foreign_key_row(txn::WriteTxn& txn, const SchemaCache& cache,
                                                    const ForeignKeyConstraint& fk, std::span<const Value> row,
                                                    std::vector<std::uint8_t>& key_buffer,
                                                    const TableSchema* parent_override = nullptr);

// The deferred check of `fk` for the child row stored under `key`.
DeferredFkCheck deferred_fk_check(const TableSchema& child, const ForeignKeyConstraint& fk,
                                  std::span<const std::uint8_t> key);

}  // namespace roz::sql
