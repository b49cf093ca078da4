#include "sql/executor/foreign_key/fk_actions.h"

#include <algorithm>
#include <string>
#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/foreign_key/fk_parent.h"
#include "sql/executor/write/mutation_batch.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/sync_apply_scope.h"
#include "sql/stmt/deep_copy.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

std::unexpected<SqlError> storage_failure(io::StorageError error) {
  return std::unexpected(SqlError::storage(std::move(error)));
}

SqlError restrict_violation(const TableSchema& parent, const TableSchema& child) {
  return SqlError::foreign_key_violation("cannot change '" + parent.name + "': referenced by '" + child.name + "'");
}

// The child rows that hold the old key of a referencing foreign key whose
// referenced key the change touched.
struct Referencing {
  const TableSchema* child = nullptr;
  std::size_t foreign_key = 0;
  ResolvedFkColumns referenced;
  const IndexDef* index = nullptr;
  std::vector<std::uint8_t> probe_key;
  IndexProbeBuffer matches;

  const ForeignKeyConstraint& fk() const { return child->foreign_keys[foreign_key]; }
};

// With `probe` off the child rows are not looked for.
std::expected<std::optional<Referencing>, SqlError> locate(txn::WriteTxn& txn, const SchemaCache& schema,
                                                           const TableSchema& parent, const FkChild& entry,
                                                           const RowTarget& row, bool probe = true) {
  Referencing found;
  found.child = schema.get_table(entry.table);
  if (found.child == nullptr) return std::unexpected(SqlError::table_not_found(entry.table));
  found.foreign_key = entry.foreign_key;
  const ForeignKeyConstraint& fk = found.fk();
  ROZ_EX_TRY(changed, fk_referenced_key_changed(parent, fk, &row.old_row, row.new_row ? &*row.new_row : nullptr));
  if (!changed) return std::nullopt;
  ROZ_EX_TRY(referenced, resolve_fk_referenced_columns(parent, fk));
  found.referenced = std::move(referenced);
  found.index = find_fk_backing_index(*found.child, fk, found.referenced);
  if (found.index == nullptr) return std::unexpected(no_backing_index(*found.child));
  ROZ_EX_TRY(probe_key, encode_fk_parent_key(parent, fk, row.old_row));
  found.probe_key = std::move(probe_key);
  if (probe) {
    ROZ_EX_CHECK(probe_foreign_key(txn, *found.child, *found.index, found.referenced.rules, found.probe_key,
                                   found.matches));
  }
  return found;
}

ForeignKeyAction action_of(const ForeignKeyConstraint& fk, const RowTarget& row) {
  return row.new_row ? fk.on_update : fk.on_delete;
}

// Empties the child and its only index at once when every child row
// references the deleted parent row; false when some row does not.
std::expected<bool, SqlError> try_truncate_cascade(txn::WriteTxn& txn, const TableSchema& child, const IndexDef& index,
                                                   const std::string& index_tree, const IndexProbeBuffer& matches) {
  if (index.unique || matches.matches.size() < 2) return false;
  const auto child_tree = txn::name_bytes(child.name);
  auto rows = txn.table_len(child_tree);
  if (!rows) return storage_failure(std::move(rows.error()));
  auto entries = txn.table_len(txn::name_bytes(index_tree));
  if (!entries) return storage_failure(std::move(entries.error()));
  if (*rows != matches.matches.size() || *entries != matches.matches.size()) return false;
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  for (const IndexMatch& match : matches.matches) {
    ROZ_EX_CHECK(check_cancel(cancel));
    auto stored = txn.get(child_tree, match.slices(matches.bytes).second);
    if (!stored) return storage_failure(std::move(stored.error()));
    if (!*stored) return false;
  }
  if (auto cleared = txn.clear_table(txn::name_bytes(index_tree)); !cleared) return storage_failure(std::move(cleared.error()));
  if (auto cleared = txn.clear_table(child_tree); !cleared) return storage_failure(std::move(cleared.error()));
  return true;
}

// CASCADE of a DELETE into a child with nothing further to do per row.
std::expected<void, SqlError> delete_directly(txn::WriteTxn& txn, SchemaCache& schema, const Referencing& found) {
  schema.mark_table_dirty(found.child->name);
  const std::string index_tree = index_tree_name(found.child->name, found.index->name);
  ROZ_EX_TRY(truncated, try_truncate_cascade(txn, *found.child, *found.index, index_tree, found.matches));
  if (truncated) return {};
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  for (const IndexMatch& match : found.matches.matches) {
    ROZ_EX_CHECK(check_cancel(cancel));
    const auto [entry, primary_key] = match.slices(found.matches.bytes);
    if (auto erased = txn.erase(txn::name_bytes(index_tree), entry); !erased) return storage_failure(std::move(erased.error()));
    if (auto erased = txn.erase(txn::name_bytes(found.child->name), primary_key); !erased) {
      return storage_failure(std::move(erased.error()));
    }
  }
  return {};
}

