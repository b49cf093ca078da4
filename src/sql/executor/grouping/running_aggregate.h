// Running aggregates: one aggregate call of a query without GROUP BY folded
// in row by row as a scan delivers the rows, so that a whole-table
// aggregate holds its state (a count, a 128-bit sum, an extreme, the values
// seen under DISTINCT, the items of a JSON aggregate) and never the rows.
//
// A call keeps the rows its FILTER holds for, evaluates its argument, keeps
// the first occurrence of each value under DISTINCT (compared under the
// argument's collation) and folds the value in with the rules of the
// grouping stage (aggregate.h), so a finished call has the value that stage
// computes over the same rows. Only the first error differs: the grouping
// stage evaluates every row's FILTER, then every argument, before it
// aggregates, while a running call fails at the first row that fails; a
// caller that must report the grouping stage's error asks it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/scan/aggregate_accumulator.h"
#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

class RunningAggregate {
 public:
  // The running form of `call` (COUNT(*), or a call `is_aggregate_function`
  // accepts); null for a shape the grouping stage alone answers (an unknown
  // name, a wrong argument count, DISTINCT on an object aggregate). `call`
  // must outlive the state.
  static std::unique_ptr<RunningAggregate> for_call(const Expr& call, const ColumnResolver& resolver);

  // The accumulator that alone computes `call` when it is COUNT(*) or a
  // COUNT, SUM, AVG, MIN or MAX of one argument, without FILTER or
  // DISTINCT (CountStar for the row counts); none otherwise.
  static std::optional<AggregateKind> plain_kind(const Expr& call);

  std::expected<void, SqlError> add(const Row& row, const ColumnResolver& resolver, const json::CancelFlag* token);
  std::expected<Value, SqlError> finish(const json::CancelFlag* token) const;

 private:
  enum class Shape : std::uint8_t { CountRows, Fold, JsonArray, JsonObject };

  RunningAggregate(Shape shape, AggregateKind kind, Collation collation) : shape_(shape), fold_(kind, collation) {}
  static std::unique_ptr<RunningAggregate> make(Shape shape, AggregateKind kind = AggregateKind::CountStar,
                                                Collation collation = Collation::Binary) {
    return std::unique_ptr<RunningAggregate>(new RunningAggregate(shape, kind, collation));
  }

  std::expected<void, SqlError> add_value(Value value);

  Shape shape_;
  AggregateAccumulator fold_;
  bool jsonb_ = false;
  const Expr* filter_ = nullptr;
  const Expr* first_ = nullptr;
  const Expr* second_ = nullptr;
  Collation collation_ = Collation::Binary;
  std::optional<std::unordered_set<Value, ValueHash, ValueEq>> seen_;  // DISTINCT
  std::int64_t rows_ = 0;
  std::vector<Value> items_;
  std::vector<std::pair<Value, Value>> pairs_;
};

}  // namespace roz::sql
