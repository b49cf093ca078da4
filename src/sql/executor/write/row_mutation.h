// The row mutation engine: the write of a batch of changes to one table's
// rows (deleted rows, rows replaced by new values), with every secondary
// index kept in step and every referential action the changes set off.
//
// A batch (`MutationPlan`, built by mutation_batch.h) holds each target's
// stored key, its old row and, for an UPDATE, its new row, all computed
// before the first write, so that what the statement's expressions read is
// the state before the statement. The engine takes the targets in order,
// one row at a time:
//   - when the batch is marked for it, the stored row is read again: a row
//     an earlier cascade removed is skipped (not counted), a row it changed
//     becomes the old row, and an UPDATE's new row is computed again from it;
//   - an updated row is validated (NOT NULL and CHECK, in column order, then
//     the table's CHECKs; the foreign keys whose columns, or whose row key,
//     the update touched), then a RESTRICT reference to the old row refuses
//     the change, then its old index entries whose flags say so go, the row
//     moves when its primary key changed (a moved key landing on a present
//     row is "duplicate primary key" and the present row is left as it was),
//     the new value is stored and the new entries come; a deleted row loses
//     its index entries and its stored row;
//   - then the referential actions of the row's referencing foreign keys run
//     to completion, one foreign key at a time (fk_actions.h): a NO ACTION
//     reference becomes a check for the end of the statement, a CASCADE, SET
//     NULL or SET DEFAULT a batch of its own on the child table.
// Cascades do not recurse: a child batch is pushed onto the same explicit
// work stack, so their depth is bounded by memory, not by the call stack.
// A batch's triggers (triggers.h) fire around it and its rows: the BEFORE
// statement triggers when it is prepared, the re-read and the BEFORE row
// triggers before each row's checks, the AFTER row triggers once the row's
// referential actions are done, the AFTER statement triggers when the
// batch ends; a cascade batch fires its own table's triggers.
//
// Nothing written before a failure is undone here: the statement's caller
// marks the write transaction failed when the statement changed it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/executor/dml/returning.h"
#include "sql/executor/foreign_key/fk.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

// One row a statement changes: its stored key, its row before the change
// (table-wide, by column position; empty for a DELETE of which nothing reads
// it: no index, trigger, foreign key on either side or RETURNING) and, for
// an update, its row after.
struct RowTarget {
  std::vector<std::uint8_t> key;
  Row old_row;
  std::optional<Row> new_row;
};

class MutationTriggers;

enum class MutationKind : std::uint8_t { Delete, Update };

// One batch of changes to one table, consumed by `apply_row_mutation`.
struct MutationPlan {
  const TableSchema* table = nullptr;  // borrowed from the schema cache
  MutationKind kind = MutationKind::Delete;
  // UPDATE: the assigned names in statement order, and the assignments a
  // row changed earlier in the statement is computed again with; `slots`
  // computes their hoisted per-row subqueries, when they have some.
  std::vector<std::string> assigned_columns;
  std::vector<Assignment> assignments;
  const SlotSource* slots = nullptr;
  std::vector<RowTarget> targets;  // taken front to back
  std::size_t next_target = 0;
  std::vector<ReturningPair> returning_rows;
  std::uint64_t affected_count = 0;
  bool recheck = false;          // read each target again before writing it
  bool has_fk_children = false;  // another table's foreign key references this one
  bool returning = false;
  bool top_level = false;        // the statement's own batch; its completion is the result
  // The batch's triggers, when any fires: the batch's own, or borrowed
  // from the statement that runs it.
  std::shared_ptr<MutationTriggers> owned_triggers;
  MutationTriggers* triggers = nullptr;
};

struct MutationOutcome {
  std::vector<ReturningPair> returning_rows;
  std::uint64_t affected_count = 0;
};

// A DELETE batch whose rows have nothing else to do (no trigger, re-read,
// referencing table or RETURNING) removes the index entries of all its
// rows, then the rows, with one erase in key order per tree instead of one
// per entry; the trees end as the row-by-row removal leaves them. Test
// hook, per thread: whether such batches take it (on by default).
void set_sorted_row_erase(bool enabled);
bool sorted_row_erase_enabled();

// Applies `plan` and every batch it sets off. `no_action` collects the NO
// ACTION checks for the end of the statement (the caller runs them after a
// successful return); `commit_checks` is the write transaction's list of
// checks left for the commit, null outside a connection.
std::expected<MutationOutcome, SqlError> apply_row_mutation(txn::WriteTxn& txn, SchemaCache& schema,
                                                            MutationPlan plan, std::vector<NoActionCheck>& no_action,
                                                            std::vector<DeferredFkCheck>* commit_checks);

}  // namespace roz::sql
