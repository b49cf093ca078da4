#include "sql/executor/dml/insert_column_usage.h"

#include <algorithm>

#include "sql/executor/write/table_triggers.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

void mark_refs(const Expr& root, ColumnMarks& marks, bool skip_old) {
  walk_exprs(root, [&](const Expr& e) {
    if (const auto* c = e.get_if<Expr::Column>()) {
      marks.mark(c->name);
    } else if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
      if (!(skip_old && equals_ignoring_ascii_case(q->table, "old"))) marks.mark(q->column);
    }
  });
}

// False for a position outside the table.
bool set_position(std::vector<bool>& flags, std::size_t position) {
  if (position >= flags.size()) return false;
  flags[position] = true;
  return true;
}

std::unexpected<SqlError> position_fault() {
  return std::unexpected(SqlError::internal_fault("a column position outside its table"));
}

}  // namespace

void ColumnMarks::mark(std::string_view name) {
  if (const auto position = table.find_column(name)) flags[*position] = true;
}

void mark_column_refs(const Expr& expr, ColumnMarks& marks) { mark_refs(expr, marks, false); }

void mark_new_row_refs(const Expr& expr, ColumnMarks& marks) { mark_refs(expr, marks, true); }

std::expected<VirtualColumnNeeds, SqlError> analyze_virtual_column_needs(const SchemaCache& schema,
                                                                         const TableSchema& table,
                                                                         const InsertStmt& stmt) {
  VirtualColumnNeeds needs;
  if (!table.has_virtual_columns()) return needs;
  ColumnMarks before(table);
  ColumnMarks after(table);

  for (const TriggerDef& t : triggers_for(schema, table.name)) {
    if (!t.enabled || !has_insert_event(t)) continue;
    if (t.timing == TriggerTiming::Before && t.granularity == TriggerGranularity::ForEachRow) before.mark_all();
    if (t.timing == TriggerTiming::After) after.mark_all();
  }
  for (const ColumnDef& c : table.columns()) {
    if (!c.nullable && !set_position(before.flags, c.position)) return position_fault();
    if (c.check_expr) mark_column_refs(*c.check_expr, before);
  }
  for (const StoredCheckConstraint& check : table.check_constraints) mark_column_refs(*check.expr, before);
  for (const ForeignKeyConstraint& fk : table.foreign_keys) {
    for (std::uint16_t p : fk.columns) {
      if (!set_position(before.flags, p)) return position_fault();
    }
  }
  for (const IndexDef& index : table.indexes) {
    for (const IndexKey& key : index.keys) {
      if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
        if (!set_position(before.flags, column->position)) return position_fault();
      } else {
        mark_column_refs(*std::get<IndexKeyExpression>(key).expr, before);
      }
    }
    if (index.predicate_expr) mark_column_refs(*index.predicate_expr, before);
  }
  if (stmt.returning) {
    for (const SelectColumn& item : *stmt.returning) {
      if (item.is<SelectColumn::AllColumns>() || item.is<SelectColumn::AllFromNew>()) {
        after.mark_all();
      } else if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
        mark_new_row_refs(e->expr, after);
      }
    }
  }

  for (std::size_t i = 0; i < table.columns().size(); ++i) {
    if (table.columns()[i].generated_kind != GeneratedKind::Virtual) continue;
    if (before.flags[i]) {
      needs.before.push_back(i);
    } else if (after.flags[i]) {
      needs.after.push_back(i);
    }
  }
  return needs;
}

std::expected<std::vector<GeneratedColumnStep>, SqlError> collect_generated_columns_to_compute(
    const TableSchema& table, std::span<const std::size_t> virtual_positions) {
  std::vector<GeneratedColumnStep> steps;
  for (const ColumnDef& c : table.columns()) {
    if (!c.generated_kind) continue;
    if (*c.generated_kind == GeneratedKind::Virtual &&
        std::find(virtual_positions.begin(), virtual_positions.end(), c.position) == virtual_positions.end()) {
      continue;
    }
    if (c.generated_expr == nullptr)
      return std::unexpected(SqlError::internal_fault("a generated column without its expression"));
    steps.push_back({c.generated_expr.get(), c.position, match_column_expr_pattern(*c.generated_expr, table)});
  }
  return steps;
}

std::vector<DefaultedColumn> collect_defaulted_columns(std::span<const ColumnDef> columns,
                                                       std::span<const std::size_t> supplied) {
  std::vector<DefaultedColumn> out;
  for (const ColumnDef& c : columns) {
    if (!c.default_expr) continue;
    if (std::find(supplied.begin(), supplied.end(), c.position) != supplied.end()) continue;
    out.push_back({c.position, &c});
  }
  return out;
}

}  // namespace roz::sql