bool deletes_directly(const SchemaCache& schema, const Referencing& found) {
  return found.child->indexes.size() == 1 && schema.fk_children(found.child->name).empty() &&
         !has_mutation_trigger(schema, found.child->name, MutationKind::Delete);
}

// The child's foreign-key columns under a CASCADE of an UPDATE (the
// parent's new values), SET NULL or SET DEFAULT (the column's DEFAULT, else
// NULL).
std::expected<std::vector<Assignment>, SqlError> action_assignments(ForeignKeyAction action, const TableSchema& parent,
                                                                    const Referencing& found, const RowTarget& row) {
  const ForeignKeyConstraint& fk = found.fk();
  std::vector<Assignment> out;
  out.reserve(fk.columns.size());
  for (std::size_t i = 0; i < fk.columns.size(); ++i) {
    const ColumnDef& column = found.child->columns()[fk.columns[i]];
    Expr value = Expr::literal(Value::null());
    if (action == ForeignKeyAction::Cascade) {
      const auto position = parent.find_column(fk.referred_columns[i]);
      if (!position) return std::unexpected(SqlError::column_not_found(fk.referred_columns[i]));
      value = Expr::literal((*row.new_row)[*position]);
    } else if (action == ForeignKeyAction::SetDefault && column.default_expr) {
      value = deep_copy(*column.default_expr);
    }
    out.push_back({column.name, std::move(value)});
  }
  return out;
}

}  // namespace

std::expected<void, SqlError> check_restrict_references(txn::WriteTxn& txn, const SchemaCache& schema,
                                                        const TableSchema& parent, const RowTarget& target) {
  // A sync apply sets off no action; its references are checked at the
  // commit instead (run_referencing_action).
  if (sync_apply_active()) return {};
  const std::vector<FkChild> children = schema.fk_children(parent.name);
  for (const FkChild& entry : children) {
    const TableSchema* child = schema.get_table(entry.table);
    if (child == nullptr) return std::unexpected(SqlError::table_not_found(entry.table));
    if (action_of(child->foreign_keys[entry.foreign_key], target) != ForeignKeyAction::Restrict) continue;
    ROZ_EX_TRY(found, locate(txn, schema, parent, entry, target));
    if (!found) continue;
    for (const IndexMatch& match : found->matches.matches) {
      const bool itself = !target.new_row && child->name == parent.name &&
                          std::ranges::equal(match.slices(found->matches.bytes).second, target.key);
      if (!itself) return std::unexpected(restrict_violation(parent, *child));
    }
  }
  return {};
}

std::expected<ReferencingStep, SqlError> run_referencing_action(const TriggerEnv& env, const TableSchema& parent,
                                                                const RowTarget& row, std::size_t index,
                                                                std::vector<NoActionCheck>& no_action) {
  txn::WriteTxn& txn = env.txn;
  SchemaCache& schema = env.schema;
  const std::vector<FkChild>& children = schema.fk_children(parent.name);
  if (index >= children.size()) return ReferencingStep{true, std::nullopt};
  const FkChild entry = children[index];
  if (SyncApplyScope* scope = sync_apply_scope()) {
    // No action runs: every reference to the old key is checked at the
    // commit, when the child index holds no contested key any more.
    ROZ_EX_TRY(located, locate(txn, schema, parent, entry, row, false));
    if (located) {
      scope->parent_checks.push_back({located->child->name, located->foreign_key,
                                      std::move(located->referenced.rules), std::move(located->probe_key)});
    }
    return ReferencingStep{};
  }
  ROZ_EX_TRY(located, locate(txn, schema, parent, entry, row));
  if (!located || located->matches.matches.empty()) return ReferencingStep{};
  Referencing& found = *located;
  const ForeignKeyAction action = action_of(found.fk(), row);
  switch (action) {
    case ForeignKeyAction::NoAction:
      no_action.push_back({found.referenced.rules, std::move(found.probe_key), found.child, found.foreign_key});
      return ReferencingStep{};
    case ForeignKeyAction::Restrict: return std::unexpected(restrict_violation(parent, *found.child));
    default: break;
  }
  const bool deleting = action == ForeignKeyAction::Cascade && !row.new_row;
  if (deleting && deletes_directly(schema, found)) {
    ROZ_EX_CHECK(delete_directly(txn, schema, found));
    return ReferencingStep{};
  }
  ROZ_EX_TRY(rows, fetch_rows_by_matches(txn, *found.child, found.matches));
  std::vector<RowTarget> targets;
  targets.reserve(rows.size());
  for (KeyedRow& r : rows) targets.push_back({std::move(r.key), std::move(r.row), std::nullopt});
  MutationRequest request;
  if (!deleting) {
    request.kind = MutationKind::Update;
    ROZ_EX_TRY(assignments, action_assignments(action, parent, found, row));
    request.assignments = std::move(assignments);
  }
  ROZ_EX_TRY(batch, prepare_mutation_batch(env, *found.child, std::move(request), std::move(targets), false, false));
  return ReferencingStep{false, std::move(batch)};
}

}  // namespace roz::sql
