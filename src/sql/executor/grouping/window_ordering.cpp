#include "sql/executor/grouping/window_ordering.h"

#include <algorithm>

#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/order/encoded_sort.h"
#include "sql/executor/order/order_keys.h"
#include "sql/executor/row_set.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

// One sort key of an ordering that plain columns describe.
struct KeyEntry {
  std::uint64_t column = 0;
  std::uint8_t collation = 0;
  bool descending = false;
  bool nulls_first = true;
  friend bool operator==(const KeyEntry&, const KeyEntry&) = default;
};

struct OrderingKey {
  std::vector<KeyEntry> entries;
  std::size_t partition_keys = 0;
  friend bool operator==(const OrderingKey&, const OrderingKey&) = default;
};

std::optional<std::uint64_t> resolve_key_column(const Expr& expr, const ColumnResolver& resolver) {
  const Expr* e = &expr;
  while (const auto* collate = e->get_if<Expr::Collate>()) e = collate->expr.get();
  if (const auto* ref = e->get_if<Expr::InputRef>()) return ref->index;
  if (const auto* column = e->get_if<Expr::Column>()) {
    if (auto p = resolver.resolve(ascii_lower(column->name))) return *p;
  }
  return std::nullopt;
}

std::uint8_t key_collation(const Expr& expr, const ColumnResolver& resolver) {
  return static_cast<std::uint8_t>(expression_collation(expr, resolver).value_or(Collation::Binary));
}

std::optional<OrderingKey> ordering_key(const WindowKeys& window, const ColumnResolver& resolver) {
  OrderingKey key;
  key.partition_keys = window.partition_by.size();
  for (const Expr& e : window.partition_by) {
    std::optional<std::uint64_t> column = resolve_key_column(e, resolver);
    if (!column) return std::nullopt;
    key.entries.push_back({*column, key_collation(e, resolver), false, true});
  }
  for (const OrderByItem& item : window.order_by) {
    std::optional<std::uint64_t> column = resolve_key_column(item.expr, resolver);
    if (!column) return std::nullopt;
    key.entries.push_back({*column, key_collation(item.expr, resolver), item.descending, effective_nulls_first(item)});
  }
  return key;
}

bool values_equal(const Value& a, const Value& b, std::uint8_t collation) {
  if (a.kind() == ValueKind::Text && b.kind() == ValueKind::Text) {
    return compare_text_collated(collation_from_byte(collation).value_or(Collation::Binary), a.as_text(),
                                 b.as_text()) == 0;
  }
  return compare_values_semantic(a, b) == 0;
}

}  // namespace

WindowOrderings group_window_orderings(std::span<const WindowKeys> windows, const ColumnResolver& resolver) {
  WindowOrderings out;
  std::vector<std::optional<OrderingKey>> keys;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    std::optional<OrderingKey> key = ordering_key(windows[w], resolver);
    std::optional<std::size_t> shared;
    if (key) {
      for (std::size_t o = 0; o < keys.size(); ++o) {
        if (keys[o] && *keys[o] == *key) {
          shared = o;
          break;
        }
      }
    }
    if (!shared) {
      shared = out.orderings.size();
      out.orderings.emplace_back();
      keys.push_back(std::move(key));
    }
    out.orderings[*shared].last_user = w;
    out.of_window.push_back(*shared);
  }
  return out;
}

std::expected<std::size_t, SqlError> window_matrix_size(std::size_t rows, std::size_t columns) {
  std::size_t size = 0;
  if (__builtin_mul_overflow(rows, columns, &size)) {
    return std::unexpected(SqlError::invalid_value("window temporary size overflow"));
  }
  return size;
}

