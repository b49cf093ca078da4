#include "sql/executor/dml/conflict_plan.h"

#include <algorithm>

#include "sql/executor/exec_support.h"
#include "sql/executor/write/update_reach.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

std::unexpected<SqlError> plan_error(std::string text) { return std::unexpected(SqlError::plan(std::move(text))); }

std::vector<std::uint16_t> primary_key_columns(const TableSchema& table) {
  std::vector<std::uint16_t> out;
  for (std::size_t p : table.key_positions()) out.push_back(static_cast<std::uint16_t>(p));
  return out;
}

// The index's whole key as column positions, or none when an entry is an
// expression or the index is partial: such an index cannot be inferred from
// a column list.
std::optional<std::vector<std::uint16_t>> inferable_key(const IndexDef& index) {
  if (!index.unique || !index.kind.is_btree() || index.predicate_expr) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (const IndexKey& key : index.keys) {
    const auto* column = std::get_if<IndexKeyColumn>(&key);
    if (column == nullptr) return std::nullopt;
    out.push_back(column->position);
  }
  return out;
}

std::expected<ConflictArbiter, SqlError> arbiter_by_columns(const TableSchema& table,
                                                            const std::vector<std::string>& names) {
  std::vector<std::uint16_t> positions;
  for (const std::string& name : names) {
    const auto position = table.find_column(name);
    if (!position) return std::unexpected(SqlError::column_not_found(name));
    positions.push_back(*position);
  }
  if (same_column_set(positions, primary_key_columns(table))) return ConflictArbiter{};
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const auto key = inferable_key(table.indexes[i]);
    if (key && same_column_set(positions, *key)) return ConflictArbiter{ConflictArbiter::Kind::UniqueIndex, i};
  }
  return plan_error("ON CONFLICT target does not match any unique constraint");
}

std::expected<ConflictArbiter, SqlError> arbiter_by_name(const TableSchema& table, const std::string& name) {
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const IndexDef& index = table.indexes[i];
    if (!equals_ignoring_ascii_case(index.name, name)) continue;
    if (!index.unique) return plan_error("ON CONFLICT ON CONSTRAINT '" + name + "' requires a unique index");
    return ConflictArbiter{ConflictArbiter::Kind::UniqueIndex, i};
  }
  return plan_error("unknown constraint '" + name +
                    "'; primary keys cannot be referenced by name, use ON CONFLICT (col_list)");
}

std::expected<ResolvedAssignment, SqlError> resolve_assignment(const TableSchema& table, const Assignment& a) {
  const auto position = table.find_column(a.column);
  if (!position) return std::unexpected(SqlError::column_not_found(a.column));
  if (table.columns()[*position].generated_kind) {
    return std::unexpected(SqlError::cannot_update_generated_column(a.column));
  }
  return ResolvedAssignment{*position, a.value.clone()};
}

// Whether `e` reads the stored row's value of `column`: the column written
// bare, or qualified by the table's own name (never by `excluded`, which
// names the proposed row).
bool names_stored_column(const TableSchema& table, const Expr& e, const ColumnDef& column) {
  if (const auto* bare = e.get_if<Expr::Column>()) return equals_ignoring_ascii_case(bare->name, column.name);
  const auto* qualified = e.get_if<Expr::QualifiedColumn>();
  return qualified != nullptr && !equals_ignoring_ascii_case(qualified->table, "excluded") &&
         equals_ignoring_ascii_case(qualified->table, table.name) &&
         equals_ignoring_ascii_case(qualified->column, column.name);
}

