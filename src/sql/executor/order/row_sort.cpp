#include "sql/executor/order/row_sort.h"

#include <algorithm>
#include <utility>

#include "sql/executor/order/encoded_sort.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/query/output_columns.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

std::expected<void, SqlError> check_positions(std::span<const OrderByItem> items, std::size_t column_count) {
  for (const OrderByItem& item : items) {
    if (item.output_ordinal && *item.output_ordinal >= column_count) {
      return std::unexpected(order_by_position_error(*item.output_ordinal));
    }
  }
  return {};
}

// Sorts the permutation under `compare` and moves the rows: all of them when
// `k` is not below the row count, else the first k after a selection.
template <class Compare>
std::expected<void, SqlError> sort_permutation_and_move(std::vector<Row>& rows, Compare& compare, std::uint64_t k,
                                                        const json::CancelFlag* token) {
  const std::size_t n = rows.size();
  Permutation permutation = identity_permutation(n);
  auto less = [&compare](std::uint64_t a, std::uint64_t b) { return compare(a, b) < 0; };
  std::size_t moved = n;
  std::span<std::uint64_t> sorted(permutation);
  if (k < n) {
    moved = static_cast<std::size_t>(k);
    if (moved > 0) ROZ_EX_CHECK(select_top_k(sorted, moved - 1, compare, token));
    sorted = sorted.first(moved);
  }
  if (token == nullptr) {
    stable_sort_permutation(sorted, less);
  } else {
    ROZ_EX_CHECK(sort_permutation_in_runs(sorted, less, token));
  }
  ROZ_EX_CHECK(check_cancel(token));
  return apply_row_permutation(rows, permutation, moved, token);
}

// A full sort by one column whose values are all INTEGERs or NULLs, on
// (key, row) pairs held side by side, so that no comparison reads a row:
// the key is the value with its sign bit flipped (inverted for DESC), so
// that unsigned order is the wanted order, and the row number breaks ties,
// which keeps equal values in input order as the stable sort does. NULLs
// go first or last as the item places them, in input order. Sorted in runs
// between which the token is read, then merged pairwise. None when another
// kind of value is met.
std::optional<std::expected<void, SqlError>> sort_by_integer_column(std::vector<Row>& rows, std::size_t column,
                                                                    const OrderByItem& item,
                                                                    const json::CancelFlag* token) {
  struct Entry {
    std::uint64_t key;
    std::uint64_t row;
  };
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  Permutation nulls;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Value& v = rows[r][column];
    if (v.is_null()) {
      nulls.push_back(r);
      continue;
    }
    if (v.kind() != ValueKind::Integer) return std::nullopt;
    const std::uint64_t key = static_cast<std::uint64_t>(v.as_integer()) ^ (std::uint64_t{1} << 63);
    entries.push_back({item.descending ? ~key : key, r});
  }
  auto less = [](const Entry& a, const Entry& b) { return a.key < b.key || (a.key == b.key && a.row < b.row); };
  if (auto ok = sort_entries_in_runs(entries, less, token); !ok) return ok;
  Permutation permutation;
  permutation.reserve(rows.size());
  const bool nulls_first = effective_nulls_first(item);
  if (nulls_first) permutation.insert(permutation.end(), nulls.begin(), nulls.end());
  for (const Entry& e : entries) permutation.push_back(e.row);
  if (!nulls_first) permutation.insert(permutation.end(), nulls.begin(), nulls.end());
  return apply_row_permutation(rows, permutation, rows.size(), token);
}

// Moves the rows into the order of an encoded sort.
std::expected<void, SqlError> move_to(std::vector<Row>& rows, std::expected<Permutation, SqlError> sorted,
                                      const json::CancelFlag* token) {
  ROZ_EX_TRY(permutation, std::move(sorted));
  return apply_row_permutation(rows, permutation, rows.size(), token);
}

