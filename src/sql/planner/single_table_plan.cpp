#include "sql/planner/single_table_plan.h"

#include <algorithm>
#include <iterator>

#include "sql/encoding/key_encoding.h"
#include "sql/planner/index_candidates.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

// @> and @@ anywhere under the logical operators, IS [NOT] NULL, BETWEEN
// and IS DISTINCT FROM: the statement cache leaves them to the general path.
bool holds_containment_or_match(const Expr& root) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case ExprKind::BinaryOp: {
        const auto& b = e.as<Expr::BinaryOp>();
        if (b.op == BinOp::JsonContains || b.op == BinOp::JsonPathMatch) return true;
        stack.push_back(b.left.get());
        stack.push_back(b.right.get());
        break;
      }
      case ExprKind::UnaryOp: stack.push_back(e.as<Expr::UnaryOp>().expr.get()); break;
      case ExprKind::IsNull: stack.push_back(e.as<Expr::IsNull>().expr.get()); break;
      case ExprKind::IsNotNull: stack.push_back(e.as<Expr::IsNotNull>().expr.get()); break;
      case ExprKind::Between: {
        const auto& b = e.as<Expr::Between>();
        stack.push_back(b.expr.get());
        stack.push_back(b.low.get());
        stack.push_back(b.high.get());
        break;
      }
      case ExprKind::IsDistinctFrom:
        stack.push_back(e.as<Expr::IsDistinctFrom>().left.get());
        stack.push_back(e.as<Expr::IsDistinctFrom>().right.get());
        break;
      default: break;
    }
  }
  return false;
}

std::vector<std::size_t> projection_columns(const Projection& projection, const TableSchema& table) {
  std::vector<std::size_t> out;
  if (std::holds_alternative<Projection::Identity>(projection.node)) {
    for (std::size_t i = 0; i < table.columns().size(); ++i) out.push_back(i);
  } else if (const auto* columns = std::get_if<Projection::Columns>(&projection.node)) {
    out.assign(columns->positions.begin(), columns->positions.end());
  } else {
    for (const Expr& e : std::get<Projection::Expressions>(projection.node).exprs) {
      const auto read = referenced_columns_sorted(e, table.columns());
      out.insert(out.end(), read.begin(), read.end());
    }
  }
  return out;
}

std::optional<KeySource> literal_or_parameter(const Expr& e) {
  if (const auto* literal = e.get_if<Expr::Literal>()) return KeySource::of_literal(*literal);
  if (const auto* parameter = e.get_if<Expr::Parameter>()) return KeySource{parameter->number};
  return std::nullopt;
}

std::optional<std::size_t> key_slot(const TableSchema& table, const Expr& e) {
  const auto* column = e.get_if<Expr::Column>();
  if (column == nullptr) return std::nullopt;
  const auto position = table.find_column(column->name);
  if (!position) return std::nullopt;
  const auto& key = table.primary_key();
  const auto it = std::find(key.begin(), key.end(), *position);
  if (it == key.end()) return std::nullopt;
  return static_cast<std::size_t>(it - key.begin());
}

}  // namespace

std::optional<std::vector<KeySource>> extract_key_sources(const Expr& where, const TableSchema& table) {
  const auto& key = table.primary_key();
  for (std::uint16_t k : key) {
    if (!is_plain_key_column(table.columns()[k])) return std::nullopt;
  }
  std::vector<std::optional<KeySource>> slots(key.size());
  for (const Expr* conjunct : split_conjuncts(where)) {
    const auto* b = conjunct->get_if<Expr::BinaryOp>();
    if (b == nullptr || b->op != BinOp::Eq) return std::nullopt;
    std::optional<std::size_t> slot = key_slot(table, *b->left);
    std::optional<KeySource> source = slot ? literal_or_parameter(*b->right) : std::nullopt;
    if (!source) {
      slot = key_slot(table, *b->right);
      source = slot ? literal_or_parameter(*b->left) : std::nullopt;
    }
    if (!source || slots[*slot]) return std::nullopt;
    slots[*slot] = std::move(source);
  }
  std::vector<KeySource> sources;
  for (auto& slot : slots) {
    if (!slot) return std::nullopt;
    sources.push_back(std::move(*slot));
  }
  return sources;
}

