#include "sql/executor/grouping/grouping.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/row_key_set.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/ascii_text.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

// Hoisted subqueries of HAVING's second attempt read the group's input row;
// every other slot comes from the output row.
class GroupInputSlots final : public SlotSource {
 public:
  GroupInputSlots(const SlotSource& hook, const EvalContext& input) : hook_(hook), input_(input) {}
  std::expected<std::optional<Value>, SqlError> slot_value(std::uint64_t slot, const EvalContext&) const override {
    return hook_.slot_value(slot, input_);
  }

 private:
  const SlotSource& hook_;
  const EvalContext& input_;
};

}  // namespace

std::expected<const Expr*, SqlError> resolve_group_by_key(const Expr& item, std::span<const SelectColumn> select_list,
                                                          const ColumnResolver& input_resolver) {
  if (const auto* literal = item.get_if<Expr::Literal>(); literal && literal->value.kind() == ValueKind::Integer) {
    const std::int64_t p = literal->value.as_integer();
    if (p < 1 || static_cast<std::uint64_t>(p) > select_list.size()) {
      return std::unexpected(SqlError::invalid_value("GROUP BY position " + std::to_string(p) + " out of range"));
    }
    const auto* chosen = select_list[static_cast<std::size_t>(p - 1)].get_if<SelectColumn::ExprItem>();
    if (chosen == nullptr) return std::unexpected(SqlError::unsupported("GROUP BY position references SELECT *"));
    return &chosen->expr;
  }
  if (const auto* column = item.get_if<Expr::Column>()) {
    if (input_resolver.resolve(ascii_lower(column->name))) return &item;
    for (const SelectColumn& c : select_list) {
      const auto* e = c.get_if<SelectColumn::ExprItem>();
      if (e != nullptr && e->alias && equals_ignoring_ascii_case(*e->alias, column->name)) return &e->expr;
    }
  }
  return &item;
}

std::expected<std::vector<const Expr*>, SqlError> resolve_group_by_keys(std::span<const Expr> group_by,
                                                                        std::span<const SelectColumn> select_list,
                                                                        const ColumnResolver& input_resolver) {
  std::vector<const Expr*> keys;
  keys.reserve(group_by.size());
  for (const Expr& item : group_by) {
    ROZ_EX_TRY(key, resolve_group_by_key(item, select_list, input_resolver));
    keys.push_back(key);
  }
  return keys;
}

