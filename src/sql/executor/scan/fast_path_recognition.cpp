#include "sql/executor/scan/fast_path_recognition.h"

#include <algorithm>

#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/expr_to_sql.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

// One usable aggregate item: its spec and where its argument lies; the
// default of a stored argument is fixed by the caller.
struct UsableAggregate {
  AggregateSpec spec;
  AggregateInput input;
};

std::string item_name(const SelectColumn::ExprItem& item) { return item.alias ? *item.alias : expr_to_sql(item.expr); }

bool is_key_column(const TableSchema& table, std::size_t column, std::size_t& key_position) {
  const auto& key = table.key_positions();
  for (std::size_t k = 0; k < key.size(); ++k) {
    if (key[k] == column) {
      key_position = k;
      return true;
    }
  }
  return false;
}

std::optional<UsableAggregate> usable_aggregate(const SelectColumn::ExprItem& item, const TableSchema& table) {
  UsableAggregate out;
  out.spec.output_name = item_name(item);
  if (item.expr.is<Expr::CountStar>()) return out;
  const auto* call = item.expr.get_if<Expr::Function>();
  if (call == nullptr || call->filter || call->distinct || call->args.size() != 1) return std::nullopt;
  const auto column = resolve_column_ref(call->args.front(), *table.resolver());
  if (!column) return std::nullopt;
  const ColumnDef& def = table.columns()[*column];
  if (def.generated_kind == GeneratedKind::Virtual) return std::nullopt;
  std::size_t key_position = 0;
  if (is_key_column(table, *column, key_position)) {
    if (def.data_type.kind != ValueKind::Integer) return std::nullopt;
    out.input = AggregateInput{AggregateInput::Kind::KeyPart, key_position};
  } else {
    const auto slot = stored_slot(table, *column);
    if (!slot) return std::nullopt;
    out.input = AggregateInput{AggregateInput::Kind::StoredColumn, *slot};
  }
  const std::string upper = ascii_upper(call->name);
  if (upper == "COUNT") {
    out.spec.kind = AggregateKind::Count;
  } else if (upper == "SUM") {
    out.spec.kind = AggregateKind::Sum;
  } else if (upper == "AVG") {
    out.spec.kind = AggregateKind::Avg;
  } else if (upper == "MIN" || upper == "MAX") {
    out.spec.kind = upper == "MIN" ? AggregateKind::Min : AggregateKind::Max;
    out.spec.collation = def.collation;
  } else {
    return std::nullopt;
  }
  out.spec.column = *column;
  return out;
}

// The defaults of the stored arguments; none when one cannot be fixed now.
std::optional<std::vector<std::optional<Value>>> argument_defaults(const TableSchema& table,
                                                                   const std::vector<AggregateSpec>& specs,
                                                                   const std::vector<AggregateInput>& inputs,
                                                                   const json::CancelFlag* cancel) {
  std::vector<std::optional<Value>> defaults(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (inputs[i].kind != AggregateInput::Kind::StoredColumn) continue;
    const MissingColumnDefault d = missing_column_default(table.columns()[specs[i].column], table.strict, cancel);
    if (d.kind == MissingColumnDefault::Kind::NotCompilable) return std::nullopt;
    if (d.kind == MissingColumnDefault::Kind::Value) defaults[i] = d.value;
  }
  return defaults;
}

bool mergeable_min_max_kind(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer:
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp: return true;
    default: return false;
  }
}

bool parallel_safe(const TableSchema& table, const std::vector<AggregateSpec>& specs,
                   const std::vector<std::optional<Value>>& defaults) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const AggregateSpec& s = specs[i];
    const ValueKind column = table.columns()[s.column].data_type.kind;
    const ValueKind def = defaults[i] ? defaults[i]->kind() : ValueKind::Null;
    switch (s.kind) {
      case AggregateKind::CountStar:
      case AggregateKind::Count: break;
      case AggregateKind::Sum:
        if (column != ValueKind::Integer || (def != ValueKind::Null && def != ValueKind::Integer)) return false;
        break;
      case AggregateKind::Avg: return false;
      default:
        if (!mergeable_min_max_kind(column) || (def != ValueKind::Null && !mergeable_min_max_kind(def))) return false;
        break;
    }
  }
  return true;
}

