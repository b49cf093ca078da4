// Running states of the fused aggregates: COUNT(*), COUNT, SUM, AVG, MIN
// and MAX computed entry by entry as a scan meets the stored rows, without
// building them, and merged across the shards of a parallel scan.
//
// An accumulator takes one argument value at a time: a column read from
// the stored bytes, or an owned value (a column's DEFAULT for a row stored
// before the column, a value of a decoded row). NULL changes nothing but
// COUNT(*). SUM keeps integers in 128 bits (so adding never overflows;
// only a final total outside 64 bits is "integer overflow"), reals beside
// them, and intervals apart: the first value decides between numbers and
// intervals, and mixing them is a type mismatch. AVG is a REAL (or an
// interval over intervals). MIN and MAX keep the first of equal values,
// text compared under the argument column's collation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/types/collation.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

enum class AggregateKind : std::uint8_t { CountStar = 0, Count = 1, Sum = 2, Avg = 3, Min = 4, Max = 5 };

// Where an aggregate finds its argument in a stored entry.
struct AggregateInput {
  enum class Kind : std::uint8_t { NoInput, KeyPart, StoredColumn };
  Kind kind = Kind::NoInput;
  std::size_t index = 0;  // the key part, or the stored slot
};

struct AggregateInputs {
  std::vector<AggregateInput> inputs;
  // Per aggregate: what a row stored before its column existed reads; none
  // is NULL.
  std::vector<std::optional<Value>> defaults;
  std::size_t key_columns = 0;
};

class AggregateAccumulator {
 public:
  AggregateAccumulator(AggregateKind kind, Collation collation) : kind_(kind), collation_(collation) {}
  // COUNT(*) of `n` rows counted elsewhere.
  static AggregateAccumulator count_of(std::int64_t n) {
    AggregateAccumulator a(AggregateKind::CountStar, Collation::Binary);
    a.count_ = n;
    return a;
  }

  AggregateKind kind() const { return kind_; }

  // A column read from stored bytes (present or NULL).
  std::expected<void, SqlError> update(const StoredColumn& column);
  std::expected<void, SqlError> update_value(const Value& value);
  // The same as `update_value` of that INTEGER, without building it.
  std::expected<void, SqlError> update_integer(std::int64_t value);
  std::expected<Value, SqlError> finish() const;
  // Folds in a later shard's state of the same aggregate; AVG is never merged.
  void merge(const AggregateAccumulator& later);

 private:
  std::expected<void, SqlError> add_number(const Value& value);
  std::expected<void, SqlError> keep_extreme(Value value);
  SqlError type_mismatch(std::string got) const;

  AggregateKind kind_;
  Collation collation_;
  std::int64_t count_ = 0;
  __int128 integer_sum_ = 0;
  double real_sum_ = 0.0;
  bool no_value_yet_ = true;
  bool saw_real_ = false;
  bool interval_mode_ = false;
  Interval interval_sum_;
  std::int64_t avg_months_ = 0;
  std::int64_t avg_days_ = 0;
  __int128 avg_micros_ = 0;
  std::optional<Value> kept_;
};

// Reads every input of one stored entry into the accumulator of the same
// index; the first error ends it.
std::expected<void, SqlError> accumulate_entry(const AggregateInputs& inputs, Bytes key, Bytes value,
                                               std::span<AggregateAccumulator> accumulators);

std::expected<std::vector<Value>, SqlError> finish_accumulators(std::span<const AggregateAccumulator> accumulators);

}  // namespace roz::sql
