#include "sql/executor/scan/stream_group_by.h"

#include <algorithm>
#include <cstdint>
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

// The keyed groups in an open-addressing table of group numbers, the keys
// and states beside it in order of first appearance (each group's states
// side by side in one vector); the key order the output wants is sorted
// once at the end.
struct Groups {
  std::optional<States> null_group;
  std::vector<std::int64_t> keys;
  States states;                     // `width` per group
  std::vector<std::uint32_t> slots;  // group number + 1, 0 for a free slot
  std::size_t width = 0;

  std::span<AggregateAccumulator> group_states(std::size_t g) { return std::span(states).subspan(g * width, width); }

  std::span<AggregateAccumulator> keyed(std::int64_t key, const StreamGroupByPlan& plan) {
    if (2 * (keys.size() + 1) > slots.size()) grow();
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = slot_of(key) & mask;; at = (at + 1) & mask) {
      const std::uint32_t held = slots[at];
      if (held == 0) {
        slots[at] = static_cast<std::uint32_t>(keys.size() + 1);
        keys.push_back(key);
        States fresh = initial_states(plan.aggregates);
        width = fresh.size();
        for (AggregateAccumulator& a : fresh) states.push_back(std::move(a));
        return group_states(keys.size() - 1);
      }
      if (keys[held - 1] == key) return group_states(held - 1);
    }
  }

 private:
  static std::size_t slot_of(std::int64_t key) {
    const std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  void grow() {
    std::vector<std::uint32_t> wider(std::max<std::size_t>(64, slots.size() * 2), 0);
    const std::size_t mask = wider.size() - 1;
    for (std::size_t g = 0; g < keys.size(); ++g) {
      std::size_t at = slot_of(keys[g]) & mask;
      while (wider[at] != 0) at = (at + 1) & mask;
      wider[at] = static_cast<std::uint32_t>(g + 1);
    }
    slots.swap(wider);
  }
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
    std::span<AggregateAccumulator> states;
    if (!k) {
      if (!groups.null_group) groups.null_group = initial_states(plan.aggregates);
      states = *groups.null_group;
    } else {
      states = groups.keyed(*k, plan);
    }
    ROZ_EX_CHECK(accumulate_entry(plan.inputs, key, value, states));
    return true;
  };
}

std::expected<QueryResult, SqlError> finish(const StreamGroupByPlan& plan, Groups groups,
                                            const json::CancelFlag* cancel) {
  QueryResult out;
  for (const StreamGroupByPlan::Output& o : plan.outputs) out.columns.push_back(o.name);
  out.rows.reserve(groups.keys.size() + (groups.null_group ? 1 : 0));
  auto emit = [&](const std::optional<std::int64_t>& key,
                  std::span<const AggregateAccumulator> states) -> std::expected<void, SqlError> {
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
  std::vector<std::uint32_t> order(groups.keys.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = static_cast<std::uint32_t>(g);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return groups.keys[a] < groups.keys[b]; });
  std::size_t n = 0;
  for (const std::uint32_t g : order) {
    ROZ_EX_CHECK(check_cancel_at(cancel, n++));
    ROZ_EX_CHECK(emit(groups.keys[g], groups.group_states(g)));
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