std::expected<std::vector<Group>, SqlError> group_rows(std::span<const Row> rows, std::span<const Expr* const> keys,
                                                       const ColumnResolver& resolver, const json::CancelFlag* token,
                                                       const SlotSource* hook) {
  if (keys.empty()) {
    Group all;
    all.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ROZ_EX_CHECK(check_cancel_at(token, r));
      all.push_back(&rows[r]);
    }
    ROZ_EX_CHECK(check_cancel(token));
    std::vector<Group> groups;
    groups.push_back(std::move(all));
    return groups;
  }
  std::vector<std::uint8_t> collations;
  for (const Expr* key : keys) {
    collations.push_back(static_cast<std::uint8_t>(expression_collation(*key, resolver).value_or(Collation::Binary)));
  }
  // Groups are found by hashing their keys in an open-addressing table of
  // (hash tag, group) slots, the keys held side by side in one vector; each
  // row is given its group's number, and the groups, sized by a count, are
  // filled once and sorted into the structural key order. Keys are computed
  // for a batch of rows and their slots fetched ahead, since with many groups
  // the table's reads are what the grouping waits for.
  const std::size_t width = keys.size();
  struct Slot {
    std::uint32_t tag = 0;    // the hash's high half
    std::uint32_t group = 0;  // group number + 1, 0 for a free slot
  };
  std::vector<Slot> slots(64);
  std::vector<std::uint64_t> hashes;  // per group
  std::vector<Value> group_keys;      // `width` per group
  std::vector<std::uint32_t> row_group(rows.size());
  std::vector<std::size_t> sizes;     // rows per group
  auto slot_of = [&](const Value* key, std::uint64_t hash) {
    const std::size_t mask = slots.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots[at];
      if (slot.group == 0) return at;
      if (slot.tag != tag) continue;
      const Value* held = group_keys.data() + (slot.group - 1) * width;
      bool same = true;
      for (std::size_t k = 0; k < width && same; ++k) same = held[k].eq(key[k]);
      if (same) return at;
    }
  };
  auto grow = [&]() {
    std::vector<Slot> wider(slots.size() * 2);
    const std::size_t mask = wider.size() - 1;
    for (std::size_t g = 0; g < hashes.size(); ++g) {
      std::size_t at = static_cast<std::size_t>(hashes[g]) & mask;
      while (wider[at].group != 0) at = (at + 1) & mask;
      wider[at] = {static_cast<std::uint32_t>(hashes[g] >> 32), static_cast<std::uint32_t>(g + 1)};
    }
    slots.swap(wider);
  };
  constexpr std::size_t kBatch = 16;
  std::vector<Value> batch(kBatch * width);
  std::uint64_t batch_hashes[kBatch];
  for (std::size_t start = 0; start < rows.size(); start += kBatch) {
    const std::size_t end = std::min(rows.size(), start + kBatch);
    for (std::size_t r = start; r < end; ++r) {
      ROZ_EX_CHECK(check_cancel_at(token, r));
      const EvalContext context = row_context(resolver, rows[r], token);
      const EvalFrame frame(context, hook);
      Value* key = batch.data() + (r - start) * width;
      for (std::size_t k = 0; k < width; ++k) {
        ROZ_EX_TRY(value, evaluate(*keys[k], frame));
        key[k] = collation_key_value(value, collations[k]);
      }
      const std::uint64_t hash = RowHash{}(std::span<const Value>(key, width));
      batch_hashes[r - start] = hash;
      __builtin_prefetch(&slots[static_cast<std::size_t>(hash) & (slots.size() - 1)]);
    }
    for (std::size_t r = start; r < end; ++r) {
      Value* key = batch.data() + (r - start) * width;
      const std::uint64_t hash = batch_hashes[r - start];
      Slot* slot = &slots[slot_of(key, hash)];
      if (slot->group == 0) {
        if (2 * (hashes.size() + 1) > slots.size()) {
          grow();
          slot = &slots[slot_of(key, hash)];
        }
        *slot = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(hashes.size() + 1)};
        hashes.push_back(hash);
        for (std::size_t k = 0; k < width; ++k) group_keys.push_back(std::move(key[k]));
        sizes.push_back(0);
      }
      row_group[r] = slot->group - 1;
      ++sizes[slot->group - 1];
    }
  }
  std::vector<Group> groups(sizes.size());
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].reserve(sizes[g]);
  for (std::size_t r = 0; r < rows.size(); ++r) groups[row_group[r]].push_back(&rows[r]);
  std::vector<std::size_t> order(groups.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_value_slices(std::span<const Value>(group_keys).subspan(a * width, width),
                                std::span<const Value>(group_keys).subspan(b * width, width)) < 0;
  });
  std::vector<Group> sorted;
  sorted.reserve(groups.size());
  for (const std::size_t g : order) sorted.push_back(std::move(groups[g]));
  return sorted;
}

std::expected<Value, SqlError> eval_group_expr(const Expr& expr, const ColumnResolver& resolver, GroupRows group,
                                               std::size_t row_width, const json::CancelFlag* token,
                                               const SlotSource* hook) {
  ROZ_EX_CHECK(check_cancel(token));
  // A select item that is one aggregate call is its value: no copy of the
  // expression to substitute it in.
  if (expr.kind() == ExprKind::CountStar) return Value::integer(static_cast<std::int64_t>(group.size()));
  if (const auto* call = expr.get_if<Expr::Function>(); call && is_aggregate_function(call->name, call->args.size())) {
    return build_aggregate(call->name, call->args, call->distinct, call->filter.get(), resolver, group, token, hook);
  }
  std::optional<Expr> substituted;
  if (contains_aggregate(expr, false)) {
    ROZ_EX_TRY(rewritten, substitute_aggregates(expr, resolver, group, token, hook));
    substituted = std::move(rewritten);
  }
  const Row nulls = group.empty() ? Row(row_width) : Row();
  const EvalContext context =
      row_context(resolver, group.empty() ? std::span<const Value>(nulls) : std::span<const Value>(*group.front()), token);
  return evaluate(substituted ? *substituted : expr, EvalFrame(context, hook));
}

std::expected<Value, SqlError> having_over_output_row(const Expr& having, const ColumnResolver& output_resolver,
                                                      std::span<const Value> output_row,
                                                      const ColumnResolver& input_resolver, GroupRows group,
                                                      std::size_t input_width, const json::CancelFlag* token,
                                                      const SlotSource* hook) {
  const EvalContext output = row_context(output_resolver, output_row, token);
  if (hook == nullptr) return evaluate(having, output);
  const Row nulls = group.empty() ? Row(input_width) : Row();
  const EvalContext input = row_context(
      input_resolver, group.empty() ? std::span<const Value>(nulls) : std::span<const Value>(*group.front()), token);
  const GroupInputSlots slots(*hook, input);
  return evaluate(having, EvalFrame(output, &slots));
}

}  // namespace roz::sql
