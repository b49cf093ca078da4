#include "sql/executor/dml/conflict_row.h"

#include <algorithm>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/executor/dml/range_update.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/foreign_key/fk.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/executor/write/row_checks.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/schema/index_key_plan.h"
#include "sql/schema/stored_row.h"
#include "sql/types/coerce.h"

namespace roz::sql {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Kind = ConflictOutcome::Kind;

std::unexpected<SqlError> storage_error(io::StorageError e) { return std::unexpected(SqlError::storage(std::move(e))); }

std::string index_tree_name(const TableSchema& table, const IndexDef& index) {
  return "__idx_" + table.name + "_" + index.name;
}

bool has_generated_columns(const TableSchema& table) {
  return std::any_of(table.columns().begin(), table.columns().end(),
                     [](const ColumnDef& c) { return c.generated_kind.has_value(); });
}

bool assigns_key_column(const TableSchema& table, const ConflictPlan& plan) {
  const auto& key = table.key_positions();
  return std::any_of(plan.assignments.begin(), plan.assignments.end(), [&](const ResolvedAssignment& a) {
    return std::find(key.begin(), key.end(), a.column) != key.end();
  });
}

bool plain_table(const TableSchema& table) { return table.indexes.empty() && table.foreign_keys.empty(); }

// The in-place DO UPDATE: its rewrite of the stored row is the whole change
// of an updated row; a new row still gets its index entries.
bool in_place_update(const TableSchema& table, const ConflictPlan& plan, const MutationTriggers* triggers) {
  return in_place_range_update_enabled() && plan.do_update() && triggers == nullptr && plan.arbiter &&
         plan.arbiter->is_primary_key() && plan.row_only && !has_generated_columns(table) && !assigns_key_column(table, plan);
}

// The first index that enforces primary-key equality.
std::optional<std::size_t> pk_equality_index(const TableSchema& table) {
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    if (table.is_pk_equality_index(table.indexes[i])) return i;
  }
  return std::nullopt;
}

// The primary key of the row that holds the proposed row's key in unique
// index `i`; none when the row is outside a partial index or its key has a
// NULL.
std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> probe_conflict_row(
    txn::WriteTxn& txn, const TableSchema& table, std::size_t i, const ProposedRow& proposed,
    const ColumnResolver& resolver, const json::CancelFlag* cancel) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  const IndexDef& index = table.indexes[i];
  ROZ_EX_TRY(in, IndexKeyPlan::predicate_matches(index.predicate_expr.get(), proposed.row, resolver, cancel));
  if (!in) return Out();
  std::vector<std::uint8_t> key;
  ROZ_EX_TRY(has_null, IndexKeyPlan::encode_key(index, proposed.row, proposed.key_values, table, key, cancel));
  if (has_null) return Out();
  auto found = txn.get(txn::name_bytes(index_tree_name(table, index)), key);
  if (!found) return storage_error(std::move(found.error()));
  return std::move(*found);
}

// The evaluation context of DO UPDATE: the stored row as the table's
// columns, the proposed row as `excluded`.
EvalContext update_context(const ColumnResolver& resolver, std::span<const Value> existing,
                           std::span<const Value> excluded, const json::CancelFlag* cancel) {
  EvalContext context = row_context(resolver, existing, cancel);
  context.excluded_resolver = &resolver;
  context.excluded_row = excluded;
  return context;
}

// The new version of `existing`, none when WHERE does not hold. Every SET
// expression sees the stored row; a later assignment to a column wins.
std::expected<std::optional<Row>, SqlError> updated_row(const TableSchema& table, const ConflictPlan& plan,
                                                        std::span<const Value> existing,
                                                        std::span<const Value> excluded,
                                                        const ColumnResolver& resolver,
                                                        const json::CancelFlag* cancel) {
  const EvalContext context = update_context(resolver, existing, excluded, cancel);
  if (plan.where_clause) {
    ROZ_EX_TRY(v, evaluate(*plan.where_clause, context));
    if (!condition_holds(v)) return std::optional<Row>();
  }
  Row out(existing.begin(), existing.end());
  for (const ResolvedAssignment& a : plan.assignments) {
    ROZ_EX_TRY(v, evaluate(a.value, context));
    const ColumnDef& column = table.columns()[a.column];
    ROZ_EX_TRY(converted, fit_written_value(a.value, std::move(v), column, table.strict));
    out[a.column] = std::move(converted);
  }
  return std::optional<Row>(std::move(out));
}

