#include "sql/executor/order/order_keys.h"

#include <string_view>
#include <utility>

#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/row_set.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

Collation collation_of_byte(std::uint8_t byte) { return collation_from_byte(byte).value_or(Collation::Binary); }

std::uint8_t resolver_collation(const ColumnResolver& resolver, std::size_t position) {
  return collation_at(resolver.collations(), position);
}

std::optional<std::size_t> resolve_lowercased(const ColumnResolver& resolver, std::string_view name) {
  auto position = resolver.resolve(ascii_lower(name));
  if (!position) return std::nullopt;
  return *position;
}

// The position an item names by ordinal, by output name, or (when
// `bare_column`) by an expression that is a bare column; none otherwise.
std::optional<std::size_t> named_position(const OrderByItem& item, const ColumnResolver& resolver) {
  if (item.output_ordinal) return static_cast<std::size_t>(*item.output_ordinal);
  if (item.output_name) return resolve_lowercased(resolver, *item.output_name);
  if (const auto* column = item.expr.get_if<Expr::Column>()) return resolve_lowercased(resolver, column->name);
  return std::nullopt;
}

bool is_text_collation(std::uint8_t byte) {
  return byte == static_cast<std::uint8_t>(Collation::NoCase) || byte == static_cast<std::uint8_t>(Collation::Rtrim);
}

std::expected<Value, SqlError> order_key(const OrderByItem& item, std::span<const Value> row,
                                         const ColumnResolver& resolver, const json::CancelFlag* token,
                                         const SlotSource* hook) {
  if (item.output_ordinal) {
    const std::uint64_t p = *item.output_ordinal;
    if (p >= row.size()) return std::unexpected(order_by_position_error(p));
    return row[static_cast<std::size_t>(p)];
  }
  if (item.output_name) {
    auto position = resolver.resolve(ascii_lower(*item.output_name));
    if (!position) return std::unexpected(std::move(position.error()));
    if (*position >= row.size()) {
      return std::unexpected(SqlError::invalid_value("ORDER BY column `" + *item.output_name + "` is outside the row"));
    }
    return row[*position];
  }
  const EvalContext context = row_context(resolver, row, token);
  return evaluate(item.expr, EvalFrame(context, hook));
}

std::expected<std::vector<SortKey>, SqlError> sort_keys(std::span<const Row> rows, std::span<const OrderByItem> items,
                                                        const ColumnResolver& resolver, const json::CancelFlag* token,
                                                        const SlotSource* hook) {
  std::vector<SortKey> keys;
  keys.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    SortKey key;
    key.reserve(items.size());
    for (const OrderByItem& item : items) {
      ROZ_EX_TRY(value, order_key(item, rows[r], resolver, token, hook));
      key.push_back(std::move(value));
    }
    keys.push_back(std::move(key));
  }
  ROZ_EX_CHECK(check_cancel(token));
  return keys;
}

}  // namespace

std::expected<Value, SqlError> evaluate_order_key(const OrderByItem& item, std::span<const Value> row,
                                                  const ColumnResolver& resolver, const json::CancelFlag* token) {
  return order_key(item, row, resolver, token, nullptr);
}

std::expected<Value, SqlError> evaluate_order_key_with_hook(const OrderByItem& item, std::span<const Value> row,
                                                            const ColumnResolver& resolver,
                                                            const json::CancelFlag* token, const SlotSource* hook) {
  return order_key(item, row, resolver, token, hook);
}

std::expected<std::vector<SortKey>, SqlError> compute_sort_keys(std::span<const Row> rows,
                                                                std::span<const OrderByItem> items,
                                                                const ColumnResolver& resolver,
                                                                const json::CancelFlag* token) {
  return sort_keys(rows, items, resolver, token, nullptr);
}

std::expected<std::vector<SortKey>, SqlError> compute_sort_keys_with_hook(std::span<const Row> rows,
                                                                          std::span<const OrderByItem> items,
                                                                          const ColumnResolver& resolver,
                                                                          const json::CancelFlag* token,
                                                                          const SlotSource* hook) {
  return sort_keys(rows, items, resolver, token, hook);
}

std::vector<std::uint8_t> order_key_collations(std::span<const OrderByItem> items, const ColumnResolver& resolver) {
  std::vector<std::uint8_t> out;
  out.reserve(items.size());
  for (const OrderByItem& item : items) {
    if (item.output_ordinal) {
      out.push_back(resolver_collation(resolver, static_cast<std::size_t>(*item.output_ordinal)));
      continue;
    }
    if (item.output_name) {
      if (auto position = resolve_lowercased(resolver, *item.output_name)) {
        out.push_back(resolver_collation(resolver, *position));
        continue;
      }
    }
    out.push_back(static_cast<std::uint8_t>(expression_collation(item.expr, resolver).value_or(Collation::Binary)));
  }
  return out;
}

