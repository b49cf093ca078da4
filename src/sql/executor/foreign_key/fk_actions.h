// Referential actions of a row mutation: what becomes of the rows of other
// tables whose foreign keys reference a parent row that an UPDATE or DELETE
// changes (the foreign key's ON UPDATE or ON DELETE action).
//
// Before the parent row is written, a RESTRICT reference to its old key
// refuses the change, "cannot change '{parent}': referenced by '{child}'"
// (`ForeignKeyViolation`); a row that references only itself does not block
// its own deletion. After the write, the row's referencing foreign keys are
// taken one at a time in the order of the schema cache's reverse map, each
// only when the change touched its referenced key:
//   - NO ACTION records the old key for the end of the statement (fk.h);
//   - CASCADE of a DELETE into a table with no index but the backing one,
//     nothing referencing it and no DELETE triggers deletes the child rows
//     and their entries directly, or, when every child row references the
//     parent row (two or more), empties both trees at once;
//   - every other CASCADE, SET NULL and SET DEFAULT becomes a batch of row
//     changes on the child table (its rows deleted, or its foreign-key
//     columns given the parent's new values, NULL, or their DEFAULTs), which
//     the engine runs, with its own checks and cascades, before the next
//     foreign key. A NULL or a missing parent the batch leaves behind fails
//     in that batch's own checks.
// A child without a backing index is "no index backs the foreign key on
// '{}'". Inside a sync apply scope no action runs and RESTRICT refuses
// nothing: the old key of every referencing foreign key the change touched
// goes to the scope, and its child rows are looked for and checked at the
// commit (sync_apply_scope.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/foreign_key/fk.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/executor/write/triggers.h"
#include "sql/schema/schema_cache.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// The RESTRICT check of a parent row about to be written.
std::expected<void, SqlError> check_restrict_references(txn::WriteTxn& txn, const SchemaCache& schema,
                                                        const TableSchema& parent, const RowTarget& target);

// The action of the `index`-th referencing foreign key of `parent` for a
// written row: `finished` once `index` is past the last one, else the child
// batch to run, if the action made one.
struct ReferencingStep {
  bool finished = false;
  std::optional<MutationPlan> batch;
};
std::expected<ReferencingStep, SqlError> run_referencing_action(const TriggerEnv& env, const TableSchema& parent,
                                                                const RowTarget& row,
                                                                std::size_t index,
                                                                std::vector<NoActionCheck>& no_action);

}  // namespace roz::sql
