// Mutation batch preparation: the targets of an UPDATE or DELETE, or of one
// referential action, made into a `MutationPlan` for the row mutation
// engine.
//
// Every new row of an UPDATE is computed here, from its old row, before
// anything of the batch is written. The table is marked changed for the
// transaction's trackers and its persisted ANN segment dropped even when
// the batch has no target. The batch reads each target again before it
// writes it when another batch of the same statement may have changed it:
// when the table is referenced or has foreign keys of its own. The batch's
// triggers are selected here, and its BEFORE statement triggers fire with
// the prepared rows.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "sql/executor/write/row_mutation.h"
#include "sql/executor/write/triggers.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/ddl.h"

namespace roz::sql {

struct MutationRequest {
  MutationKind kind = MutationKind::Delete;
  std::vector<Assignment> assignments;  // UPDATE, evaluable over the old row
  const SlotSource* slots = nullptr;    // their hoisted per-row subqueries
};

// Whether an enabled trigger of the table fires on the batch's event, of
// any timing or only of `timing`.
bool has_mutation_trigger(const SchemaCache& schema, std::string_view table, MutationKind kind,
                          std::optional<TriggerTiming> timing = std::nullopt);

// `targets` carry keys and old rows; their new rows are computed here.
std::expected<MutationPlan, SqlError> prepare_mutation_batch(const TriggerEnv& env, const TableSchema& table,
                                                             MutationRequest request,
                                                             std::vector<RowTarget> targets, bool returning,
                                                             bool top_level);

}  // namespace roz::sql