bool item_has_window_or_aggregate(const SelectColumn& item) {
  const auto* e = item.get_if<SelectColumn::ExprItem>();
  return e != nullptr && (contains_window_function(e->expr) || contains_aggregate(e->expr, false));
}

}  // namespace

std::optional<std::size_t> resolve_column_ref(const Expr& expr, const ColumnResolver& resolver) {
  std::expected<std::size_t, SqlError> position = std::unexpected(SqlError::column_not_found(""));
  if (const auto* c = expr.get_if<Expr::Column>()) {
    position = resolver.resolve(ascii_lower(c->name));
  } else if (const auto* q = expr.get_if<Expr::QualifiedColumn>()) {
    position = resolver.resolve_qualified(ascii_lower(q->table), ascii_lower(q->column));
  }
  if (!position) return std::nullopt;
  return *position;
}

std::expected<std::optional<StreamAggregatePlan>, SqlError> plan_stream_aggregate(const SelectStmt& select,
                                                                                  const TableSchema& table,
                                                                                  const json::CancelFlag* cancel) {
  using Result = std::optional<StreamAggregatePlan>;
  if (!select.group_by.empty() || select.having || !select.joins.empty() || select.columns.empty()) return Result();
  StreamAggregatePlan plan;
  for (const SelectColumn& item : select.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    auto usable = e != nullptr ? usable_aggregate(*e, table) : std::nullopt;
    if (!usable) return Result();
    plan.aggregates.push_back(std::move(usable->spec));
    plan.inputs.inputs.push_back(usable->input);
  }
  std::vector<std::size_t> needed;
  for (const AggregateSpec& s : plan.aggregates) {
    if (s.kind != AggregateKind::CountStar) needed.push_back(s.column);
  }
  if (select.where_clause) {
    const auto read = referenced_columns_sorted(*select.where_clause, table.columns());
    needed.insert(needed.end(), read.begin(), read.end());
  }
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  if (needed.size() < table.columns().size()) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
    auto decode = RowDecodePlan::create(table, needed);
    if (!decode) return std::unexpected(std::move(decode.error()));
    plan.decode = std::move(*decode);
  }
  auto defaults = argument_defaults(table, plan.aggregates, plan.inputs.inputs, cancel);
  if (!defaults) return Result();
  plan.inputs.defaults = std::move(*defaults);
  const bool counts_only = std::all_of(plan.aggregates.begin(), plan.aggregates.end(),
                                       [](const AggregateSpec& s) { return s.kind == AggregateKind::CountStar; });
  if (counts_only && select.where_clause) plan.count_filter = compile_key_value_predicate(*select.where_clause, table);
  plan.parallel_safe = parallel_safe(table, plan.aggregates, plan.inputs.defaults);
  plan.inputs.key_columns = table.key_positions().size();
  return Result(std::move(plan));
}

