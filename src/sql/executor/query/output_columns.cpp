#include "sql/executor/query/output_columns.h"

#include <string_view>

#include "sql/eval/collation_rules.h"
#include "sql/stmt/expr_to_sql.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

const ColumnDef* column_named(std::span<const ColumnDef> columns, std::string_view name) {
  for (const ColumnDef& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

ColumnDef result_column(std::string name, DataType type, bool nullable, Collation collation, std::size_t index) {
  ColumnDef column;
  column.name = std::move(name);
  column.data_type = type;
  column.nullable = nullable;
  column.position = static_cast<std::uint16_t>(index);
  column.collation = collation;
  return column;
}

}  // namespace

DataType infer_output_type(const Expr& expr, std::span<const ColumnDef> source_columns) {
  switch (expr.kind()) {
    case ExprKind::Literal: return expr.as<Expr::Literal>().value.data_type();
    case ExprKind::CountStar: return ValueKind::Integer;
    case ExprKind::Function: {
      const std::string_view name = expr.as<Expr::Function>().name;
      if (equals_ignoring_ascii_case(name, "COUNT")) return ValueKind::Integer;
      if (equals_ignoring_ascii_case(name, "AVG")) return ValueKind::Real;
      return ValueKind::Null;
    }
    case ExprKind::Column: {
      const ColumnDef* c = column_named(source_columns, expr.as<Expr::Column>().name);
      return c != nullptr ? c->data_type : DataType(ValueKind::Null);
    }
    case ExprKind::QualifiedColumn: {
      const auto& q = expr.as<Expr::QualifiedColumn>();
      const ColumnDef* c = column_named(source_columns, q.table + "." + q.column);
      return c != nullptr ? c->data_type : DataType(ValueKind::Null);
    }
    default: return ValueKind::Null;
  }
}

std::string select_item_name(const SelectColumn::ExprItem& item) {
  return item.alias ? *item.alias : expr_to_sql(item.expr);
}

std::vector<ColumnDef> build_output_columns(std::span<const SelectColumn> items,
                                            std::span<const ColumnDef> source_columns) {
  const ColumnResolver resolver(source_columns);
  std::vector<ColumnDef> out;
  for (const SelectColumn& item : items) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      out.push_back(result_column(select_item_name(*e), infer_output_type(e->expr, source_columns), true,
                                  expression_collation(e->expr, resolver).value_or(Collation::Binary), out.size()));
      continue;
    }
    for (const ColumnDef& c : source_columns) {
      out.push_back(result_column(c.name, c.data_type, c.nullable, c.collation, out.size()));
    }
  }
  return out;
}

SqlError order_by_position_error(std::uint64_t ordinal) {
  return SqlError::invalid_value("ORDER BY position " + std::to_string(ordinal + 1) + " out of range");
}

std::expected<std::optional<std::size_t>, SqlError> resolve_order_by_key(const OrderByItem& item,
                                                                         const ColumnResolver& output_resolver) {
  if (item.output_ordinal) {
    if (*item.output_ordinal >= output_resolver.column_count()) {
      return std::unexpected(order_by_position_error(*item.output_ordinal));
    }
    return static_cast<std::size_t>(*item.output_ordinal);
  }
  if (item.output_name) {
    auto position = output_resolver.resolve(to_ascii_lowercase(*item.output_name));
    if (!position) return std::unexpected(std::move(position.error()));
    return *position;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> select_list_collations(std::span<const SelectColumn> items,
                                                 const ColumnResolver& input_resolver) {
  std::vector<std::uint8_t> out;
  for (const SelectColumn& item : items) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      out.push_back(static_cast<std::uint8_t>(expression_collation(e->expr, input_resolver).value_or(Collation::Binary)));
      continue;
    }
    for (std::uint8_t byte : input_resolver.collations()) out.push_back(byte);
  }
  return out;
}

}  // namespace roz::sql
