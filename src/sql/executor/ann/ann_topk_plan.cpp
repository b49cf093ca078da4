#include "sql/executor/ann/ann_topk_plan.h"

#include <algorithm>
#include <cmath>

#include "sql/encoding/key_encoding.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/ascii_text.h"
#include "sql/types/vector_rule.h"

namespace roz::sql {
namespace {

constexpr double kTwoPow53 = 9007199254740992.0;

// One value of a pushed conjunct as the filter column holds it: the value,
// nothing when it cannot equal any stored value, or the conjunct stays
// residual.
enum class Fit : std::uint8_t { Use, Drop, Residual };

Fit fit_filter_value(Value& value, DataType type) {
  if (value.data_type() == type) return Fit::Use;
  if (type.kind == ValueKind::Real && value.kind() == ValueKind::Integer) {
    const auto i = value.as_integer();
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (i > kExact || i < -kExact) return Fit::Residual;
    value = Value::real(static_cast<double>(i));
    return Fit::Use;
  }
  if (type.kind == ValueKind::Integer && value.kind() == ValueKind::Real) {
    const double r = value.as_real();
    if (!std::isfinite(r) || r != std::trunc(r)) return Fit::Drop;
    if (std::fabs(r) > kTwoPow53) return Fit::Residual;
    value = Value::integer(static_cast<std::int64_t>(r));
    return Fit::Use;
  }
  return Fit::Residual;
}

struct FilterEquality {
  std::uint64_t filter_index = 0;
  std::vector<Value> values;
};

// A conjunct column = value or column IN (values) on a filter column, with
// its values evaluated and fitted to the column; none when it stays residual.
std::optional<FilterEquality> pushed_equality(const Expr& conjunct, std::span<const std::uint16_t> filter_columns,
                                              const TableSchema& table) {
  const Expr* column = nullptr;
  std::vector<const Expr*> items;
  if (const auto* b = conjunct.get_if<Expr::BinaryOp>(); b && b->op == BinOp::Eq) {
    column = b->left.get();
    items.push_back(b->right.get());
  } else if (const auto* in = conjunct.get_if<Expr::InList>(); in && !in->negated) {
    column = in->expr.get();
    for (const Expr& item : in->list) items.push_back(&item);
  } else {
    return std::nullopt;
  }
  const auto position = operand_column(table, *column);
  if (!position) return std::nullopt;
  const auto found = std::find(filter_columns.begin(), filter_columns.end(), *position);
  if (found == filter_columns.end()) return std::nullopt;
  FilterEquality equality{static_cast<std::uint64_t>(found - filter_columns.begin()), {}};
  const DataType type = table.columns()[*position].data_type;
  for (const Expr* item : items) {
    auto value = evaluate_standalone(*item, nullptr);
    if (!value || value->is_null()) return std::nullopt;
    switch (fit_filter_value(*value, type)) {
      case Fit::Use: equality.values.push_back(std::move(*value)); break;
      case Fit::Drop: break;
      case Fit::Residual: return std::nullopt;
    }
  }
  return equality;
}

bool is_aggregate_or_window(const SelectColumn& item) {
  const auto* e = item.get_if<SelectColumn::ExprItem>();
  return e != nullptr && (contains_window_function(e->expr) || contains_aggregate(e->expr, false));
}

}  // namespace

const IndexDef* find_ann_index(const TableSchema& table, std::uint8_t metric, std::size_t column) {
  for (const IndexDef& index : table.indexes) {
    if (index.kind.tag() != IndexKind::kAnnTag || index.kind.param() != metric || index.keys.size() != 1) continue;
    const auto* key = std::get_if<IndexKeyColumn>(&index.keys.front());
    if (key != nullptr && key->position == column) return &index;
  }
  return nullptr;
}

std::expected<std::optional<AnnTopkPlan>, SqlError> plan_ann_topk(const SelectStmt& select, const TableSchema& table) {
  using Result = std::optional<AnnTopkPlan>;
  // The index ranks rows without a distance last, as the ORDER BY of a
  // distance does unless it says NULLS FIRST.
  if (select.order_by.size() != 1 || select.order_by.front().descending ||
      select.order_by.front().nulls_first.value_or(false) || !select.limit || !select.group_by.empty() ||
      select.having || !select.joins.empty() || select.distinct) {
    return Result();
  }
  if (std::any_of(select.columns.begin(), select.columns.end(), is_aggregate_or_window)) return Result();
  const auto* b = select.order_by.front().expr.get_if<Expr::BinaryOp>();
  if (b == nullptr) return Result();
  AnnTopkPlan plan;
  switch (b->op) {
    case BinOp::VectorL2: plan.metric = 0; break;
    case BinOp::VectorInner: plan.metric = 1; break;
    case BinOp::VectorCosine: plan.metric = 2; break;
    default: return Result();
  }
  const auto* column = b->left->get_if<Expr::Column>();
  if (column == nullptr) return Result();
  const std::string name = ascii_lower(column->name);
  const auto& columns = table.columns();
  const auto vector_column = std::find_if(columns.begin(), columns.end(), [&](const ColumnDef& c) {
    return ascii_lower(c.name) == name;
  });
  if (vector_column == columns.end() || vector_column->data_type.kind != ValueKind::Vector) return Result();
  plan.column = static_cast<std::uint64_t>(vector_column - columns.begin());
  plan.dim = vector_column->data_type.dim;
  EvalContext context;
  const auto resolver = table.resolver();
  context.resolver = resolver.get();
  auto query = evaluate(*b->right, context);
  if (!query || query->kind() != ValueKind::Vector) return Result();
  const auto components = query->as_vector();
  if (components.size() != plan.dim) {
    return std::unexpected(SqlError::invalid_value("ANN query vector dim " + std::to_string(components.size()) +
                                                   " does not match column dim " + std::to_string(plan.dim)));
  }
  // A query the index cannot take (past the stored vector rule), or one of
  // zeros under cosine (every distance NULL) or inner product (every
  // distance a zero of either sign), is ranked exactly.
  if (!within_vector_rule(components)) return Result();
  if (plan.metric != 0 && std::all_of(components.begin(), components.end(), [](float x) { return x == 0.0f; })) {
    return Result();
  }
  plan.query.assign(components.begin(), components.end());
  const IndexDef* index = find_ann_index(table, plan.metric, plan.column);
  if (index == nullptr) return Result();
  plan.filter_columns = index->ann_filter_cols;
  if (table.key_positions().size() != 1 ||
      columns[table.key_positions().front()].data_type.kind != ValueKind::Integer) {
    return Result();
  }
  if (select.where_clause) {
    std::vector<const Expr*> residual;
    for (const Expr* conjunct : split_conjuncts(*select.where_clause)) {
      auto pushed = pushed_equality(*conjunct, plan.filter_columns, table);
      if (!pushed) {
        residual.push_back(conjunct);
        continue;
      }
      FilterKeySet set{pushed->filter_index, {}};
      const std::uint8_t rule = static_cast<std::uint8_t>(columns[plan.filter_columns[pushed->filter_index]].collation);
      for (const Value& v : pushed->values) {
        std::vector<std::uint8_t> key;
        key.reserve(16);
        encode_key_value_normalized(v, rule, key);
        set.keys.emplace(key.begin(), key.end());
      }
      plan.filter_key_sets.push_back(std::move(set));
    }
    if (plan.filter_key_sets.empty()) return Result();
    for (const Expr* conjunct : residual) {
      plan.residual = plan.residual ? Expr::binary(std::move(*plan.residual), BinOp::And, conjunct->clone())
                                    : conjunct->clone();
    }
  }
  auto limit = eval_limit_value(*select.limit, nullptr);
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (*limit <= 0) return Result();
  plan.limit = static_cast<std::uint64_t>(*limit);
  if (select.offset) {
    auto offset = eval_limit_value(*select.offset, nullptr);
    if (!offset) return std::unexpected(std::move(offset.error()));
    plan.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(*offset, 0));
  }
  return Result(std::move(plan));
}

}  // namespace roz::sql