// `excluded` with its VIRTUAL columns computed from the proposed row.
std::expected<Row, SqlError> excluded_row(const TableSchema& table, std::span<const Value> proposed,
                                          const json::CancelFlag* cancel) {
  Row out(proposed.begin(), proposed.end());
  std::vector<std::size_t> virtuals;
  for (const ColumnDef& c : table.columns()) {
    if (c.generated_kind == GeneratedKind::Virtual) virtuals.push_back(c.position);
  }
  ROZ_EX_CHECK(compute_generated_columns(table, virtuals, out, cancel));
  return out;
}

// DO UPDATE of the stored row under `key`, through the general path.
std::expected<ConflictOutcome, SqlError> apply_conflict_update(txn::WriteTxn& txn, SchemaCache& schema,
                                                               const TableSchema& table, Bytes key, Row existing,
                                                               const ProposedRow& proposed, const ConflictPlan& plan,
                                                               const ColumnResolver& resolver,
                                                               const json::CancelFlag* cancel, bool returning,
                                                               std::vector<DeferredFkCheck>* deferred_fk,
                                                               MutationTriggers* update_triggers,
                                                               std::vector<NoActionCheck>* no_action) {
  Row excluded_storage;
  std::span<const Value> excluded = proposed.row;
  if (table.has_virtual_columns()) {
    ROZ_EX_TRY(computed, excluded_row(table, proposed.row, cancel));
    excluded_storage = std::move(computed);
    excluded = excluded_storage;
  }
  ROZ_EX_TRY(updated, updated_row(table, plan, existing, excluded, resolver, cancel));
  if (!updated) return ConflictOutcome{Kind::Skipped, std::nullopt};
  Row& new_row = *updated;
  std::vector<std::size_t> generated;
  for (const ColumnDef& c : table.columns()) {
    if (c.generated_kind) generated.push_back(c.position);
  }
  ROZ_EX_CHECK(compute_generated_columns(table, generated, new_row, cancel));

  schema.mark_table_dirty(table.name);
  // A one-row batch of the row mutation engine: constraints, the foreign
  // keys the update changed, the key move, index entries and the UPDATE
  // row triggers.
  MutationPlan batch;
  batch.table = &table;
  batch.kind = MutationKind::Update;
  batch.targets.push_back({std::vector<std::uint8_t>(key.begin(), key.end()), std::move(existing), std::move(new_row)});
  batch.returning = true;
  batch.top_level = true;
  batch.has_fk_children = !schema.fk_children(table.name).empty();
  batch.triggers = update_triggers;
  std::vector<NoActionCheck> own_checks;
  std::vector<NoActionCheck>& checks = no_action != nullptr ? *no_action : own_checks;
  ROZ_EX_TRY(written, apply_row_mutation(txn, schema, std::move(batch), checks, deferred_fk));
  if (!own_checks.empty()) ROZ_EX_CHECK(run_no_action_checks(txn, schema, std::move(own_checks), deferred_fk));
  ConflictOutcome out{Kind::Updated, std::nullopt};
  if (returning && !written.returning_rows.empty()) {
    ReturningPair& pair = written.returning_rows.front();
    out.change.emplace(std::move(*pair.old_row), std::move(*pair.new_row));
  }
  return out;
}

std::expected<ConflictOutcome, SqlError> update_conflict_row_by_key(txn::WriteTxn& txn, SchemaCache& schema,
                                                                    const TableSchema& table, Bytes key,
                                                                    const ProposedRow& proposed,
                                                                    const ConflictPlan& plan,
                                                                    const ColumnResolver& resolver,
                                                                    const json::CancelFlag* cancel, bool returning,
                                                                    std::vector<DeferredFkCheck>* deferred_fk,
                                                                    MutationTriggers* update_triggers,
                                                                    std::vector<NoActionCheck>* no_action) {
  auto stored = txn.get(txn::name_bytes(table.name), key);
  if (!stored) return storage_error(std::move(stored.error()));
  if (!*stored) return std::unexpected(SqlError::invalid_value("primary row missing for DO UPDATE target"));
  ROZ_EX_TRY(existing, decode_table_row(table, key, **stored, cancel));
  return apply_conflict_update(txn, schema, table, key, std::move(existing), proposed, plan, resolver, cancel,
                               returning, deferred_fk, update_triggers, no_action);
}

