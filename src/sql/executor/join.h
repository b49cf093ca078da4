// The pairwise join: two materialised row vectors joined under one JOIN
// clause, and the pieces every left-deep join is built from.
//
// Every output row is the left row's values followed by the right row's;
// the side an outer join does not match contributes NULLs. Order: the left
// rows in their order, each followed by its matches in right-row order; an
// unmatched left row (LEFT, FULL) in its own place; the unmatched right rows
// (RIGHT, FULL) at the end, in right-row order.
//
// The equalities of the ON condition between a left and a right column are
// its key pairs. The right rows are hashed by their key values (under the
// collation of the column written first in each equality; NULL keys never
// match) and each left row looks up its candidates; a probe value that could
// equal a build value of another kind only through an implicit cast (text
// or integer against dates, times, timestamps and intervals) compares with
// every right row instead. A candidate is accepted by the key equalities
// when the ON condition is nothing else, else by the whole condition
// evaluated over the combined row (NULL, 0 and false reject). Without key
// pairs every right row is a candidate: a nested loop.
//
// A projection narrows the output rows of a step to the columns the rest of
// the statement reads, taken while the rows are made, so that columns
// dropped are never copied; a left row is moved into its last output row
// and cloned into the earlier ones.
//
// The ON condition's hoisted subqueries, if any, are computed per candidate
// row by the slot source given. The cancel token is read every 256 steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

struct JoinKeyPair {
  std::size_t probe_position = 0;
  std::size_t build_position = 0;
  bool left_first = true;
};

struct JoinKeySpec {
  std::vector<JoinKeyPair> columns;
  std::vector<std::uint8_t> collations;
  bool all_conjuncts_keyed = true;
};

// The build rows by the hash of their key values (rows with a NULL key are
// left out). A probe gets candidates in ascending row order: the rows
// under its hash (borrowed from the index), or every row (made in the
// caller's scratch) when one of its key values could equal a build value of
// another kind only through a cast; the caller compares. An integer or text
// probe of a column holding only dates (or only times) is read as that kind
// first, as the comparison reads it, and takes the hash path.
class JoinKeyIndex {
 public:
  static std::expected<JoinKeyIndex, SqlError> build(std::span<const Row> rows, const JoinKeySpec& keys,
                                                     const json::CancelFlag* cancel);
  std::span<const std::size_t> candidates(std::span<const Value> probe, const JoinKeySpec& keys,
                                          std::vector<std::size_t>& scratch) const;

 private:
  std::optional<std::uint64_t> hash_of(std::span<const Value> row, const JoinKeySpec& keys, bool probe) const;
  // The hash of a probe whose integer or text keys are read as the date or
  // time kind their columns hold alone; `read` false when a key conflicts
  // otherwise, and none with `read` true when such a key does not convert.
  std::optional<std::uint64_t> cast_probe_hash(std::span<const Value> probe, const JoinKeySpec& keys, bool& read) const;

  std::unordered_map<std::uint64_t, std::vector<std::size_t>> map_;
  std::vector<std::uint8_t> kinds_;
  std::size_t rows_ = 0;
};

// The output columns of a join step: combined positions (the left columns,
// then the right ones) in output order, each read from the left or the
// right row. `left_prefix_ordered`: the left entries come first, in
// ascending order, so a left row can be narrowed in its own storage;
// `all_distinct`: no position is taken twice, so values can be moved.
struct JoinProjection {
  struct Entry {
    bool from_right = false;
    std::size_t index = 0;
  };
  std::vector<Entry> entries;
  std::size_t left_count = 0;
  bool left_prefix_ordered = true;
  bool all_distinct = true;
};

// `positions` are combined positions.
JoinProjection build_join_projection(std::span<const std::size_t> positions, std::size_t left_width);

// The definitions at `positions`, in that order, renumbered from 0.
std::vector<ColumnDef> project_join_columns(std::span<const ColumnDef> combined,
                                            std::span<const std::size_t> positions);

// Whether the key values of a probe row and a build row are equal, each
// pair under its collation with the operand written first on the left.
std::expected<bool, SqlError> keys_equal(std::span<const Value> probe, std::span<const Value> build,
                                         const JoinKeySpec& keys);

// The columns of the listed sources in order, each named by its lower-cased
// binding name, a full stop and the column name.
std::vector<ColumnDef> combined_join_columns(std::span<const std::pair<std::string, const TableSchema*>> sources);

JoinKeySpec extract_equi_join_keys(const JoinClause& clause, std::span<const ColumnDef> combined,
                                   std::size_t left_width);

// Consumes `left`; `right` is only read. With a projection the output rows
// hold its entries, else the left values followed by the right ones.
std::expected<std::vector<Row>, SqlError> join_pair(std::vector<Row> left, std::span<const Row> right,
                                                    const JoinClause& clause, std::span<const ColumnDef> combined,
                                                    std::size_t left_width, std::size_t right_width,
                                                    const JoinKeySpec& keys, const json::CancelFlag* cancel,
                                                    const SlotSource* subqueries,
                                                    const JoinProjection* projection = nullptr);

}  // namespace roz::sql