std::expected<std::optional<StreamGroupByPlan>, SqlError> plan_stream_group_by(const SelectStmt& select,
                                                                               const TableSchema& table) {
  using Result = std::optional<StreamGroupByPlan>;
  if (select.group_by.size() != 1 || select.having || !select.joins.empty() || select.limit || select.offset ||
      select.distinct) {
    return Result();
  }
  StreamGroupByPlan plan;
  if (select.where_clause) {
    plan.filter = compile_comparison(*select.where_clause, table);
    if (!plan.filter) return Result();
  }
  const auto* group_column = select.group_by.front().get_if<Expr::Column>();
  if (group_column == nullptr) return Result();
  auto group = table.resolver()->resolve(ascii_lower(group_column->name));
  if (!group) return Result();
  const ColumnDef& group_def = table.columns()[*group];
  if (group_def.data_type.kind != ValueKind::Integer || group_def.generated_kind == GeneratedKind::Virtual) {
    return Result();
  }
  std::size_t key_position = 0;
  if (is_key_column(table, *group, key_position)) {
    plan.group_key.source = AggregateInput{AggregateInput::Kind::KeyPart, key_position};
  } else {
    const auto slot = stored_slot(table, *group);
    if (!slot) return Result();
    plan.group_key.source = AggregateInput{AggregateInput::Kind::StoredColumn, *slot};
    const MissingColumnDefault d = missing_column_default(group_def, table.strict, nullptr);
    if (d.kind == MissingColumnDefault::Kind::NotCompilable) return Result();
    if (d.kind == MissingColumnDefault::Kind::Value && !d.value.is_null()) {
      if (d.value.kind() != ValueKind::Integer) return Result();
      plan.group_key.default_value = d.value.as_integer();
    }
  }
  for (const SelectColumn& item : select.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) return Result();
    if (resolve_column_ref(e->expr, *table.resolver()) == *group) {
      plan.outputs.push_back({true, 0, item_name(*e)});
      continue;
    }
    auto usable = usable_aggregate(*e, table);
    if (!usable) return Result();
    plan.outputs.push_back({false, plan.aggregates.size(), item_name(*e)});
    plan.aggregates.push_back(std::move(usable->spec));
    plan.inputs.inputs.push_back(usable->input);
  }
  auto defaults = argument_defaults(table, plan.aggregates, plan.inputs.inputs, nullptr);
  if (!defaults) return Result();
  plan.inputs.defaults = std::move(*defaults);
  if (!select.order_by.empty()) {
    std::vector<ColumnDef> outputs = build_output_columns(select.columns, table.columns());
    const ColumnResolver output_resolver(outputs);
    std::optional<std::size_t> first_group_key;
    for (std::size_t i = 0; i < plan.outputs.size() && !first_group_key; ++i) {
      if (plan.outputs[i].group_key) first_group_key = i;
    }
    std::vector<OrderByItem> order;
    for (const OrderByItem& item : select.order_by) {
      auto resolved = resolve_order_by_key(item, output_resolver);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      std::size_t position;
      if (*resolved) {
        position = **resolved;
      } else if (resolve_column_ref(item.expr, *table.resolver()) == *group && first_group_key) {
        position = *first_group_key;
      } else {
        return Result();
      }
      OrderByItem rewritten{item.expr.clone(), std::nullopt, position, item.descending, item.nulls_first};
      order.push_back(std::move(rewritten));
    }
    plan.order = std::move(order);
    plan.output_columns = std::move(outputs);
  }
  plan.inputs.key_columns = table.key_positions().size();
  return Result(std::move(plan));
}

std::optional<std::uint64_t> scan_row_limit(const SelectStmt& select, const TableSchema& table) {
  if (!select.group_by.empty() || select.distinct || select.having) return std::nullopt;
  if (!select.order_by.empty()) {
    if (select.order_by.size() != 1 || table.primary_key().empty()) return std::nullopt;
    const OrderByItem& item = select.order_by.front();
    const auto* column = item.expr.get_if<Expr::Column>();
    if (item.descending || column == nullptr) return std::nullopt;
    const auto position = table.find_column(column->name);
    if (!position || *position != table.primary_key().front()) return std::nullopt;
    const ColumnDef& def = table.columns()[*position];
    const ValueKind kind = def.data_type.kind;
    if (def.collation != Collation::Binary || kind == ValueKind::Interval || kind == ValueKind::Array ||
        kind == ValueKind::Vector) {
      return std::nullopt;
    }
  }
  if (std::any_of(select.columns.begin(), select.columns.end(), item_has_window_or_aggregate)) return std::nullopt;
  if (!select.limit) return std::nullopt;
  auto limit = eval_limit_value(*select.limit, nullptr);
  if (!limit) return std::nullopt;
  std::uint64_t bound = static_cast<std::uint64_t>(std::max<std::int64_t>(*limit, 0));
  if (select.offset) {
    if (auto offset = eval_limit_value(*select.offset, nullptr)) bound += static_cast<std::uint64_t>(std::max<std::int64_t>(*offset, 0));
  }
  return bound;
}

}  // namespace roz::sql
