// The row mutation engine: the write of a set of changes to one table's rows
// (deleted rows, rows replaced by new values), with every secondary index
// kept in step.
//
// Its caller collects the whole batch before calling: every target's old
// row and, for an UPDATE, its new row are computed first, so that what the
// statement's expressions read is the state before the statement. The
// engine then takes the targets in order, one row at a time: an updated row
// is validated (NOT NULL and CHECK, in column order, then the table's
// CHECKs), its old index entries whose flags say so go, the row moves when
// its primary key changed (a moved key landing on a present row is
// "duplicate primary key" and the present row is left as it was), the new
// value is stored and the new entries come. A deleted row loses its index
// entries and its stored row.
//
// Nothing written before a failure is undone here: the statement's caller
// marks the write transaction failed when the statement changed it.
// Referential actions have their places in this order (see
// row_mutation.cpp); the statement executors refuse a table that would need
// them until their executor exists. Row triggers fire around each row's
// write (triggers.h): a row their bodies deleted earlier in the statement
// is skipped and not counted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

// One row a statement changes: its stored key, its row before the change
// (table-wide, by column position) and, for an update, its row after.
struct RowTarget {
  std::vector<std::uint8_t> key;
  Row old_row;
  std::optional<Row> new_row;
};

// NOT NULL and CHECK of a full-width row: the first failure in column order
// (a column's NOT NULL before its CHECK), then the table-level CHECKs. A
// CHECK fails only on INTEGER 0 and BOOLEAN false.
std::expected<void, SqlError> check_row_constraints(const TableSchema& table, std::span<const Value> row,
                                                    const json::CancelFlag* cancel);

class MutationTriggers;

// Writes the targets in order; returns the number of rows written, which
// are then the first targets, in order. With `triggers`, each target may be
// taken as it is now, or skipped (see triggers.h).
std::expected<std::uint64_t, SqlError> apply_row_mutation(txn::WriteTxn& txn, const TableSchema& table,
                                                          std::span<RowTarget> targets,
                                                          MutationTriggers* triggers = nullptr);

}  // namespace roz::sql
