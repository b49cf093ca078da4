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
// match) and each left row looks up its candidates, also those its key
// values equal only through an implicit cast (JoinKeyIndex). A candidate is accepted by the key equalities
// when the ON condition is nothing else, else by the whole condition
// evaluated over the combined row (NULL, 0 and false reject). With no
// column pair, equalities between an expression of one side's columns and
// one of the other's are keys on values computed once per row, and the
// whole condition decides each candidate. Without key pairs every right row
// is a candidate: a nested loop.
//
// A projection narrows the output rows of a step to the columns the rest of
// the statement reads, taken while the rows are made, so that columns
// dropped are never copied; a left row is moved into its last output row
// and cloned into the earlier ones.
//
// The ON condition's hoisted subqueries, if any, are computed per candidate
// row by the slot source given. The cancel token is read every 256 steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/data_type.h"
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
  // Equalities between an expression of one side's columns and an
  // expression (or a column) of the other's: per pair, what computes its
  // probe value over a left row and its build value over a right row
  // (views into the ON condition). Empty when every pair is two columns.
  // With them the pairs' positions index the key values computed ahead of
  // the join, and the whole ON condition decides every candidate.
  std::vector<const Expr*> probe_exprs;
  std::vector<const Expr*> build_exprs;
  bool expression_keys() const { return !probe_exprs.empty(); }
};

// The build rows by the hash of their key values (rows with a NULL key are
// left out); the index copies no key values. A probe gets candidates in
// ascending row order, possibly more than match; the caller compares. A
// probe with a NULL key value gets none.
//
// Some kinds equal others only through an implicit cast (an integer or a
// text against a date, time, timestamp or interval; a date against a
// timestamp). The index records which kinds each key column holds, and a
// probe whose kind may meet one of them so takes the cross-kind tiers, each
// built at most once, on the first probe that reaches it: when every build
// row holds one kind per key column, a table of the build rows hashed after
// casting each side as the comparison does (for the kinds of that first
// probe); otherwise, per key column, tables of its values by kind and cast
// to each date/time kind, answered from the column that offers the fewest
// candidates.
class JoinKeyIndex {
 public:
  static std::expected<JoinKeyIndex, SqlError> build(std::span<const Row> rows, const JoinKeySpec& keys,
                                                     const json::CancelFlag* cancel);
  // `rows` are the rows the index was built from. The span views the index
  // or `scratch`; only a cancelled cross-kind build fails.
  std::expected<std::span<const std::size_t>, SqlError> candidates(std::span<const Value> probe,
                                                                   std::span<const Row> rows, const JoinKeySpec& keys,
                                                                   std::vector<std::size_t>& scratch,
                                                                   const json::CancelFlag* cancel) const;

 private:
  // The rows under one hash, in insertion order; one row needs no allocation.
  class RowList {
   public:
    void push(std::size_t row);
    std::span<const std::size_t> rows() const {
      return size_ <= 1 ? std::span<const std::size_t>(&single_, size_) : std::span<const std::size_t>(many_);
    }

   private:
    std::size_t single_ = 0;
    std::size_t size_ = 0;
    std::vector<std::size_t> many_;
  };
  struct Spread {
    std::size_t operator()(std::uint64_t key) const noexcept;
  };
  using Table = std::unordered_map<std::uint64_t, RowList, Spread>;
  // Per key column what each side is cast to before hashing; none: as is.
  struct CastStep {
    std::optional<DataType> probe;
    std::optional<DataType> build;
  };
  struct CastKeyTable {
    std::vector<DataType> probe_kinds;
    std::vector<CastStep> plan;
    Table table;
  };
  // One key column's build values: all of them under the column's
  // collation, then by kind and by cast (see the .cpp for the order).
  struct ColumnTables {
    std::array<Table, 9> maps;
  };
  struct ColumnCastTables {
    std::vector<ColumnTables> columns;
    std::vector<std::size_t> key_slots;
  };

  std::expected<std::span<const std::size_t>, SqlError> probe_coercing(std::span<const Value> probe,
                                                                       std::span<const Row> rows,
                                                                       const JoinKeySpec& keys,
                                                                       std::vector<std::size_t>& scratch,
                                                                       const json::CancelFlag* cancel) const;
  std::expected<void, SqlError> build_cast_table(std::span<const Value> probe, std::span<const Row> rows,
                                                 const JoinKeySpec& keys, const json::CancelFlag* cancel) const;
  std::expected<void, SqlError> build_column_tables(std::span<const Row> rows, const JoinKeySpec& keys,
                                                    const json::CancelFlag* cancel) const;
  std::expected<std::span<const std::size_t>, SqlError> column_candidates(std::span<const Value> probe,
                                                                          const JoinKeySpec& keys,
                                                                          std::vector<std::size_t>& scratch,
                                                                          const json::CancelFlag* cancel) const;
  std::span<const std::size_t> cast_table_candidates(std::span<const Value> probe, const JoinKeySpec& keys) const;
  bool cast_table_fits(std::span<const Value> probe, const JoinKeySpec& keys) const;