std::expected<void, SqlError> sort_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys,
                                           std::span<const OrderByItem> items, std::span<const std::uint8_t> collations,
                                           std::uint64_t k, const json::CancelFlag* token) {
  ROZ_EX_CHECK(check_cancel(token));
  if (k >= rows.size() && keys.size() == rows.size()) {
    if (auto sorted = encoded_sort_by_keys(keys, items, collations, token)) return move_to(rows, std::move(*sorted), token);
  }
  auto compare = [&](std::uint64_t a, std::uint64_t b) {
    return compare_sort_keys(keys[a], keys[b], items, collations);
  };
  return sort_permutation_and_move(rows, compare, k, token);
}

// The choice of comparison without a hook: the two single-column shortcuts,
// else key vectors.
std::expected<void, SqlError> sort_without_hook(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                                const ColumnResolver& resolver, std::size_t column_count,
                                                std::uint64_t k, const json::CancelFlag* token) {
  ROZ_EX_CHECK(check_positions(items, column_count));
  if (rows.empty()) return {};
  if (k >= rows.size()) {
    if (std::optional<std::size_t> p = single_sort_column(items, resolver)) {
      if (auto sorted = sort_by_integer_column(rows, *p, items[0], token)) return std::move(*sorted);
    }
    if (std::optional<std::vector<std::size_t>> positions = sort_column_positions(items, resolver)) {
      const std::vector<std::uint8_t> collations = order_key_collations(items, resolver);
      if (auto sorted = encoded_sort_by_columns(rows, *positions, items, collations, token)) {
        return move_to(rows, std::move(*sorted), token);
      }
    }
  }
  if (std::optional<std::size_t> p = single_sort_column(items, resolver)) {
    const OrderByItem& item = items[0];
    const std::size_t column = *p;
    auto compare = [&](std::uint64_t a, std::uint64_t b) {
      const Value& x = rows[a][column];
      const Value& y = rows[b][column];
      return compare_with_nulls(x.is_null(), y.is_null(), item,
                                [&]() -> std::weak_ordering { return compare_values_semantic(x, y); });
    };
    return sort_permutation_and_move(rows, compare, k, token);
  }
  if (std::optional<CollatedSortColumn> collated = collated_sort_column(items, resolver)) {
    ROZ_EX_TRY(folded, collation_sort_keys(rows, collated->position, collated->collation, token));
    const OrderByItem& item = items[0];
    const std::size_t column = collated->position;
    auto compare = [&](std::uint64_t a, std::uint64_t b) {
      const CollationSortKey& x = folded[a];
      const CollationSortKey& y = folded[b];
      return compare_with_nulls(x.kind == CollationSortKey::Kind::Null, y.kind == CollationSortKey::Kind::Null, item,
                                [&]() -> std::weak_ordering {
                                  if (x.kind == CollationSortKey::Kind::NotText ||
                                      y.kind == CollationSortKey::Kind::NotText) {
                                    return compare_values_semantic(rows[a][column], rows[b][column]);
                                  }
                                  return x.bytes <=> y.bytes;
                                });
    };
    return sort_permutation_and_move(rows, compare, k, token);
  }
  ROZ_EX_TRY(keys, compute_sort_keys(rows, items, resolver, token));
  const std::vector<std::uint8_t> collations = order_key_collations(items, resolver);
  return sort_by_keys(rows, keys, items, collations, k, token);
}

std::expected<void, SqlError> sort_with_hook(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                             const ColumnResolver& resolver, std::uint64_t k,
                                             const json::CancelFlag* token, const SlotSource* hook) {
  ROZ_EX_TRY(keys, compute_sort_keys_with_hook(rows, items, resolver, token, hook));
  const std::vector<std::uint8_t> collations = order_key_collations(items, resolver);
  return sort_by_keys(rows, keys, items, collations, k, token);
}

std::expected<void, SqlError> sort_on(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                      const ColumnResolver& resolver, std::uint64_t k, const json::CancelFlag* token,
                                      const SlotSource* hook) {
  if (hook != nullptr) return sort_with_hook(rows, items, resolver, k, token, hook);
  return sort_without_hook(rows, items, resolver, resolver.column_count(), k, token);
}

constexpr std::uint64_t kAllRows = ~std::uint64_t{0};

