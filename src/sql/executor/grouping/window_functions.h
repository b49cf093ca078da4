// The window functions: the table of names, and the computation behind each
// one over one partition of one call.
//
// ROW_NUMBER, RANK, DENSE_RANK and NTILE number the rows of a partition; LAG
// and LEAD read the first argument at another row; FIRST_VALUE and LAST_VALUE
// read it at the ends of the row's frame; COUNT, SUM, AVG, MIN and MAX
// aggregate it over the frame. No other aggregate is a window function, and
// these have accumulators of their own (they are not the GROUP BY ones):
// SUM keeps Integers in 128 bits and fails only when a value it writes does
// not fit 64; a Real makes it a Real.
//
// An evaluator writes one value per row of its partition into the call's
// column of the result matrix; a value left unwritten stays NULL. The frame
// shape picks one of five traversals for the aggregates (the whole partition
// once; a cumulative frame growing at its end; a sliding frame with values
// added at the end and removed at the start; a frame ending at the
// partition's end grown at its start from the last row back, when no Real
// is summed and MIN and MAX meet a plain total order; each frame afresh),
// all giving the same values. A Real is never subtracted from a sum of
// several Reals,
// and sliding MIN and MAX keep a monotonic deque only when every value of the
// partition compares in a plain total order; otherwise the general traversal
// is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sql/executor/grouping/window_ordering.h"
#include "sql/types/collation.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// Names are compared upper-cased.
bool is_window_function_name(std::string_view upper);
bool window_argument_count_allowed(std::string_view upper, std::size_t count);
// SUM, AVG, MIN, MAX, COUNT, FIRST_VALUE and LAST_VALUE read their frame.
bool is_frame_consuming(std::string_view upper);

struct WindowPlan {
  std::string name;  // upper-cased
  std::size_t arg_count = 0;
  ResolvedFrame frame;
};

// What one evaluator run reads: the partition's slice of the ordering's
// permutation, the call's arguments, the ordering's keys, and for RANGE
// frames the partition's peer table.
struct WindowPartitionInput {
  std::span<const std::uint64_t> positions;
  // Input row r's argument i at r * argument_count + i.
  std::span<const Value> arguments;
  std::size_t argument_count = 0;
  const WindowOrdering* ordering = nullptr;
  bool has_order_by = false;
  // The collation MIN and MAX compare Text under.
  Collation value_collation = Collation::Binary;
  const PeerTable* peers = nullptr;

  const Value& argument(std::uint64_t row, std::size_t i) const {
    return arguments[static_cast<std::size_t>(row) * argument_count + i];
  }
};

// The call's column of the result matrix (rows x calls, row-major).
struct WindowResultColumn {
  std::span<Value> results;
  std::size_t calls = 0;
  std::size_t column = 0;

  void write(std::uint64_t row, Value value) const {
    results[static_cast<std::size_t>(row) * calls + column] = std::move(value);
  }
};

std::expected<void, SqlError> evaluate_window_function(const WindowPlan& plan, const WindowPartitionInput& input,
                                                       const WindowResultColumn& out, const json::CancelFlag* token);

// COUNT, SUM and AVG over a changing frame.
class WindowAccumulator {
 public:
  enum class Kind : std::uint8_t { Count, Sum, Avg };
  WindowAccumulator(Kind kind, bool has_argument);

  std::expected<void, SqlError> add(const Value& value);
  // False when the value cannot be taken out (a Real from a sum of several).
  bool remove(const Value& value);
  std::expected<Value, SqlError> finish() const;

 private:
  Kind kind_;
  bool count_all_;
  std::uint64_t count_ = 0;
  __int128 integer_sum_ = 0;
  double real_sum_ = 0.0;
  std::uint64_t real_count_ = 0;
  std::uint64_t value_count_ = 0;
};

// MIN or MAX of the values added; among equal values the earliest stays.
class MinMaxAccumulator {
 public:
  MinMaxAccumulator(bool minimum, Collation collation) : minimum_(minimum), collation_(collation) {}
  void add(const Value& value) { take(value, false); }
  // A value from a row before all those added so far: it wins ties.
  void add_earlier(const Value& value) { take(value, true); }
  Value value() const { return current_ ? *current_ : Value(); }

 private:
  void take(const Value& value, bool wins_ties);

  bool minimum_;
  Collation collation_;
  std::optional<Value> current_;
};

// Sliding MIN or MAX: (position, value) pairs, positions increasing, values
// monotonic from the front, so the front holds the earliest extreme.
class MinMaxDeque {
 public:
  MinMaxDeque(bool minimum, Collation collation) : minimum_(minimum), collation_(collation) {}
  void push(std::size_t position, const Value& value);
  void pop_expired(std::size_t start);
  Value front() const { return entries_.empty() ? Value() : entries_.front().second; }

 private:
  bool minimum_;
  Collation collation_;
  std::deque<std::pair<std::size_t, Value>> entries_;
};

// MIN or MAX of the first argument of the rows at `positions`, in order.
std::expected<Value, SqlError> min_max_over(std::span<const std::uint64_t> positions, const WindowPartitionInput& input,
                                            bool minimum, const json::CancelFlag* token);

// False when the partition's first arguments hold a NaN, an array, or Reals
// beside Integers that no Real represents exactly: the cases in which a
// deque could disagree with a fresh computation.
std::expected<bool, SqlError> deque_safe_values(std::span<const std::uint64_t> positions,
                                                const WindowPartitionInput& input, const json::CancelFlag* token);

}  // namespace roz::sql
