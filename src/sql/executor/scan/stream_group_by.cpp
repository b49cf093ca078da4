#include "sql/executor/scan/stream_group_by.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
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

// The keyed groups, numbered in order of first appearance, their keys and
// states beside them (each group's states side by side in one vector).
// Group numbers are found by key in a direct array over the span of keys
// met while that span stays within a few times the number of groups (ids,
// buckets: keys read in sequence touch the array in sequence, where hashed
// slots miss the cache on every row), else in an open-addressing table.
// The key order the output wants is the direct array's own order, or the
// keys sorted once at the end.
struct Groups {
  std::optional<States> null_group;
  std::vector<std::int64_t> keys;
  States states;  // `width` per group
  std::size_t width = 0;
  // Group number + 1 per key from `dense_low` on, 0 for a key not met;
  // used until `hashed`. The span never passes the int64 ends, so a key
  // is inside it exactly when its unsigned offset is below the size.
  std::vector<std::uint32_t> dense;
  std::int64_t dense_low = 0;
  bool hashed = false;
  std::vector<std::uint32_t> slots;  // group number + 1, 0 for a free slot

  std::span<AggregateAccumulator> group_states(std::size_t g) { return std::span(states).subspan(g * width, width); }

  std::span<AggregateAccumulator> keyed(std::int64_t key, const StreamGroupByPlan& plan) {
    if (!hashed) {
      if (offset(key) >= dense.size() && !widen_dense(key)) to_hashed();
      if (!hashed) {
        std::uint32_t& held = dense[offset(key)];
        if (held == 0) held = add(key, plan);
        return group_states(held - 1);
      }
    }
    if (2 * (keys.size() + 1) > slots.size()) rehash(slots.size() * 2);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = slot_of(key) & mask;; at = (at + 1) & mask) {
      const std::uint32_t held = slots[at];
      if (held == 0) {
        slots[at] = add(key, plan);
        return group_states(keys.size() - 1);
      }
      if (keys[held - 1] == key) return group_states(held - 1);
    }
  }

  // The group numbers in ascending key order.
  std::vector<std::uint32_t> key_order() const {
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    if (!hashed) {
      for (const std::uint32_t held : dense) {
        if (held != 0) order.push_back(held - 1);
      }
      return order;
    }
    for (std::size_t g = 0; g < keys.size(); ++g) order.push_back(static_cast<std::uint32_t>(g));
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    return order;
  }

 private:
  static constexpr std::uint64_t kDenseSlack = 4096;

  std::uint64_t offset(std::int64_t key) const {
    return static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(dense_low);
  }

  // A new group for `key`; its number + 1.
  std::uint32_t add(std::int64_t key, const StreamGroupByPlan& plan) {
    keys.push_back(key);
    States fresh = initial_states(plan.aggregates);
    width = fresh.size();
    for (AggregateAccumulator& a : fresh) states.push_back(std::move(a));
    return static_cast<std::uint32_t>(keys.size());
  }

  // Widens the direct array to hold `key`, at least doubling it so keys met
  // in ascending or descending order widen it a logarithmic number of
  // times; false when the keys spread too thin for it.
  bool widen_dense(std::int64_t key) {
    const std::uint64_t groups = keys.size() + 1;
    constexpr auto kMin = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (dense.empty()) {
      dense_low = key;
      dense.assign(std::min<std::uint64_t>(63, kMax - static_cast<std::uint64_t>(key)) + 1, 0);
      return true;
    }
    const auto low = static_cast<std::uint64_t>(dense_low);
    const std::uint64_t high = low + dense.size() - 1;
    const auto k = static_cast<std::uint64_t>(key);
    const bool below = key < dense_low;
    // Unsigned differences of int64s in order are exact; sizes are kept
    // as the last offset + 1 so a span up to an int64 end cannot wrap.
    const std::uint64_t needed = below ? high - k : k - low;
    if (needed >= 4 * groups + kDenseSlack) return false;
    std::uint64_t size = std::max<std::uint64_t>(needed + 1, 2 * dense.size());
    if (below) {
      size = std::min(size - 1, high - kMin) + 1;
      const std::uint64_t new_low = high - (size - 1);
      std::vector<std::uint32_t> wider(size, 0);
      std::copy(dense.begin(), dense.end(), wider.begin() + static_cast<std::ptrdiff_t>(low - new_low));
      dense.swap(wider);
      dense_low = static_cast<std::int64_t>(new_low);
    } else {
      dense.resize(std::min(size - 1, kMax - low) + 1, 0);
    }
    return true;
  }

  void to_hashed() {
    hashed = true;
    dense = {};
    std::size_t size = 64;
    while (size < 2 * (keys.size() + 1)) size *= 2;
    rehash(size);
  }

  static std::size_t slot_of(std::int64_t key) {
    const std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  void rehash(std::size_t size) {
    std::vector<std::uint32_t> wider(std::max<std::size_t>(64, size), 0);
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
  std::size_t n = 0;
  for (const std::uint32_t g : groups.key_order()) {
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
