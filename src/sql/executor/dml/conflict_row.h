// ON CONFLICT row execution: one proposed row of an INSERT ... ON CONFLICT,
// already checked and encoded by the row pipeline, is written, or the
// conflict its plan arbitrates is found and the row skipped (DO NOTHING) or
// the conflicting row updated (DO UPDATE).
//
// The arbiter is probed first, before anything is written, so a row that
// conflicts on its arbiter costs one read. Tables without secondary indexes
// and foreign keys take the direct insert for DO NOTHING. A DO UPDATE on the
// primary key whose assigned columns no index, CHECK or foreign key reads
// (`ConflictPlan::row_only`) takes the in-place update: one descent, then
// the stored value replaced (counters patched in the stored bytes) or the
// proposed row stored, its index entries following as below. Every
// other row is written entry by entry: the primary entry unless its key is
// present, then the index entries in declaration order; an entry that meets
// another row's unique key undoes the row's writes (entries last written
// first, then the primary entry), so a skipped row leaves no trace; a
// collision on an index that is not the arbiter is the statement's error.
// The row pipeline leaves a proposed row's foreign keys to this step: they
// are checked once the row is written, and a row that fails them is undone
// like a colliding one, so a row that is skipped or that updates another
// refers to nothing and leaves no check for the commit.
//
// A DO UPDATE computes the new version of the conflicting row: WHERE and
// every SET expression see the stored row, with the proposed row as
// `excluded`; generated columns are computed over the new row; the foreign
// keys whose columns (or the primary key) changed are checked; then the row
// goes to the row mutation engine as a one-row batch (row_mutation.h): NOT
// NULL and CHECK, the changed index entries removed, the row rewritten
// (moved when its key changed, refused as "duplicate primary key" when the
// new key is taken), the new entries written, and the UPDATE row triggers
// around it.
// An error after the first write leaves the writes in the transaction, which
// the statement's caller marks failed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/executor/dml/conflict_plan.h"
#include "sql/executor/dml/counter_update.h"
#include "sql/executor/foreign_key/fk.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct ConflictOutcome {
  enum class Kind : std::uint8_t { Inserted, Skipped, Updated };
  Kind kind = Kind::Inserted;
  // Updated with RETURNING: the row before and after.
  std::optional<RowChange> change;
};

// What one proposed row brings. `row` is the proposed row in full except on
// the paths that work from the encoded bytes alone: DO NOTHING or counter
// updates on a table without secondary indexes.
struct ProposedRow {
  std::span<const std::uint8_t> key_bytes;
  std::span<const std::uint8_t> row_bytes;
  std::span<const Value> row;
  std::span<const Value> key_values;
  // Lent for the copy of a stored row a DO UPDATE reads; none: a local one.
  std::vector<std::uint8_t>* spare = nullptr;
};

// Whether the proposed row needs to be whole for `plan` on `table`.
bool conflict_needs_full_row(const TableSchema& table, const ConflictPlan& plan);

class MutationTriggers;

// The forms of one proposed row that work on the primary key alone, for a
// table whose triggers none fire: DO NOTHING on a table without secondary
// indexes and foreign keys (one insert unless the key is taken) and the
// in-place DO UPDATE on a table without foreign keys (one key update; the
// proposed row stored when the key is absent and the table has no
// secondary index). None when neither serves the row: the caller runs
// execute_on_conflict_update, which then finds what this found, since a
// none changes nothing.
std::expected<std::optional<ConflictOutcome>, SqlError> execute_on_conflict_by_key(
    txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, const ProposedRow& proposed,
    const ConflictPlan& plan, const json::CancelFlag* cancel);

// `update_triggers` are the table's UPDATE triggers when it has some (they
// rule out the in-place path); an updated row fires its row triggers and
// is kept for the statement's AFTER UPDATE triggers there (triggers.h).
// The referential actions of an updated row run with it; its NO ACTION
// checks go to `no_action` for the end of the statement, or run at once
// without a list.
std::expected<ConflictOutcome, SqlError> execute_on_conflict_update(txn::WriteTxn& txn, SchemaCache& schema,
                                                                    const TableSchema& table, const ProposedRow& proposed,
                                                                    const ConflictPlan& plan,
                                                                    const ColumnResolver& resolver,
                                                                    const json::CancelFlag* cancel, bool returning,
                                                                    std::vector<DeferredFkCheck>* deferred_fk,
                                                                    MutationTriggers* update_triggers = nullptr,
                                                                    std::vector<NoActionCheck>* no_action = nullptr);

}  // namespace roz::sql
