#include "sql/executor/subquery/keyed_seek.h"

#include <algorithm>

#include "sql/executor/exec_support.h"
#include "sql/executor/subquery/key_index_seek.h"

namespace roz::sql {

KeyedSeek::KeyedSeek(const KeyedSubqueryShape& shape, IntegerKeySeeks seeks, std::uint64_t budget)
    : seeks_(std::move(seeks)), seeks_left_(budget) {
  if (shape.scalar) resolver_.emplace(shape.columns);
}

std::expected<KeyedSeek, SqlError> KeyedSeek::start(txn::ReadTxn& read, const KeyedSubqueryShape& shape) {
  ROZ_EX_TRY(rows, stored_row_count(read, shape.key_seek->table));
  ROZ_EX_TRY(seeks, IntegerKeySeeks::open(read, *shape.key_seek));
  return KeyedSeek(shape, std::move(seeks), std::max<std::uint64_t>(rows / 32, 16));
}

std::optional<std::optional<std::int64_t>> KeyedSeek::take(const KeyedSubqueryShape& shape,
                                                            std::span<const Value> row) {
  const std::size_t position = shape.keys.columns[0].probe_position;
  if (seeks_left_ == 0 || position >= row.size()) return std::nullopt;
  const Value& key = row[position];
  if (key.is_null()) return std::optional<std::int64_t>();
  if (key.kind() != ValueKind::Integer) return std::nullopt;
  --seeks_left_;
  return std::optional<std::int64_t>(key.as_integer());
}

std::expected<Value, SqlError> KeyedSeek::exists(const KeyedSubqueryShape& shape, std::optional<std::int64_t> key) {
  if (!key) return Value::boolean(shape.negated);
  ROZ_EX_TRY(found, seeks_.holds(*key));
  return Value::boolean(found != shape.negated);
}

std::expected<std::span<Row>, SqlError> KeyedSeek::read_rows(const KeyedSubqueryShape& shape,
                                                             std::optional<std::int64_t> key) {
  if (!key) return std::span<Row>();
  if (!shape.seek_plan) return std::unexpected(SqlError::internal_fault("a row seek without its decode plan"));
  return seeks_.rows(*shape.seek_plan, *key);
}

std::expected<Value, SqlError> KeyedSeek::scalar(const KeyedSubqueryShape& shape, std::optional<std::int64_t> key,
                                                 const json::CancelFlag* cancel) {
  ROZ_EX_TRY(rows, read_rows(shape, key));
  return scalar_over_(rows, shape, *resolver_, cancel);
}

std::expected<Value, SqlError> KeyedSeek::in(const KeyedSubqueryShape& shape, std::optional<std::int64_t> key,
                                             const Value& x, std::optional<Collation> x_collation) {
  ROZ_EX_TRY(rows, read_rows(shape, key));
  if (rows.empty() || x.is_null()) return in_verdict(!rows.empty(), x.is_null(), false, false, shape.negated);
  InValues values;
  for (Row& row : rows) values.add(std::move(row[shape.in_position]));
  values.finish();
  ROZ_EX_TRY(member, values.holds(x, x_collation));
  return in_verdict(true, false, member, values.has_null, shape.negated);
}

}  // namespace roz::sql