  Table table_;
  std::vector<std::uint8_t> kinds_;
  // The cross-kind tiers, built lazily; a tried cast table stays null when
  // the build rows mix kinds.
  mutable bool cast_table_tried_ = false;
  mutable std::unique_ptr<CastKeyTable> cast_table_;
  mutable std::unique_ptr<ColumnCastTables> column_tables_;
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

// Makes the output rows of one join step: the left values followed by the
// right ones, or the projection's entries. A missing side gives NULLs.
class JoinRows {
 public:
  JoinRows(const JoinProjection* projection, std::size_t left_width, std::size_t right_width)
      : projection_(projection), left_width_(left_width), right_width_(right_width) {}

  std::size_t width() const { return projection_ ? projection_->entries.size() : left_width_ + right_width_; }

  // A matched pair, the left row cloned.
  Row pair(std::span<const Value> left, std::span<const Value> right) const {
    Row out;
    out.reserve(width());
    if (projection_ == nullptr) {
      out.insert(out.end(), left.begin(), left.end());
      out.insert(out.end(), right.begin(), right.end());
      return out;
    }
    for (const JoinProjection::Entry& e : projection_->entries) out.push_back(e.from_right ? right[e.index] : left[e.index]);
    return out;
  }

  // A matched pair (or, without `right`, the left row alone), the left row
  // consumed.
  Row pair_moving(Row& left, const Row* right) const {
    if (projection_ == nullptr) {
      if (right == nullptr) {
        left.resize(left_width_ + right_width_);
      } else {
        left.insert(left.end(), right->begin(), right->end());
      }
      return std::move(left);
    }
    const JoinProjection& p = *projection_;
    const std::size_t w = p.entries.size();
    // Reused when it wastes few slots: a narrow output of a wide left row
    // would hold the row's whole allocation.
    if (p.left_prefix_ordered && left.capacity() >= w && left.capacity() <= 2 * w + 4) {
      // Ascending left indices: each value moves to an earlier or the same place.
      for (std::size_t i = 0; i < p.left_count; ++i) {
        if (p.entries[i].index != i) left[i] = std::move(left[p.entries[i].index]);
      }
      left.resize(p.left_count);
      for (std::size_t i = p.left_count; i < w; ++i) {
        left.push_back(right == nullptr ? Value::null() : (*right)[p.entries[i].index]);
      }
      return std::move(left);
    }
    Row out;
    out.reserve(w);
    for (const JoinProjection::Entry& e : p.entries) {
      if (e.from_right) {
        out.push_back(right == nullptr ? Value::null() : (*right)[e.index]);
      } else {
        out.push_back(p.all_distinct ? std::move(left[e.index]) : left[e.index]);
      }
    }
    return out;
  }

  // A right row no left row matched.
  Row right_only(std::span<const Value> right) const {
    if (projection_ == nullptr) {
      Row out;
      out.reserve(width());
      out.resize(left_width_);
      out.insert(out.end(), right.begin(), right.end());
      return out;
    }
    Row out;
    out.reserve(width());
    for (const JoinProjection::Entry& e : projection_->entries) {
      out.push_back(e.from_right ? right[e.index] : Value::null());
    }
    return out;
  }

  // A copy of a full-width row (the left values, then the right ones)
  // narrowed; only the projected values are copied.
  Row narrow(std::span<const Value> full) const {
    if (projection_ == nullptr) return Row(full.begin(), full.end());
    Row out;
    out.reserve(width());
    for (const JoinProjection::Entry& e : projection_->entries) out.push_back(full[e.from_right ? left_width_ + e.index : e.index]);
    return out;
  }

 private:
  const JoinProjection* projection_;
  std::size_t left_width_;
  std::size_t right_width_;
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

// One join step met by its left rows a batch at a time, as a join cut by
// LIMIT feeds it: each batch gives join_pair's rows for those left rows,
// and what the step builds over the right rows (an integer key's chains,
// the key index, the ON condition's resolved columns) is built on the
// first batch that needs it and kept, so that many small batches cost what
// one call over all of them would. INNER, CROSS and LEFT joins, without ON
// subqueries; the right rows, the clause, the columns, the keys and the
// projection outlive it.
class BatchJoin {
 public:
  BatchJoin(std::span<const Row> right, const JoinClause& clause, std::span<const ColumnDef> combined,
            std::size_t left_width, std::size_t right_width, const JoinKeySpec& keys, const JoinProjection* projection,
            const json::CancelFlag* cancel);
  BatchJoin(BatchJoin&&) noexcept;
  BatchJoin& operator=(BatchJoin&&) noexcept;
  ~BatchJoin();

  // Consumes `left`.
  std::expected<std::vector<Row>, SqlError> join(std::vector<Row> left);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace roz::sql