std::optional<SingleTablePlan> compile_single_table_select(const SchemaCache& schema, const SelectStmt& select) {
  if (!select.joins.empty() || !select.group_by.empty() || select.having || !select.order_by.empty() ||
      select.limit || select.offset || select.distinct || select.from_args || select.from_subquery ||
      select.from_json_table) {
    return std::nullopt;
  }
  if (select.where_clause && holds_containment_or_match(*select.where_clause)) return std::nullopt;
  const std::string name = ascii_lower(select.from);
  if (schema.get_view(name) != nullptr || schema.get_matview(name) != nullptr ||
      schema.aliases().find(name) != schema.aliases().end()) {
    return std::nullopt;
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr || table->has_virtual_columns() || !select.where_clause) return std::nullopt;
  auto projection = compile_projection(select.columns, *table, nullptr);
  if (!projection) return std::nullopt;
  std::vector<std::string> outputs = output_column_names(select.columns, table->columns());
  auto decode_plan = select_decode_plan(*table, select, nullptr);
  if (!decode_plan) return std::nullopt;
  if (auto sources = extract_key_sources(*select.where_clause, *table)) {
    return SingleTablePlan{SingleTablePlan::PointRead{std::move(*projection), select.where_clause->clone(),
                                                      table->name, *table, std::move(outputs),
                                                      std::move(*decode_plan), std::move(*sources)}};
  }
  std::vector<std::size_t> needed = projection_columns(*projection, *table);
  const auto read = referenced_columns_sorted(*select.where_clause, table->columns());
  needed.insert(needed.end(), read.begin(), read.end());
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  return SingleTablePlan{SingleTablePlan::Scan{std::move(*projection), select.where_clause->clone(), *table,
                                               std::move(outputs), std::move(needed), std::move(*decode_plan)}};
}

std::optional<std::map<std::size_t, std::size_t>> covering_index_map(const TableSchema& table,
                                                                      const AccessPath& path,
                                                                      std::span<const std::size_t> needed_columns) {
  const auto* scan = path.get_if<AccessPath::IndexScan>();
  if (scan == nullptr) return std::nullopt;
  const IndexDef* index = index_named(table, scan->index_name);
  if (index == nullptr || index->predicate_expr || index->kind.tag() != IndexKind::kBTreeTag) return std::nullopt;
  std::map<std::size_t, std::size_t> map;
  for (std::size_t k = 0; k < index->keys.size(); ++k) {
    const auto* column = std::get_if<IndexKeyColumn>(&index->keys[k]);
    if (column != nullptr && column->collation == Collation::Binary) map[column->position] = k;
  }
  const auto& key = table.key_positions();
  for (std::size_t c : needed_columns) {
    if (std::find(key.begin(), key.end(), c) == key.end() && !map.contains(c)) return std::nullopt;
  }
  return map;
}

std::expected<Row, SqlError> covering_entry_row(const TableSchema& table, const std::map<std::size_t, std::size_t>& slots,
                                                std::size_t index_columns, bool unique,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> value) {
  const auto& pk = table.primary_key();
  const bool pk_in_value = unique && !value.empty();
  auto values = decode_key_values(key, pk_in_value ? index_columns : index_columns + pk.size());
  if (!values) return std::unexpected(std::move(values.error()));
  if (pk_in_value) {
    auto pk_values = decode_key_values(value, pk.size());
    if (!pk_values) return std::unexpected(std::move(pk_values.error()));
    values->insert(values->end(), std::make_move_iterator(pk_values->begin()),
                   std::make_move_iterator(pk_values->end()));
  }
  Row row(table.columns().size());
  for (const auto& [column, slot] : slots) row[column] = (*values)[slot];
  for (std::size_t j = 0; j < pk.size(); ++j) row[pk[j]] = std::move((*values)[index_columns + j]);
  return row;
}

bool explain_is_covering(const SchemaCache& schema, const SelectStmt& select) {
  auto plan = compile_single_table_select(schema, select);
  const auto* scan = plan ? std::get_if<SingleTablePlan::Scan>(&plan->node) : nullptr;
  if (scan == nullptr) return false;
  const AccessPath path = plan_table_access(scan->table, &scan->where_expr, true);
  return covering_index_map(scan->table, path, scan->needed_columns).has_value();
}

}  // namespace roz::sql
