// The comparison keys of values and rows under collations, and the hash set
// of rows built on them: the one notion of "the same row" that DISTINCT,
// GROUP BY keys, DISTINCT aggregates, set operations and recursive common
// table expressions share.
//
// The key of a value differs from the value only where equality is looser
// than identity: text under NOCASE is case-folded and under RTRIM trimmed,
// and an interval (also inside an array) takes its justified form, so that 1
// month and 30 days are one key. Keys are compared with `Value::eq` and
// hashed with `Value::hash`, under which NULL equals NULL and an Integer
// equals a Real of the same number.
//
// A `RowKeySet` stores the row itself when no collation byte is NOCASE or
// RTRIM and the row holds no interval, else the row's key; since keys differ
// from rows only in those cases, a set never holds a raw row and a key that
// should compare equal. The caller keeps the rows it passes; the set copies
// what it stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "sql/types/value.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

Value collation_key_value(const Value& value, std::uint8_t collation);

// Element i under collations[i]; a missing byte counts as binary.
Row collation_key_row(std::span<const Value> row, std::span<const std::uint8_t> collations);

class RowKeySet {
 public:
  RowKeySet(std::vector<std::uint8_t> collations, std::size_t capacity);

  // True when the row was not yet present (it is added).
  bool insert(std::span<const Value> row);
  bool contains(std::span<const Value> row) const;
  std::size_t size() const { return rows_.size(); }

 private:
  struct Hash : RowHash {
    using is_transparent = void;
  };
  struct Eq : RowEq {
    using is_transparent = void;
  };

  bool needs_key(std::span<const Value> row) const;

  std::vector<std::uint8_t> collations_;
  bool needs_keys_ = false;
  std::unordered_set<Row, Hash, Eq> rows_;
};

}  // namespace roz::sql