std::expected<void, SqlError> sort_and_limit(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                             const ColumnResolver& resolver, const std::optional<Expr>& limit,
                                             const std::optional<Expr>& offset, const json::CancelFlag* token,
                                             const SlotSource* hook) {
  if (!items.empty()) {
    std::uint64_t k = kAllRows;
    if (limit) {
      ROZ_EX_TRY(budget, ordered_row_budget(*limit, offset ? &*offset : nullptr, token));
      k = budget;
    }
    if (k == 0) {
      rows.clear();
    } else {
      ROZ_EX_CHECK(sort_on(rows, items, resolver, k, token, hook));
      truncate_rows(rows, k);
    }
  }
  return apply_offset_limit(rows, limit, offset, token);
}

}  // namespace

std::expected<void, SqlError> order_rows(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                         std::span<const ColumnDef> columns, const json::CancelFlag* token) {
  return order_rows_with_hook(rows, items, columns, token, nullptr);
}

std::expected<void, SqlError> order_rows_with_hook(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                                   std::span<const ColumnDef> columns,
                                                   const json::CancelFlag* token, const SlotSource* hook) {
  return sort_on(rows, items, ColumnResolver(columns), kAllRows, token, hook);
}

std::expected<void, SqlError> sort_rows(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                        std::span<const ColumnDef> columns, std::uint64_t k,
                                        const json::CancelFlag* token, const SlotSource* hook) {
  return sort_on(rows, items, ColumnResolver(columns), k, token, hook);
}

std::expected<void, SqlError> partial_sort_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys,
                                                   std::span<const OrderByItem> items,
                                                   std::span<const std::uint8_t> collations, std::uint64_t k,
                                                   const json::CancelFlag* token) {
  return sort_by_keys(rows, keys, items, collations, k, token);
}

std::expected<void, SqlError> sort_rows_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys,
                                                std::span<const OrderByItem> items,
                                                std::span<const std::uint8_t> collations,
                                                const json::CancelFlag* token) {
  return sort_by_keys(rows, keys, items, collations, kAllRows, token);
}

std::expected<void, SqlError> apply_row_permutation(std::vector<Row>& rows, std::span<const std::uint64_t> permutation,
                                                    std::size_t n, const json::CancelFlag* token) {
  std::vector<Row> taken;
  taken.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    if ((j & 0xFF) == 0 && token_is_set(token)) {
      // Back where they were: a cancelled sort leaves the rows unchanged.
      for (std::size_t back = 0; back < taken.size(); ++back) rows[permutation[back]] = std::move(taken[back]);
      return std::unexpected(SqlError::interrupted());
    }
    taken.push_back(std::move(rows[permutation[j]]));
  }
  if (token_is_set(token)) {
    for (std::size_t back = 0; back < taken.size(); ++back) rows[permutation[back]] = std::move(taken[back]);
    return std::unexpected(SqlError::interrupted());
  }
  for (std::size_t j = 0; j < n; ++j) rows[j] = std::move(taken[j]);
  return {};
}

std::expected<void, SqlError> sort_and_limit_rows(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                                  std::span<const ColumnDef> columns, const std::optional<Expr>& limit,
                                                  const std::optional<Expr>& offset, const json::CancelFlag* token,
                                                  const SlotSource* hook) {
  if (items.empty()) return apply_offset_limit(rows, limit, offset, token);
  return sort_and_limit(rows, items, ColumnResolver(columns), limit, offset, token, hook);
}

std::expected<void, SqlError> sort_and_limit_row_set(RowSet& set, std::span<const OrderByItem> items,
                                                     const std::optional<Expr>& limit,
                                                     const std::optional<Expr>& offset,
                                                     const json::CancelFlag* token) {
  ColumnResolver resolver;
  for (std::size_t i = 0; i < set.columns.size(); ++i) {
    resolver.add_column(set.columns[i], collation_from_byte(collation_at(set.collations, i)).value_or(Collation::Binary));
  }
  return sort_and_limit(set.rows, items, resolver, limit, offset, token, nullptr);
}

}  // namespace roz::sql
