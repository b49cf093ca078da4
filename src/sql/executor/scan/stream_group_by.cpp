#include "sql/executor/scan/stream_group_by.h"

#include <map>
#include <utility>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/order/row_sort.h"
#include "sql/executor/scan/stream_aggregate.h"
#include "sql/executor/scan/table_walk.h"

namespace roz::sql {

namespace {

using States = std::vector<AggregateAccumulator>;

struct Groups {
  std::optional<States> null_group;
  std::map<std::int64_t, States> keyed;
};

SqlError key_not_integer() { return SqlError::invalid_value("GROUP BY key not integer"); }

// The entry's group key; none for the NULL group.
std::expected<std::optional<std::int64_t>, SqlError> group_key(const StreamGroupByPlan& plan, Bytes key,
                                                               Bytes value) {
  using Key = std::optional<std::int64_t>;
  const AggregateInput& source = plan.group_key.source;
  if (source.kind == AggregateInput::Kind::KeyPart) {
    if (plan.inputs.key_columns == 1 && source.index == 0) {
      ROZ_EX_TRY(integer, decode_integer_key(key));
      return Key(integer);
    }
    ROZ_EX_TRY(parts, decode_key_values(key, plan.inputs.key_columns));
    const Value& part = parts[source.index];
    if (part.is_null()) return Key();
    if (part.kind() != ValueKind::Integer) return std::unexpected(key_not_integer());
    return Key(part.as_integer());
  }
  ROZ_EX_TRY(column, decode_column(value, source.index));
  if (column.state == StoredColumn::State::Missing) return plan.group_key.default_value;
  if (column.state == StoredColumn::State::Null) return Key();
  if (column.ref.kind != ValueKind::Integer) return std::unexpected(key_not_integer());
  return Key(column.ref.scalar.as_integer());
}

// The step of the walk: one entry into its group.
auto visitor(const StreamGroupByPlan& plan, Groups& groups) {
  return [&plan, &groups](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (plan.filter) {
      ROZ_EX_TRY(kept, eval_compiled_comparison(*plan.filter, key, value));
      if (!kept) return true;
    }
    ROZ_EX_TRY(k, group_key(plan, key, value));
    States* states = nullptr;
    if (!k) {
      if (!groups.null_group) groups.null_group = initial_states(plan.aggregates);
      states = &*groups.null_group;
    } else {
      auto it = groups.keyed.find(*k);
      if (it == groups.keyed.end()) it = groups.keyed.emplace(*k, initial_states(plan.aggregates)).first;
      states = &it->second;
    }
    ROZ_EX_CHECK(accumulate_entry(plan.inputs, key, value, *states));
    return true;
  };
}

std::expected<QueryResult, SqlError> finish(const StreamGroupByPlan& plan, Groups groups,
                                            const json::CancelFlag* cancel) {
  QueryResult out;
  for (const StreamGroupByPlan::Output& o : plan.outputs) out.columns.push_back(o.name);
  out.rows.reserve(groups.keyed.size() + (groups.null_group ? 1 : 0));
  auto emit = [&](const std::optional<std::int64_t>& key, const States& states) -> std::expected<void, SqlError> {
    ROZ_EX_TRY(values, finish_accumulators(states));
    Row row;
    row.reserve(plan.outputs.size());
    for (const StreamGroupByPlan::Output& o : plan.outputs) {
      if (o.group_key) row.push_back(key ? Value::integer(*key) : Value::null());
      else row.push_back(values[o.aggregate]);
    }
    out.rows.push_back(std::move(row));
    return {};
  };
  if (groups.null_group) ROZ_EX_CHECK(emit(std::nullopt, *groups.null_group));
  std::size_t n = 0;
  for (const auto& [key, states] : groups.keyed) {
    ROZ_EX_CHECK(check_cancel_at(cancel, n++));
    ROZ_EX_CHECK(emit(key, states));
  }
  if (plan.order && plan.output_columns) ROZ_EX_CHECK(order_rows(out.rows, *plan.order, *plan.output_columns, cancel));
  ROZ_EX_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace

std::expected<QueryResult, SqlError> execute_stream_group_by(txn::ReadTxn& txn, const TableSchema& table,
                                                             const StreamGroupByPlan& plan) {
  const json::CancelFlag* cancel = flag_of_token(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  Groups groups;
  ROZ_EX_CHECK(full_scan_walk(txn, table.name, visitor(plan, groups)));
  return finish(plan, std::move(groups), cancel);
}

std::expected<QueryResult, SqlError> execute_stream_group_by(txn::WriteTxn& txn, const TableSchema& table,
                                                             const StreamGroupByPlan& plan) {
  const json::CancelFlag* cancel = flag_of_token(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  Groups groups;
  ROZ_EX_CHECK(visit_table_rows(txn, table.name, Bytes(), visitor(plan, groups)));
  return finish(plan, std::move(groups), cancel);
}

}  // namespace roz::sql