std::expected<void, SqlError> prepare_window_ordering(WindowOrdering& ordering, const WindowKeys& window,
                                                      std::span<const Row> rows, const ColumnResolver& resolver,
                                                      const json::CancelFlag* token, const TimeZone* session_zone,
                                                      const SlotSource* hook) {
  if (ordering.prepared) return {};
  // The sort items: PARTITION BY ascending with NULLs first, then ORDER BY;
  // only their directions are read, the keys are evaluated from `window`.
  std::vector<OrderByItem> directions;
  std::vector<const Expr*> exprs;
  std::vector<std::uint8_t> collations;
  for (const Expr& e : window.partition_by) {
    OrderByItem item;
    item.nulls_first = true;
    directions.push_back(std::move(item));
    exprs.push_back(&e);
    collations.push_back(key_collation(e, resolver));
  }
  for (const OrderByItem& written : window.order_by) {
    OrderByItem item;
    item.descending = written.descending;
    item.nulls_first = written.nulls_first;
    directions.push_back(std::move(item));
    exprs.push_back(&written.expr);
    collations.push_back(key_collation(written.expr, resolver));
  }
  const std::size_t n = rows.size();
  const std::size_t key_count = exprs.size();
  ROZ_EX_TRY(size, window_matrix_size(n, key_count));
  std::vector<Value> keys;
  keys.reserve(size);
  for (std::size_t r = 0; r < n; ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    EvalContext context = row_context(resolver, rows[r], token);
    context.session_zone = session_zone;
    const EvalFrame frame(context, hook);
    for (const Expr* e : exprs) {
      ROZ_EX_TRY(value, evaluate(*e, frame));
      keys.push_back(std::move(value));
    }
  }
  auto row_keys = [&](std::uint64_t r) {
    return std::span<const Value>(keys).subspan(static_cast<std::size_t>(r) * key_count, key_count);
  };
  auto less = [&](std::uint64_t a, std::uint64_t b) {
    return compare_sort_keys(row_keys(a), row_keys(b), directions, collations) < 0;
  };
  std::optional<std::expected<Permutation, SqlError>> encoded;
  if (key_count > 0) encoded = encoded_sort_by_matrix(keys, directions, collations, token);
  ROZ_EX_TRY(permutation, encoded ? std::move(*encoded) : cancellable_permutation_sort(n, less, token));

  std::vector<std::pair<std::size_t, std::size_t>> partitions;
  const std::size_t partition_keys = window.partition_by.size();
  const std::span<const std::uint8_t> partition_collations = std::span<const std::uint8_t>(collations).first(partition_keys);
  std::size_t start = 0;
  for (std::size_t i = 1; partition_keys > 0 && i < n; ++i) {
    if (i % 256 == 0) ROZ_EX_CHECK(check_cancel(token));
    if (!order_keys_equal(row_keys(permutation[i - 1]).first(partition_keys),
                          row_keys(permutation[i]).first(partition_keys), partition_collations)) {
      partitions.emplace_back(start, i);
      start = i;
    }
  }
  partitions.emplace_back(start, n);

  ordering.rows = n;
  ordering.permutation = std::move(permutation);
  ordering.keys = std::move(keys);
  ordering.key_count = key_count;
  ordering.collations = std::move(collations);
  ordering.partition_keys = partition_keys;
  ordering.partitions = std::move(partitions);
  ordering.prepared = true;
  return {};
}

void release_window_ordering(WindowOrdering& ordering) {
  const std::size_t last_user = ordering.last_user;
  ordering = WindowOrdering{};
  ordering.last_user = last_user;
}

bool order_keys_equal(std::span<const Value> left, std::span<const Value> right,
                      std::span<const std::uint8_t> collations) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!values_equal(left[i], right[i], collation_at(collations, i))) return false;
  }
  return true;
}

std::expected<PeerTable, SqlError> peer_groups(std::span<const std::uint64_t> positions, const WindowOrdering& ordering,
                                               std::size_t first_order_key, const json::CancelFlag* token) {
  const std::size_t n = positions.size();
  const std::size_t order_keys = ordering.key_count - first_order_key;
  const std::span<const std::uint8_t> collations = std::span<const std::uint8_t>(ordering.collations).subspan(first_order_key);
  PeerTable peers(n);
  std::size_t first = 0;
  auto close = [&](std::size_t end) {
    for (std::size_t j = first; j < end; ++j) peers[j] = {first, end - 1};
  };
  for (std::size_t i = 1; i < n; ++i) {
    if (i % 256 == 0) ROZ_EX_CHECK(check_cancel(token));
    if (order_keys == 0) continue;
    if (!order_keys_equal(ordering.row_keys(positions[i - 1]).subspan(first_order_key),
                          ordering.row_keys(positions[i]).subspan(first_order_key), collations)) {
      close(i);
      first = i;
    }
  }
  close(n);
  return peers;
}

std::pair<std::size_t, std::size_t> frame_bounds(const ResolvedFrame& frame, std::size_t p, std::size_t n,
                                                 const PeerTable& peers) {
  if (n == 0) return {0, 0};
  std::size_t start = 0;
  std::size_t end = n;
  auto clamp = [n](__int128 x) { return static_cast<std::size_t>(std::clamp<__int128>(x, 0, static_cast<__int128>(n))); };
  switch (frame.kind) {
    case ResolvedFrame::Kind::Rows:
      if (frame.start) start = clamp(static_cast<__int128>(p) + *frame.start);
      if (frame.end) end = clamp(static_cast<__int128>(p) + *frame.end + 1);
      break;
    case ResolvedFrame::Kind::Range:
      if (!frame.start_unbounded) start = peers[p].first;
      if (!frame.end_unbounded) end = peers[p].second + 1;
      break;
    case ResolvedFrame::Kind::NotConsumed: break;
  }
  return {start, std::max(start, end)};
}

}  // namespace roz::sql