// The counter of one assignment: the assigned column plus or minus an
// integer literal or a column of `excluded`, the stored column on the left.
std::optional<CounterUpdate> counter_of(const TableSchema& table, const ResolvedAssignment& a) {
  const ColumnDef& column = table.columns()[a.column];
  if (column.data_type.kind != ValueKind::Integer) return std::nullopt;
  const auto* op = a.value.get_if<Expr::BinaryOp>();
  if (op == nullptr || (op->op != BinOp::Add && op->op != BinOp::Sub)) return std::nullopt;
  if (!names_stored_column(table, *op->left, column)) return std::nullopt;
  CounterUpdate counter{op->op == BinOp::Sub, 0, a.column, 0, std::nullopt};
  if (const auto* literal = op->right->get_if<Expr::Literal>()) {
    if (literal->value.kind() != ValueKind::Integer) return std::nullopt;
    counter.delta = literal->value.as_integer();
  } else if (const auto* proposed = op->right->get_if<Expr::QualifiedColumn>()) {
    if (!equals_ignoring_ascii_case(proposed->table, "excluded")) return std::nullopt;
    const auto position = table.find_column(proposed->column);
    if (!position) return std::nullopt;
    counter.excluded = *position;
  } else {
    return std::nullopt;
  }
  const auto& columns = table.value_columns();
  const auto at = std::find(columns.begin(), columns.end(), a.column);
  if (at == columns.end()) return std::nullopt;
  counter.slot = table.value_column_slots()[static_cast<std::size_t>(at - columns.begin())];
  return counter;
}

bool assigns_row_only(const TableSchema& table, std::span<const ResolvedAssignment> assignments) {
  std::vector<std::size_t> changed;
  for (const ResolvedAssignment& a : assignments) changed.push_back(a.column);
  return !update_reaches_table_parts(table, changed);
}

}  // namespace

bool ConflictPlan::counters_read_excluded() const {
  return counter_updates && std::any_of(counter_updates->begin(), counter_updates->end(),
                                        [](const CounterUpdate& c) { return c.excluded.has_value(); });
}

bool same_column_set(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
  if (a.size() != b.size()) return false;
  std::vector<std::uint16_t> x(a.begin(), a.end());
  std::vector<std::uint16_t> y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::optional<std::vector<CounterUpdate>> plan_counter_updates(const TableSchema& table,
                                                               std::span<const ResolvedAssignment> assignments) {
  if (!assigns_row_only(table, assignments)) return std::nullopt;
  for (const ColumnDef& c : table.columns()) {
    if (c.generated_kind) return std::nullopt;
  }
  const auto& key = table.key_positions();
  std::vector<CounterUpdate> out;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const ResolvedAssignment& a = assignments[i];
    if (std::find(key.begin(), key.end(), a.column) != key.end()) return std::nullopt;
    for (std::size_t j = 0; j < i; ++j) {
      if (assignments[j].column == a.column) return std::nullopt;
    }
    auto counter = counter_of(table, a);
    if (!counter) return std::nullopt;
    out.push_back(*counter);
  }
  return out;
}

std::expected<ConflictPlan, SqlError> resolve_on_conflict(const OnConflictClause& clause, const TableSchema& table) {
  ConflictPlan plan;
  const auto* update = clause.action.get_if<ConflictAction::DoUpdate>();
  if (update != nullptr) plan.action = ConflictPlan::Action::DoUpdate;
  if (!clause.target) {
    if (update != nullptr) return plan_error("ON CONFLICT without target requires DO NOTHING");
    return plan;
  }
  if (const auto* named = clause.target->get_if<ConflictTarget::Constraint>()) {
    ROZ_EX_TRY(arbiter, arbiter_by_name(table, named->name));
    plan.arbiter = arbiter;
  } else {
    ROZ_EX_TRY(arbiter, arbiter_by_columns(table, clause.target->as<ConflictTarget::Columns>().columns));
    plan.arbiter = arbiter;
  }
  if (update == nullptr) return plan;
  for (const Assignment& a : update->assignments) {
    ROZ_EX_TRY(resolved, resolve_assignment(table, a));
    plan.assignments.push_back(std::move(resolved));
  }
  plan.row_only = assigns_row_only(table, plan.assignments);
  if (update->where_clause) {
    plan.where_clause = update->where_clause->clone();
  } else {
    plan.counter_updates = plan_counter_updates(table, plan.assignments);
  }
  return plan;
}

}  // namespace roz::sql
