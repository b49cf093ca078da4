#include "sql/executor/row_key_set.h"

#include <utility>

#include "sql/executor/row_set.h"
#include "sql/types/collation.h"
#include "sql/types/ordering.h"

namespace roz::sql {

Value collation_key_value(const Value& value, std::uint8_t collation) {
  if (value.kind() == ValueKind::Interval) {
    return normalize_for_equality(value, static_cast<std::uint8_t>(Collation::IntervalLength));
  }
  if (value.kind() == ValueKind::Array && value.contains_interval()) {
    std::vector<Value> elements;
    elements.reserve(value.as_array().size());
    for (const Value& element : value.as_array()) elements.push_back(collation_key_value(element, 0));
    return Value::array(std::move(elements));
  }
  return normalize_for_equality(value, collation);
}

Row collation_key_row(std::span<const Value> row, std::span<const std::uint8_t> collations) {
  Row key;
  key.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) key.push_back(collation_key_value(row[i], collation_at(collations, i)));
  return key;
}

RowKeySet::RowKeySet(std::vector<std::uint8_t> collations, std::size_t capacity) : collations_(std::move(collations)) {
  for (std::uint8_t byte : collations_) {
    if (byte == static_cast<std::uint8_t>(Collation::NoCase) || byte == static_cast<std::uint8_t>(Collation::Rtrim)) {
      needs_keys_ = true;
    }
  }
  rows_.reserve(capacity);
}

bool RowKeySet::needs_key(std::span<const Value> row) const {
  if (needs_keys_) return true;
  for (const Value& value : row) {
    if (value.contains_interval()) return true;
  }
  return false;
}

bool RowKeySet::insert(std::span<const Value> row) {
  if (!needs_key(row)) {
    if (rows_.find(row) != rows_.end()) return false;
    rows_.emplace(row.begin(), row.end());
    return true;
  }
  return rows_.insert(collation_key_row(row, collations_)).second;
}

bool RowKeySet::contains(std::span<const Value> row) const {
  if (!needs_key(row)) return rows_.find(row) != rows_.end();
  return rows_.contains(collation_key_row(row, collations_));
}

}  // namespace roz::sql
