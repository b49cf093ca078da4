#include "sql/planner/projection.h"

#include <algorithm>

#include "sql/convert/expr_tree_walk.h"
#include "sql/stmt/expr_to_sql.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

// A plan of `positions` when it decodes less than the whole row or computes
// VIRTUAL columns; none otherwise, and none when it cannot be built.
std::optional<std::optional<RowDecodePlan>> plan_if_useful(const TableSchema& table,
                                                           std::vector<std::size_t> positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  if (positions.size() >= table.columns().size() && !table.has_virtual_columns()) {
    return std::optional<RowDecodePlan>();
  }
  auto plan = RowDecodePlan::create(table, positions);
  if (!plan) return std::nullopt;
  return std::optional<RowDecodePlan>(std::move(*plan));
}

std::optional<std::size_t> named_column(const TableSchema& table, const Expr& e) {
  if (const auto* c = e.get_if<Expr::Column>()) return table.find_column(c->name);
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) return table.find_column(q->column);
  return std::nullopt;
}

bool node_is_compilable(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Literal:
    case ExprKind::Column:
    case ExprKind::QualifiedColumn:
    case ExprKind::UnaryOp:
    case ExprKind::IsNull:
    case ExprKind::IsNotNull:
    case ExprKind::InList:
    case ExprKind::Between:
    case ExprKind::IsDistinctFrom:
    case ExprKind::Case:
    case ExprKind::Coalesce: return true;
    case ExprKind::BinaryOp: {
      const BinOp op = e.as<Expr::BinaryOp>().op;
      return op != BinOp::JsonPathExists && op != BinOp::JsonPathMatch && op != BinOp::JsonPathExistsTz &&
             op != BinOp::JsonPathMatchTz;
    }
    default: return false;
  }
}

void add_columns_of(const Expr& e, const TableSchema& table, std::vector<std::size_t>& out) {
  const auto read = referenced_columns_sorted(e, table.columns());
  out.insert(out.end(), read.begin(), read.end());
}

}  // namespace

bool is_compilable_expr(const Expr& expr) {
  bool compilable = true;
  walk_expr_tree(
      expr,
      [&](const Expr& e) {
        if (node_is_compilable(e)) return WalkAction::Continue;
        compilable = false;
        return WalkAction::Stop;
      },
      [](const SelectStmt&) { return WalkAction::Continue; });
  return compilable;
}

std::optional<Projection> compile_projection(std::span<const SelectColumn> items, const TableSchema& table,
                                             const json::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::nullopt;
  const std::size_t width = table.columns().size();
  std::vector<std::uint64_t> positions;
  bool all_columns = true;
  for (const SelectColumn& item : items) {
    if (item.is<SelectColumn::AllColumns>()) {
      for (std::size_t i = 0; i < width; ++i) positions.push_back(i);
      continue;
    }
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    const auto column = e != nullptr ? named_column(table, e->expr) : std::nullopt;
    if (!column) {
      all_columns = false;
      break;
    }
    positions.push_back(*column);
  }
  if (all_columns) {
    bool identity = positions.size() == width;
    for (std::size_t i = 0; identity && i < width; ++i) identity = positions[i] == i;
    auto plan = plan_if_useful(table, std::vector<std::size_t>(positions.begin(), positions.end()));
    if (!plan) return std::nullopt;
    if (identity) return Projection{Projection::Identity{std::move(*plan)}};
    return Projection{Projection::Columns{std::move(positions), std::move(*plan)}};
  }
  Projection::Expressions expressions;
  std::vector<std::size_t> read;
  for (const SelectColumn& item : items) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr || !is_compilable_expr(e->expr)) return std::nullopt;
    expressions.exprs.push_back(e->expr.clone());
    add_columns_of(e->expr, table, read);
  }
  auto plan = plan_if_useful(table, std::move(read));
  if (!plan) return std::nullopt;
  expressions.resolver = table.resolver();
  expressions.decode_plan = std::move(*plan);
  return Projection{std::move(expressions)};
}

std::vector<std::string> output_column_names(std::span<const SelectColumn> items, std::span<const ColumnDef> columns) {
  std::vector<std::string> names;
  for (const SelectColumn& item : items) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      names.push_back(e->alias ? *e->alias : expr_to_sql(e->expr));
    } else {
      for (const ColumnDef& c : columns) names.push_back(c.name);
    }
  }
  return names;
}

std::vector<std::size_t> select_read_columns(const TableSchema& table, const SelectStmt& select) {
  std::vector<std::size_t> read;
  for (const SelectColumn& item : select.columns) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      add_columns_of(e->expr, table, read);
    } else {
      for (std::size_t i = 0; i < table.columns().size(); ++i) read.push_back(i);
    }
  }
  if (select.where_clause) add_columns_of(*select.where_clause, table, read);
  for (const Expr& e : select.group_by) add_columns_of(e, table, read);
  if (select.having) add_columns_of(*select.having, table, read);
  for (const OrderByItem& item : select.order_by) {
    if (!item.output_name && !item.output_ordinal) add_columns_of(item.expr, table, read);
  }
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  return read;
}

std::expected<RowDecodePlan, SqlError> row_decode_plan_for_select(const TableSchema& table, const SelectStmt& select,
                                                                  const json::CancelFlag* cancel) {
  const std::vector<std::size_t> read = select_read_columns(table, select);
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
  return RowDecodePlan::create(table, read);
}

std::expected<std::optional<RowDecodePlan>, SqlError> select_decode_plan(const TableSchema& table,
                                                                         const SelectStmt& select,
                                                                         const json::CancelFlag* cancel) {
  const bool has_default = std::any_of(table.columns().begin(), table.columns().end(),
                                       [](const ColumnDef& c) { return c.default_expr != nullptr; });
  if (!table.has_virtual_columns() && !has_default) return std::optional<RowDecodePlan>();
  auto plan = row_decode_plan_for_select(table, select, cancel);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<RowDecodePlan>(std::move(*plan));
}

}  // namespace roz::sql
