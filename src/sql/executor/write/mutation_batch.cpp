#include "sql/executor/write/mutation_batch.h"

#include <memory>
#include <string>
#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/executor/write/table_changes.h"
#include "sql/executor/write/table_triggers.h"
#include "sql/schema/catalog_source.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

bool fires_on(const TriggerDef& trigger, MutationKind kind) {
  for (const TriggerEvent& e : trigger.events) {
    if (kind == MutationKind::Update ? e.is<TriggerEvent::Update>() : e.is<TriggerEvent::Delete>()) return true;
  }
  return false;
}

}  // namespace

bool has_mutation_trigger(const SchemaCache& schema, std::string_view table, MutationKind kind,
                          std::optional<TriggerTiming> timing) {
  for (const TriggerDef& t : triggers_for(schema, table)) {
    if (t.enabled && fires_on(t, kind) && (!timing || t.timing == *timing)) return true;
  }
  return false;
}

std::expected<MutationPlan, SqlError> prepare_mutation_batch(const TriggerEnv& env, const TableSchema& table,
                                                             MutationRequest request,
                                                             std::vector<RowTarget> targets, bool returning,
                                                             bool top_level) {
  txn::WriteTxn& txn = env.txn;
  SchemaCache& schema = env.schema;
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  const bool ann_input_changed =
      request.kind != MutationKind::Update || assigns_ann_input(table, request.assignments);
  if (ann_input_changed && has_ann_index(table)) ROZ_EX_CHECK(drop_ann_segment_table(txn, table.name));
  MutationPlan plan;
  plan.table = &table;
  plan.kind = request.kind;
  for (RowTarget& target : targets) {
    ROZ_EX_CHECK(check_cancel(cancel));
    if (request.kind != MutationKind::Update) continue;
    ROZ_EX_TRY(row, compute_updated_row(table, request.assignments, target.old_row, cancel, request.slots));
    target.new_row = std::move(row);
  }
  if (request.kind == MutationKind::Update) {
    plan.assigned_columns.reserve(request.assignments.size());
    for (const Assignment& a : request.assignments) plan.assigned_columns.push_back(a.column);
    plan.assignments = std::move(request.assignments);
    plan.slots = request.slots;
  }
  plan.targets = std::move(targets);
  plan.has_fk_children = !schema.fk_children(table.name).empty();
  plan.recheck = plan.has_fk_children || !table.foreign_keys.empty();
  plan.returning = returning;
  plan.top_level = top_level;
  FiringEvent event{request.kind == MutationKind::Update ? TriggerEventKind::Update : TriggerEventKind::Delete,
                    plan.assigned_columns};
  // A row that an earlier row's work changed gets its new row from the
  // assignments again, over its current values.
  MutationTriggers::Recompute recompute;
  if (request.kind == MutationKind::Update) {
    auto assignments = std::make_shared<const std::vector<Assignment>>(deep_copy(plan.assignments));
    recompute = [&table, assignments, slots = request.slots, cancel](const Row& current) {
      return compute_updated_row(table, *assignments, current, cancel, slots);
    };
  }
  auto triggers = std::make_shared<MutationTriggers>(env, table, std::move(event), std::move(recompute));
  // A delete that no trigger can turn aside removes exactly its targets.
  if (request.kind == MutationKind::Delete && !triggers->active()) {
    ROZ_EX_CHECK(record_row_deletes(schema, table, plan.targets));
  } else {
    record_row_changes(schema, table, ann_input_changed);
  }
  if (triggers->active()) {
    ROZ_EX_CHECK(triggers->before_statement(plan.targets));
    plan.triggers = triggers.get();
    plan.owned_triggers = std::move(triggers);
  }
  return plan;
}

}  // namespace roz::sql