// The replacement of a stored value for the in-place path; none when WHERE
// does not hold.
std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> conflict_update_stored_row(
    const TableSchema& table, const ProposedRow& proposed, const ConflictPlan& plan, std::vector<std::uint8_t> stored,
    const ColumnResolver& resolver, const json::CancelFlag* cancel, std::optional<RowChange>* capture) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (plan.counter_updates) {
    ROZ_EX_TRY(bytes, apply_counter_updates(table, proposed.key_bytes, std::move(stored), *plan.counter_updates,
                                            proposed.row, cancel, capture));
    return Out(std::move(bytes));
  }
  ROZ_EX_TRY(existing, decode_table_row(table, proposed.key_bytes, stored, cancel));
  ROZ_EX_TRY(updated, updated_row(table, plan, existing, proposed.row, resolver, cancel));
  if (!updated) return Out();
  for (const ResolvedAssignment& a : plan.assignments) {
    const ColumnDef& column = table.columns()[a.column];
    if (!column.nullable && (*updated)[a.column].is_null()) {
      return std::unexpected(SqlError::not_null_violation(column.name));
    }
  }
  if (has_check_constraints(table)) ROZ_EX_CHECK(check_row_constraints(table, resolver, *updated, cancel));
  std::vector<Value> slots;
  std::vector<std::uint8_t> bytes;
  ROZ_EX_CHECK(encode_row_value(table, *updated, slots, bytes));
  if (bytes.size() > kMaxEncodedRowBytes) {
    return std::unexpected(SqlError::row_too_large(bytes.size(), kMaxEncodedRowBytes));
  }
  if (capture != nullptr) capture->emplace(std::move(existing), std::move(*updated));
  return Out(std::move(bytes));
}

// The DO UPDATE of a stored row, handed to the transaction's one-descent
// key update: the replacement computed from the stored bytes, none kept.
struct StoredRowUpdate {
  SchemaCache& schema;
  const TableSchema& table;
  const ProposedRow& proposed;
  const ConflictPlan& plan;
  const ColumnResolver& resolver;
  const json::CancelFlag* cancel;
  std::optional<RowChange>* capture;
  std::optional<SqlError> failure;

  txn::WriteTxn::KeyStep operator()(std::vector<std::uint8_t>& value) {
    auto replacement = conflict_update_stored_row(table, proposed, plan, std::move(value), resolver, cancel, capture);
    if (!replacement) {
      failure = std::move(replacement.error());
      return txn::WriteTxn::KeyStep::Abort;
    }
    if (!*replacement) return txn::WriteTxn::KeyStep::Keep;
    value = std::move(**replacement);
    schema.mark_table_dirty(table.name);
    return txn::WriteTxn::KeyStep::Replace;
  }
};

// DO UPDATE on the primary key: one descent to the leaf, then the stored
// value replaced in its slot (overwritten where it lies when its length
// stays), or the proposed row stored there when `store_absent`; none for an
// absent key left alone.
std::expected<std::optional<ConflictOutcome>, SqlError> upsert_in_place(
    txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, const ProposedRow& proposed,
    const ConflictPlan& plan, const ColumnResolver& resolver, const json::CancelFlag* cancel, bool returning,
    bool store_absent) {
  using Outcome = txn::WriteTxn::KeyOutcome;
  using Out = std::optional<ConflictOutcome>;
  std::vector<std::uint8_t> own;
  std::vector<std::uint8_t>& stored = proposed.spare != nullptr ? *proposed.spare : own;
  std::optional<RowChange> change;
  StoredRowUpdate update{schema, table, proposed, plan, resolver, cancel, returning ? &change : nullptr, std::nullopt};
  const txn::WriteTxn::KeyUpdate step = [&update](std::vector<std::uint8_t>& value) { return update(value); };
  const auto absent = store_absent ? std::optional<Bytes>(proposed.row_bytes) : std::nullopt;
  auto outcome = txn.update_key(txn::name_bytes(table.name), proposed.key_bytes, absent, stored, step);
  if (!outcome) return storage_error(std::move(outcome.error()));
  switch (*outcome) {
    case Outcome::Inserted: return Out(ConflictOutcome{Kind::Inserted, std::nullopt});
    case Outcome::Kept: return Out(ConflictOutcome{Kind::Skipped, std::nullopt});
    case Outcome::Replaced: return Out(ConflictOutcome{Kind::Updated, std::move(change)});
    case Outcome::Absent: return Out();
    case Outcome::Aborted: break;
  }
  if (update.failure) return std::unexpected(std::move(*update.failure));
  return std::unexpected(SqlError::internal_fault("an upsert stopped without an error"));
}

