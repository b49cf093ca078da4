// The index nested-loop join: a joined catalog table read, for each left
// row, under the key that row names, instead of read whole and hashed.
//
// It serves an INNER or LEFT join whose ON condition equates a column of
// the right table with a column or an expression of the left side, when
// that column is the table's one-column primary key or the first key of a
// plain B-tree index (binary collation on both, and in the equality), and
// the left side is small beside the table (or the index entries hold every
// column the statement reads from the table). Each left row's value is
// brought to the key column's type as a WHERE constant is (a REAL that
// stands for one integer against an INTEGER key); NULL, and a REAL that no
// integer equals, find nothing. Only the rows under that key are read, with
// the columns the statement needs, from the index entry alone when it holds
// them all.
//
// The table's own filter and then the join's comparison decide every
// candidate exactly as the hash join does (the key equalities when the ON
// condition is nothing else, else the whole condition), and a key's rows
// come in primary-key order, so the output is the hash join's row for row.
// A batch of left rows in which one row's value the key cannot take as the
// comparison would (another kind, a REAL standing for several integers, a
// zero or NaN against a REAL key) or whose key fails to compute is declined
// whole, untouched, and the caller joins it as before. In a write
// transaction the reads see its own changes.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/executor/from/join.h"
#include "sql/executor/query_context.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

// When a join reads a table by the keys of its left side (a test hook sets
// it per thread; by default when that side is small).
enum class KeyedJoinReads : std::uint8_t { Never, WhenSmall, Always };
KeyedJoinReads keyed_join_reads();
void set_keyed_join_reads(KeyedJoinReads when);

struct IndexJoinInput {
  const TableSchema& table;
  const JoinClause& clause;
  const JoinKeySpec& keys;
  // The combined columns up to and including the right table's.
  std::span<const ColumnDef> joined;
  std::size_t left_width = 0;
  // The table's columns the statement reads (local positions, ascending);
  // null: all of them.
  const std::vector<std::size_t>* columns = nullptr;
  // The table's own filter, over its columns; null: none.
  const Expr* filter = nullptr;
  // How many left rows there are at most, for the choice.
  std::size_t left_rows = 0;
};

class IndexJoin {
 public:
  // None when the join has no key this table can be read by, or when
  // reading it whole is the better way.
  static std::expected<std::optional<IndexJoin>, SqlError> plan(QueryContext& context, const IndexJoinInput& input);

  IndexJoin(IndexJoin&&) noexcept;
  IndexJoin& operator=(IndexJoin&&) noexcept;
  ~IndexJoin();

  // From now on it declines every batch from the one in which its probes
  // pass what the choice `plan` makes allows (or the index entries they
  // read pass a table's worth), so that a caller that feeds it batch after
  // batch (a join cut by LIMIT, whose left rows are not known ahead) falls
  // back to the hash join before reading by key has cost more than reading
  // the table whole; not under KeyedJoinReads::Always.
  void cap_reads();

  // The joined rows of `left`, in the hash join's order, made by `make`;
  // none, with `left` untouched, when the batch is declined.
  std::expected<std::optional<std::vector<Row>>, SqlError> join(std::vector<Row>& left, const JoinRows& make);

 private:
  struct State;
  explicit IndexJoin(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace roz::sql
