#include "sql/planner/plan_analysis.h"

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/predicates.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"
#include "sql/types/cast.h"

namespace roz::sql {
namespace {

std::optional<KeySource> key_source_of(const Expr& e) {
  if (const auto* literal = e.get_if<Expr::Literal>()) return KeySource::of_literal(*literal);
  if (const auto* parameter = e.get_if<Expr::Parameter>()) return KeySource{parameter->number};
  return std::nullopt;
}

// Whether one node makes a statement depend on the clock, the session zone
// or anything evaluated per row of another query.
bool node_is_time_dependent(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::InSubquery:
    case ExprKind::Exists:
    case ExprKind::ScalarSubquery:
    case ExprKind::Quantified:
    case ExprKind::WindowFunction: return true;
    case ExprKind::Function: {
      const auto& call = e.as<Expr::Function>();
      return !is_deterministic_function(ascii_upper(call.name), call.args);
    }
    case ExprKind::BinaryOp: return binary_op_reads_session_zone(e.as<Expr::BinaryOp>());
    default: return false;
  }
}

template <class Root>
bool time_independent(const Root& root) {
  bool independent = true;
  walk_exprs(root, [&](const Expr& e) {
    if (!node_is_time_dependent(e)) return WalkAction::Continue;
    independent = false;
    return WalkAction::Stop;
  });
  return independent;
}

}  // namespace

std::expected<Value, SqlError> KeySource::resolve(std::span<const Value> params) const {
  if (const auto* literal = std::get_if<Value>(&source)) return *literal;
  const std::uint64_t n = std::get<std::uint64_t>(source);
  if (n == 0 || n > params.size()) return std::unexpected(SqlError::parameter_count_mismatch(n, params.size()));
  return params[n - 1];
}

std::expected<Value, SqlError> KeySource::resolve_for(std::span<const Value> params, DataType key_type) const {
  if (!untyped || !reads_untyped_text(key_type.kind)) return resolve(params);
  return cast_untyped_text(std::get<Value>(source), key_type);
}

std::optional<std::size_t> resolve_pk_component(const TableSchema& table, std::string_view binding,
                                                const Expr& reference, const OtherSourcesHave& other) {
  std::string_view name;
  if (const auto* q = reference.get_if<Expr::QualifiedColumn>()) {
    if (!equals_ignoring_ascii_case(q->table, binding)) return std::nullopt;
    name = q->column;
  } else if (const auto* c = reference.get_if<Expr::Column>()) {
    if (other && other(c->name)) return std::nullopt;
    name = c->name;
  } else {
    return std::nullopt;
  }
  const auto position = table.find_column(name);
  if (!position) return std::nullopt;
  const auto& key = table.primary_key();
  for (std::size_t k = 0; k < key.size(); ++k) {
    if (key[k] == *position) return k;
  }
  return std::nullopt;
}

std::optional<std::vector<KeySource>> extract_pk_key_sources(const TableSchema& table, std::string_view binding,
                                                             const Expr& where, const OtherSourcesHave& other) {
  const auto& key = table.primary_key();
  if (key.empty()) return std::nullopt;
  for (std::uint16_t k : key) {
    if (!is_plain_key_column(table.columns()[k])) return std::nullopt;
  }
  std::vector<std::optional<KeySource>> slots(key.size());
  std::vector<const Expr*> stack{&where};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    const auto* b = e->get_if<Expr::BinaryOp>();
    if (b && b->op == BinOp::And) {
      stack.push_back(b->left.get());
      stack.push_back(b->right.get());
      continue;
    }
    if (!b || b->op != BinOp::Eq) continue;
    std::optional<std::size_t> component = resolve_pk_component(table, binding, *b->left, other);
    std::optional<KeySource> source = component ? key_source_of(*b->right) : std::nullopt;
    if (!source) {
      component = resolve_pk_component(table, binding, *b->right, other);
      source = component ? key_source_of(*b->left) : std::nullopt;
    }
    if (source && !slots[*component]) slots[*component] = std::move(source);
  }
  std::vector<KeySource> sources;
  for (auto& slot : slots) {
    if (!slot) return std::nullopt;
    sources.push_back(std::move(*slot));
  }
  return sources;
}

std::optional<std::vector<ColumnBound>> collect_range_bounds(const Expr& where, std::string_view column) {
  std::vector<ColumnBound> bounds;
  for (const Expr* conjunct : split_conjuncts(where)) {
    const auto* b = conjunct->get_if<Expr::BinaryOp>();
    if (!b || b->op < BinOp::Lt || b->op > BinOp::GtEq) return std::nullopt;
    if (expr_names_column(*b->left, column)) {
      auto source = key_source_of(*b->right);
      if (!source) return std::nullopt;
      bounds.push_back({b->op, std::move(*source)});
    } else if (expr_names_column(*b->right, column)) {
      auto source = key_source_of(*b->left);
      if (!source) return std::nullopt;
      const BinOp mirrored = b->op == BinOp::Lt     ? BinOp::Gt
                             : b->op == BinOp::Gt   ? BinOp::Lt
                             : b->op == BinOp::LtEq ? BinOp::GtEq
                                                    : BinOp::LtEq;
      bounds.push_back({mirrored, std::move(*source)});
    } else {
      return std::nullopt;
    }
  }
  return bounds;
}

std::optional<std::vector<std::size_t>> select_list_columns(std::span<const SelectColumn> items,
                                                            std::span<const ColumnDef> columns) {
  std::vector<std::size_t> positions;
  for (const SelectColumn& item : items) {
    if (item.is<SelectColumn::AllColumns>()) {
      for (std::size_t i = 0; i < columns.size(); ++i) positions.push_back(i);
      continue;
    }
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) return std::nullopt;
    std::string name;
    if (const auto* c = e->expr.get_if<Expr::Column>()) {
      name = ascii_lower(c->name);
    } else if (const auto* q = e->expr.get_if<Expr::QualifiedColumn>()) {
      name = ascii_lower(q->column);
    } else {
      return std::nullopt;
    }
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < columns.size() && !found; ++i) {
      if (columns[i].name == name) found = i;
    }
    if (!found) return std::nullopt;
    positions.push_back(*found);
  }
  return positions;
}

bool select_item_has_aggregate_or_subquery(std::span<const SelectColumn> items) {
  for (const SelectColumn& item : items) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && (contains_aggregate(e->expr, false) || contains_subquery(e->expr))) return true;
  }
  return false;
}

bool expr_names_column(const Expr& expr, std::string_view lower_name) {
  if (const auto* c = expr.get_if<Expr::Column>()) return ascii_lower(c->name) == lower_name;
  if (const auto* q = expr.get_if<Expr::QualifiedColumn>()) return ascii_lower(q->column) == lower_name;
  return false;
}

std::optional<std::int64_t> integer_literal(const Expr& expr) {
  const auto* literal = expr.get_if<Expr::Literal>();
  if (literal == nullptr || literal->value.kind() != ValueKind::Integer) return std::nullopt;
  return literal->value.as_integer();
}

std::optional<std::size_t> unqualified_column(const TableSchema& table, const Expr& expr) {
  const auto* column = expr.get_if<Expr::Column>();
  if (column == nullptr) return std::nullopt;
  return table.find_column(column->name);
}

bool statement_time_independent(const Expr& expr) { return time_independent(expr); }

bool statement_time_independent(const Statement& statement) { return time_independent(statement); }

}  // namespace roz::sql
