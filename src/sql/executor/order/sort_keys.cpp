#include "sql/executor/order/sort_keys.h"

#include <optional>
#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/query/output_columns.h"

namespace roz::sql {

std::expected<std::vector<SortKey>, SqlError> input_sort_keys(std::span<const Row> rows,
                                                              std::span<const OrderByItem> items,
                                                              const ColumnResolver& input_resolver,
                                                              const json::CancelFlag* token, const SlotSource* hook) {
  std::vector<SortKey> keys;
  keys.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    const EvalContext context = row_context(input_resolver, rows[r], token);
    const EvalFrame frame(context, hook);
    SortKey key;
    key.reserve(items.size());
    for (const OrderByItem& item : items) {
      ROZ_EX_TRY(value, order_key_before_projection(item, frame));
      key.push_back(std::move(value));
    }
    keys.push_back(std::move(key));
  }
  ROZ_EX_CHECK(check_cancel(token));
  return keys;
}

std::expected<void, SqlError> fill_output_sort_keys(std::vector<SortKey>& keys, std::span<const Row> projected,
                                                    std::span<const OrderByItem> items,
                                                    std::span<const ColumnDef> output_columns,
                                                    const json::CancelFlag* token) {
  const ColumnResolver resolver(output_columns);
  std::vector<std::pair<std::size_t, std::size_t>> filled;  // (item, output column)
  for (std::size_t i = 0; i < items.size(); ++i) {
    ROZ_EX_TRY(position, resolve_order_by_key(items[i], resolver));
    if (position) filled.emplace_back(i, *position);
  }
  const std::size_t n = std::min(keys.size(), projected.size());
  for (std::size_t r = 0; r < n; ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    if (keys[r].size() != items.size()) {
      return std::unexpected(SqlError::internal_fault("ORDER BY key vector of the wrong length"));
    }
    for (const auto& [item, column] : filled) {
      keys[r][item] = column < projected[r].size() ? projected[r][column] : Value();
    }
  }
  return check_cancel(token);
}

std::expected<std::vector<std::uint8_t>, SqlError> sort_key_collations(std::span<const OrderByItem> items,
                                                                       std::span<const ColumnDef> input_columns,
                                                                       std::span<const ColumnDef> output_columns) {
  const ColumnResolver input(input_columns);
  const ColumnResolver output(output_columns);
  std::vector<std::uint8_t> out;
  out.reserve(items.size());
  for (const OrderByItem& item : items) {
    ROZ_EX_TRY(byte, order_key_collation_for_output(item, output, input));
    out.push_back(byte);
  }
  return out;
}

std::expected<void, SqlError> retain_first_distinct(std::vector<Row>& rows, RowKeySet& set,
                                                    std::vector<SortKey>* keys, std::vector<SortKey>& kept_keys,
                                                    const json::CancelFlag* token) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    if (!set.insert(rows[i])) continue;
    if (keys != nullptr && i < keys->size()) kept_keys.push_back(std::move((*keys)[i]));
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

}  // namespace roz::sql