// DO NOTHING on a table without secondary indexes and foreign keys: one
// insert unless the key is taken.
bool inserts_directly(const TableSchema& table, const ConflictPlan& plan) {
  return !plan.do_update() && (!plan.arbiter || plan.arbiter->is_primary_key()) && plain_table(table);
}

std::expected<ConflictOutcome, SqlError> insert_unless_taken(txn::WriteTxn& txn, const TableSchema& table,
                                                             const ProposedRow& proposed) {
  auto stored = txn.insert_new(txn::name_bytes(table.name), proposed.key_bytes, proposed.row_bytes);
  if (!stored) return storage_error(std::move(stored.error()));
  return ConflictOutcome{*stored ? Kind::Inserted : Kind::Skipped, std::nullopt};
}

// Whether a collision on index `j` is the one the plan arbitrates.
bool arbitrated(const TableSchema& table, const ConflictPlan& plan, std::size_t j) {
  if (!plan.arbiter) return !plan.do_update();
  if (plan.arbiter->is_primary_key()) return table.is_pk_equality_index(table.indexes[j]);
  return plan.arbiter->index == j;
}

// A row written whole, primary entry and index entries: only now are its
// foreign keys checked, since a row that is skipped or updates another is
// never written. One that fails them is taken out again, as a row that
// meets a unique key is.
std::expected<ConflictOutcome, SqlError> checked_insert(txn::WriteTxn& txn, const SchemaCache& schema,
                                                        const TableSchema& table, const ProposedRow& proposed,
                                                        std::vector<DeferredFkCheck>* deferred_fk) {
  if (table.foreign_keys.empty()) return ConflictOutcome{Kind::Inserted, std::nullopt};
  std::vector<std::uint8_t> probe;
  auto checked = check_child_foreign_keys(txn, schema, table, proposed.row, probe, deferred_fk);
  if (checked) return ConflictOutcome{Kind::Inserted, std::nullopt};
  ROZ_EX_CHECK(remove_index_entries_before(txn, table, table.indexes.size(), proposed.row, proposed.key_values));
  auto erased = txn.erase(txn::name_bytes(table.name), proposed.key_bytes);
  if (!erased) return storage_error(std::move(erased.error()));
  return std::unexpected(std::move(checked.error()));
}

}  // namespace

bool conflict_needs_full_row(const TableSchema& table, const ConflictPlan& plan) {
  if (!table.indexes.empty() || !table.foreign_keys.empty()) return true;
  return plan.do_update() && (!plan.counter_updates || plan.counters_read_excluded());
}

std::expected<std::optional<ConflictOutcome>, SqlError> execute_on_conflict_by_key(
    txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, const ProposedRow& proposed,
    const ConflictPlan& plan, const json::CancelFlag* cancel) {
  using Out = std::optional<ConflictOutcome>;
  if (inserts_directly(table, plan)) {
    ROZ_EX_TRY(outcome, insert_unless_taken(txn, table, proposed));
    return Out(std::move(outcome));
  }
  if (!in_place_update(table, plan, nullptr) || !table.foreign_keys.empty()) return Out();
  // Taken here, not by the caller: DO NOTHING above has no use for it.
  const std::shared_ptr<const ColumnResolver> resolver = table.resolver();
  return upsert_in_place(txn, schema, table, proposed, plan, *resolver, cancel, false, table.indexes.empty());
}