std::weak_ordering compare_sort_keys(std::span<const Value> left, std::span<const Value> right,
                                     std::span<const OrderByItem> items, std::span<const std::uint8_t> collations) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& a = left[i];
    const Value& b = right[i];
    std::weak_ordering c = compare_with_nulls(a.is_null(), b.is_null(), items[i], [&]() -> std::weak_ordering {
      if (a.kind() == ValueKind::Text && b.kind() == ValueKind::Text) {
        return compare_text_collated(collation_of_byte(collation_at(collations, i)), a.as_text(), b.as_text());
      }
      return compare_values_semantic(a, b);
    });
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

std::optional<std::size_t> single_sort_column(std::span<const OrderByItem> items, const ColumnResolver& resolver) {
  if (items.size() != 1) return std::nullopt;
  std::optional<std::size_t> p = named_position(items[0], resolver);
  if (!p || is_text_collation(resolver_collation(resolver, *p))) return std::nullopt;
  return p;
}

std::optional<std::vector<std::size_t>> sort_column_positions(std::span<const OrderByItem> items,
                                                              const ColumnResolver& resolver) {
  std::vector<std::size_t> positions;
  positions.reserve(items.size());
  for (const OrderByItem& item : items) {
    std::optional<std::size_t> p = named_position(item, resolver);
    if (!p && !item.output_ordinal && !item.output_name) {
      // A bare column under COLLATE reads the column; its collation is the item's.
      const auto* collate = item.expr.get_if<Expr::Collate>();
      const auto* column = collate == nullptr ? nullptr : collate->expr->get_if<Expr::Column>();
      if (column != nullptr) p = resolve_lowercased(resolver, column->name);
    }
    if (!p) return std::nullopt;
    positions.push_back(*p);
  }
  return positions;
}

std::optional<CollatedSortColumn> collated_sort_column(std::span<const OrderByItem> items,
                                                       const ColumnResolver& resolver) {
  if (items.size() != 1) return std::nullopt;
  const OrderByItem& item = items[0];
  if (std::optional<std::size_t> p = named_position(item, resolver)) {
    const std::uint8_t c = resolver_collation(resolver, *p);
    if (is_text_collation(c)) return CollatedSortColumn{*p, collation_of_byte(c)};
    return std::nullopt;
  }
  if (item.output_ordinal || item.output_name) return std::nullopt;
  const auto* collate = item.expr.get_if<Expr::Collate>();
  if (collate == nullptr) return std::nullopt;
  const auto* column = collate->expr->get_if<Expr::Column>();
  if (column == nullptr) return std::nullopt;
  std::optional<std::size_t> p = resolve_lowercased(resolver, column->name);
  if (!p) return std::nullopt;
  return CollatedSortColumn{*p, collate->collation};
}

CollationSortKey collation_sort_key(const Value& value, Collation collation) {
  if (value.is_null()) return {};
  if (value.kind() != ValueKind::Text) return {CollationSortKey::Kind::NotText, {}};
  std::string scratch;
  std::string_view folded = collation_fold_text(value.as_text(), static_cast<std::uint8_t>(collation), scratch);
  return {CollationSortKey::Kind::Text, std::string(folded)};
}

std::expected<std::vector<CollationSortKey>, SqlError> collation_sort_keys(std::span<const Row> rows,
                                                                          std::size_t position, Collation collation,
                                                                          const json::CancelFlag* token) {
  std::vector<CollationSortKey> keys;
  keys.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    keys.push_back(collation_sort_key(rows[r][position], collation));
  }
  ROZ_EX_CHECK(check_cancel(token));
  return keys;
}

std::expected<Value, SqlError> order_key_before_projection(const OrderByItem& item, const EvalFrame& frame) {
  if (item.output_ordinal || item.output_name) return Value();
  return evaluate(item.expr, frame);
}

std::expected<std::uint8_t, SqlError> order_key_collation_for_output(const OrderByItem& item,
                                                                     const ColumnResolver& output_resolver,
                                                                     const ColumnResolver& source_resolver) {
  ROZ_EX_TRY(position, resolve_order_by_key(item, output_resolver));
  if (position) return resolver_collation(output_resolver, *position);
  return static_cast<std::uint8_t>(expression_collation(item.expr, source_resolver).value_or(Collation::Binary));
}

}  // namespace roz::sql
