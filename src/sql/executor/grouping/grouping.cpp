#include "sql/executor/grouping/grouping.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/group_table.h"
#include "sql/executor/row_key_set.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/ascii_text.h"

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
  // Each row is given its group's number in the group table (grouped a
  // batch of rows at a time, their slots fetched ahead), and the groups,
  // sized by a count, are filled once in key order.
  const std::size_t width = keys.size();
  GroupTable table(width);
  std::vector<std::uint32_t> row_group(rows.size());
  std::vector<std::size_t> sizes;  // rows per group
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
      batch_hashes[r - start] = GroupTable::hash_of(std::span<const Value>(key, width));
      table.prefetch(batch_hashes[r - start]);
    }
    for (std::size_t r = start; r < end; ++r) {
      const auto [group, fresh] =
          table.find_or_add(std::span<Value>(batch.data() + (r - start) * width, width), batch_hashes[r - start]);
      if (fresh) sizes.push_back(0);
      row_group[r] = group;
      ++sizes[group];
    }
  }
  const std::vector<std::uint32_t> order = table.key_order();
  std::vector<std::uint32_t> rank(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
  std::vector<Group> sorted(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) sorted[i].reserve(sizes[order[i]]);
  for (std::size_t r = 0; r < rows.size(); ++r) sorted[rank[row_group[r]]].push_back(&rows[r]);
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