std::expected<ConflictOutcome, SqlError> execute_on_conflict_update(txn::WriteTxn& txn, SchemaCache& schema,
                                                                    const TableSchema& table, const ProposedRow& proposed,
                                                                    const ConflictPlan& plan,
                                                                    const ColumnResolver& resolver,
                                                                    const json::CancelFlag* cancel, bool returning,
                                                                    std::vector<DeferredFkCheck>* deferred_fk,
                                                                    MutationTriggers* update_triggers,
                                                                    std::vector<NoActionCheck>* no_action) {
  const auto on_key = [&](Bytes key) {
    return update_conflict_row_by_key(txn, schema, table, key, proposed, plan, resolver, cancel, returning,
                                      deferred_fk, update_triggers, no_action);
  };
  const auto inserted = [&] { return checked_insert(txn, schema, table, proposed, deferred_fk); };
  // 1. The arbiter's probe, before anything is written.
  std::optional<std::size_t> probed;
  if (plan.arbiter) probed = plan.arbiter->is_primary_key() ? pk_equality_index(table) : plan.arbiter->index;
  if (probed) {
    ROZ_EX_TRY(found, probe_conflict_row(txn, table, *probed, proposed, resolver, cancel));
    if (found) {
      if (!plan.do_update()) return ConflictOutcome{Kind::Skipped, std::nullopt};
      return on_key(*found);
    }
  }
  const Bytes tree = txn::name_bytes(table.name);
  // 2. The single-lookup paths of plain tables.
  if (inserts_directly(table, plan)) return insert_unless_taken(txn, table, proposed);
  if (in_place_update(table, plan, update_triggers)) {
    ROZ_EX_TRY(outcome, upsert_in_place(txn, schema, table, proposed, plan, resolver, cancel, returning, true));
    if (!outcome) return std::unexpected(SqlError::internal_fault("an upsert left its row absent"));
    if (outcome->kind != Kind::Inserted) return std::move(*outcome);
    if (table.indexes.empty()) return inserted();
  } else {
    // 3. The primary entry; DO NOTHING has no use for a taken row's bytes.
    std::optional<std::vector<std::uint8_t>> present;
    if (plan.do_update()) {
      auto found = txn.insert_if_absent(tree, proposed.key_bytes, proposed.row_bytes);
      if (!found) return storage_error(std::move(found.error()));
      present = std::move(*found);
    } else {
      auto stored = txn.insert_new(tree, proposed.key_bytes, proposed.row_bytes);
      if (!stored) return storage_error(std::move(stored.error()));
      if (!*stored) present.emplace();
    }
    if (present) {
      const bool by_key = !plan.arbiter || plan.arbiter->is_primary_key();
      if (!by_key) return std::unexpected(SqlError::duplicate_key());
      if (!plan.do_update()) return ConflictOutcome{Kind::Skipped, std::nullopt};
      ROZ_EX_TRY(existing, decode_table_row(table, proposed.key_bytes, *present, cancel));
      return apply_conflict_update(txn, schema, table, proposed.key_bytes, std::move(existing), proposed, plan,
                                   resolver, cancel, returning, deferred_fk, update_triggers, no_action);
    }
    if (table.indexes.empty()) return inserted();
  }
  // 4. The index entries, undone on a unique collision.
  ROZ_EX_TRY(collided, insert_index_entries_until_collision(txn, table, proposed.row, proposed.key_values));
  if (!collided) return inserted();
  const std::size_t j = *collided;
  ROZ_EX_CHECK(remove_index_entries_before(txn, table, j, proposed.row, proposed.key_values));
  auto erased = txn.erase(tree, proposed.key_bytes);
  if (!erased) return storage_error(std::move(erased.error()));
  if (!arbitrated(table, plan, j)) return std::unexpected(unique_collision_error(table, table.indexes[j]));
  if (!plan.do_update()) return ConflictOutcome{Kind::Skipped, std::nullopt};
  ROZ_EX_TRY(found, probe_conflict_row(txn, table, j, proposed, resolver, cancel));
  if (!found) return std::unexpected(SqlError::invalid_value("unique index missing expected collision entry"));
  return on_key(*found);
}

}  // namespace roz::sql
