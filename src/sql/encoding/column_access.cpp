#include "sql/encoding/column_access.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/value_tags.h"
#include "sql/eval/binary_ops.h"
#include "sql/types/ordering.h"

namespace roz::sql {
namespace {

RefOrder order_of(std::strong_ordering o) {
  if (o < 0) return RefOrder::Less;
  if (o > 0) return RefOrder::Greater;
  return RefOrder::Equal;
}

RefOrder bytes_order(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? RefOrder::Less : RefOrder::Greater;
  return order_of(a.size() <=> b.size());
}

// The bytes after the tag of an integer key value at its least width: the
// length byte and the magnitude's significant bytes.
std::size_t minimal_key_integer_size(std::int64_t value) {
  const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return 1 + static_cast<std::size_t>((64 - std::countl_zero(magnitude) + 7) / 8);
}

RefOrder double_order(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return RefOrder::Incomparable;
  if (a < b) return RefOrder::Less;
  return a > b ? RefOrder::Greater : RefOrder::Equal;
}

bool same_byte_kind(ValueKind column, ValueKind constant) {
  return column == constant && (column == ValueKind::Text || column == ValueKind::Blob ||
                                column == ValueKind::Json || column == ValueKind::Jsonb ||
                                column == ValueKind::TsVector || column == ValueKind::TsQuery);
}

bool order_satisfies(BinOp op, RefOrder order) {
  if (order == RefOrder::Incomparable) return false;
  switch (op) {
    case BinOp::Lt: return order == RefOrder::Less;
    case BinOp::Gt: return order == RefOrder::Greater;
    case BinOp::LtEq: return order != RefOrder::Greater;
    case BinOp::GtEq: return order != RefOrder::Less;
    default: return false;
  }
}

}  // namespace

std::expected<StoredColumn, SqlError> decode_column(std::span<const std::uint8_t> value, std::size_t index) {
  auto located = locate_cell(value, index);
  if (!located) return std::unexpected(std::move(located.error()));
  switch (located->state) {
    case LocatedCell::State::Missing: return StoredColumn{StoredColumn::State::Missing, {}};
    case LocatedCell::State::Null: return StoredColumn{StoredColumn::State::Null, {}};
    case LocatedCell::State::Present: break;
  }
  auto ref = decode_column_ref(located->cell.tag, located->cell.payload(value));
  if (!ref) return std::unexpected(std::move(ref.error()));
  return StoredColumn{StoredColumn::State::Present, std::move(*ref)};
}

std::expected<std::vector<Value>, SqlError> decode_stored_columns(std::span<const std::uint8_t> value,
                                                                  std::span<const std::size_t> indexes) {
  auto header = read_row_header(value);
  if (!header) return std::unexpected(std::move(header.error()));
  std::vector<Value> out(indexes.size());
  std::size_t cursor = header->cells_start;
  std::size_t wanted = 0;
  for (std::size_t j = 0; j < header->column_count && wanted < indexes.size(); ++j) {
    const bool is_wanted = indexes[wanted] == j;
    if (row_bitmap_is_null(value, j)) {
      wanted += is_wanted ? 1 : 0;
      continue;
    }
    auto cell = read_column_value(value, cursor, header->compact);
    if (!cell) return std::unexpected(std::move(cell.error()));
    cursor = cell->payload_end;
    if (!is_wanted) continue;
    auto decoded = decode_column_value(cell->tag, cell->payload(value));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out[wanted++] = std::move(*decoded);
  }
  return out;
}

bool compare_value_by_op(const Value& value, BinOp op, const Value& constant) {
  if (value.is_null() || constant.is_null()) return false;
  if (value.kind() == ValueKind::Array && constant.kind() == ValueKind::Array) {
    return ordering_satisfies(op, compare_values_semantic(value, constant));
  }
  switch (op) {
    case BinOp::Eq: return value.eq(constant);
    case BinOp::NotEq: return !value.eq(constant);
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::LtEq:
    case BinOp::GtEq: return ordering_satisfies(op, compare_values(value, constant));
    default: return false;
  }
}

std::expected<bool, SqlError> column_ref_equals(const ColumnRef& column, const Value& constant) {
  const ValueKind kind = column.kind;
  if (same_byte_kind(kind, constant.kind())) {
    const auto bytes = constant.as_bytes();
    return bytes.size() == column.bytes.size() &&
           (bytes.empty() || std::memcmp(bytes.data(), column.bytes.data(), bytes.size()) == 0);
  }
  switch (kind) {
    case ValueKind::Integer:
    case ValueKind::Real:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
      if (kind == ValueKind::Integer || kind == ValueKind::Real) {
        if (constant.kind() != ValueKind::Integer && constant.kind() != ValueKind::Real) return false;
      } else if (constant.kind() != kind) {
        return false;
      }
      return column.scalar.eq(constant);
    case ValueKind::Interval:
      return constant.kind() == ValueKind::Interval &&
             interval_total_micros(column.scalar.as_interval()) == interval_total_micros(constant.as_interval());
    case ValueKind::Array: {
      if (constant.kind() != ValueKind::Array) return false;
      auto decoded = column.to_value();
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return compare_values_semantic(*decoded, constant) == 0;
    }
    case ValueKind::Vector: {
      auto decoded = column.to_value();
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return decoded->eq(constant);
    }
    default: return false;
  }
}

std::expected<RefOrder, SqlError> column_ref_order(const StoredColumn& column, const Value& constant) {
  if (!column.present()) return constant.is_null() ? RefOrder::Equal : RefOrder::Incomparable;
  const ColumnRef& ref = column.ref;
  if (ref.kind == ValueKind::Array || ref.kind == ValueKind::Vector) {
    if (constant.kind() != ref.kind) return RefOrder::Incomparable;
    auto decoded = ref.to_value();
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return order_of(ref.kind == ValueKind::Array ? compare_values_semantic(*decoded, constant)
                                                 : compare_values(*decoded, constant));
  }
  switch (constant.kind()) {
    case ValueKind::Integer:
      if (ref.kind == ValueKind::Integer) return order_of(ref.scalar.as_integer() <=> constant.as_integer());
      if (ref.kind == ValueKind::Real) return double_order(ref.scalar.as_real(), static_cast<double>(constant.as_integer()));
      return RefOrder::Incomparable;
    case ValueKind::Real:
      if (ref.kind == ValueKind::Integer) return double_order(static_cast<double>(ref.scalar.as_integer()), constant.as_real());
      if (ref.kind == ValueKind::Real) return double_order(ref.scalar.as_real(), constant.as_real());
      return RefOrder::Incomparable;
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
      if (ref.kind != constant.kind()) return RefOrder::Incomparable;
      return order_of(compare_values(ref.scalar, constant));
    case ValueKind::Interval:
      if (ref.kind != ValueKind::Interval) return RefOrder::Incomparable;
      return order_of(interval_total_micros(ref.scalar.as_interval()) <=> interval_total_micros(constant.as_interval()));
    default:
      if (!same_byte_kind(ref.kind, constant.kind())) return RefOrder::Incomparable;
      return bytes_order(ref.bytes, constant.as_bytes());
  }
}

std::expected<bool, SqlError> compare_column_ref(const StoredColumn& column, BinOp op, const Value& constant) {
  if (!column.present() || constant.is_null()) return false;
  const ColumnRef& ref = column.ref;
  if (ref.kind == ValueKind::Integer || ref.kind == ValueKind::Real) return compare_value_by_op(ref.scalar, op, constant);
  switch (op) {
    case BinOp::Eq: return column_ref_equals(ref, constant);
    case BinOp::NotEq: {
      auto eq = column_ref_equals(ref, constant);
      if (!eq) return eq;
      return !*eq;
    }
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::LtEq:
    case BinOp::GtEq: {
      auto order = column_ref_order(column, constant);
      if (!order) return std::unexpected(std::move(order.error()));
      return order_satisfies(op, *order);
    }
    default: return false;
  }
}

std::expected<KeyRange, SqlError> key_range_check(std::span<const std::uint8_t> key, std::size_t leading,
                                                  std::span<const RangeBound> bounds, std::size_t key_columns) {
  if (bounds.empty() || leading + 1 > key_columns) return KeyRange::InRange;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < leading; ++i) {
    auto skipped = decode_key_value(key.subspan(offset));
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    offset += skipped->used;
  }
  auto range_value = decode_key_value(key.subspan(offset));
  if (!range_value) return std::unexpected(std::move(range_value.error()));
  const Value& v = range_value->value;
  bool past = false;
  bool below = false;
  bool bounded = false;
  for (const RangeBound& bound : bounds) {
    const auto c = compare_values(v, bound.value);
    switch (bound.op) {
      case BinOp::Lt: past = past || c >= 0; break;
      case BinOp::LtEq: past = past || c > 0; break;
      case BinOp::Gt: below = below || c <= 0; break;
      case BinOp::GtEq: below = below || c < 0; break;
      default: continue;
    }
    bounded = true;
  }
  if (past) return KeyRange::Past;
  // No comparison holds for NULL, which sorts before every value: a range
  // without a lower bound must still pass over the NULLs at its start, or a
  // path that trusts its range to stand for the WHERE would keep them.
  if (bounded && v.is_null()) return KeyRange::Below;
  return below ? KeyRange::Below : KeyRange::InRange;
}

std::expected<std::vector<std::uint8_t>, SqlError> primary_key_from_index_entry(std::span<const std::uint8_t> key,
                                                                                std::span<const std::uint8_t> value,
                                                                                bool pk_in_value,
                                                                                std::size_t index_columns,
                                                                                std::size_t pk_columns) {
  std::vector<std::uint8_t> out;
  auto written = primary_key_from_index_entry_into(key, value, pk_in_value, index_columns, pk_columns, out);
  if (!written) return std::unexpected(std::move(written.error()));
  return out;
}

std::expected<void, SqlError> primary_key_from_index_entry_into(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> value, bool pk_in_value,
                                                                std::size_t index_columns, std::size_t pk_columns,
                                                                std::vector<std::uint8_t>& out) {
  out.clear();
  if (pk_in_value && !value.empty()) {
    out.assign(value.begin(), value.end());
    return {};
  }
  // The key values are decoded one by one (each must decode), and the
  // primary key's are encoded again, which gives their canonical form.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index_columns + pk_columns; ++i) {
    const auto rest = key.subspan(std::min(offset, key.size()));
    if (!rest.empty() && rest[0] == kTagInteger) {
      // Integers are checked without building a value, and one stored at
      // its least width is its own canonical form: its bytes are copied.
      auto n = decode_key_integer(rest.subspan(1));
      if (!n) return std::unexpected(std::move(n.error()));
      const std::size_t used = 1 + n->used;
      if (i < index_columns || n->used == minimal_key_integer_size(n->value)) {
        if (i >= index_columns) out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(used));
        offset += used;
        continue;
      }
    }
    auto decoded = decode_key_value(rest);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    offset += decoded->used;
    if (i >= index_columns) encode_key_value(decoded->value, out);
  }
  return {};
}

std::expected<std::int64_t, SqlError> decode_integer_key(std::span<const std::uint8_t> key) {
  if (key.empty() || key.front() != kTagInteger) return std::unexpected(SqlError::invalid_value("not an integer key"));
  auto decoded = decode_key_integer(key.subspan(1));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return decoded->value;
}

}  // namespace roz::sql
