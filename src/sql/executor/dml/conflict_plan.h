// A resolved ON CONFLICT clause: what arbitrates a conflict (the primary key
// or one unique index), what DO UPDATE assigns, and, for updates of the
// counter shape (SET n = n + 5, m = m - excluded.m on INTEGER value
// columns), the counters the in-place path adds straight into the stored bytes.
//
// Resolution runs once per statement (or once per cached plan, which shares
// the immutable plan), before any row is written; every error is reported
// then. A column-list target names the primary key when its columns are the
// key's (in any order), else the first unique index, in declaration order,
// whose key is exactly those columns: an index with an expression key entry
// or a predicate is never inferred from a column list (it would let a second
// row with the same listed columns in silently), and stays reachable by
// ON CONFLICT ON CONSTRAINT with its name. The primary key has no name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

struct ConflictArbiter {
  enum class Kind : std::uint8_t { PrimaryKey, UniqueIndex };
  Kind kind = Kind::PrimaryKey;
  std::size_t index = 0;  // position in the table's index list, UniqueIndex only

  bool is_primary_key() const { return kind == Kind::PrimaryKey; }
};

struct ResolvedAssignment {
  std::size_t column = 0;
  Expr value;
};

// column = column + delta (or - delta), the column being an INTEGER value
// column in stored slot `slot`; with `excluded`, the delta is the proposed
// row's value of that column instead of the literal.
struct CounterUpdate {
  bool subtract = false;
  std::int64_t delta = 0;
  std::size_t column = 0;
  std::uint16_t slot = 0;
  std::optional<std::size_t> excluded;
};

struct ConflictPlan {
  enum class Action : std::uint8_t { DoNothing, DoUpdate };
  Action action = Action::DoNothing;
  // Absent only for DO NOTHING without a target: any unique conflict counts.
  std::optional<ConflictArbiter> arbiter;
  std::optional<Expr> where_clause;
  std::vector<ResolvedAssignment> assignments;  // in SET order
  // DO UPDATE: no index key or predicate, CHECK or foreign key of the table
  // reads an assigned column (update_reach.h), so that rewriting the stored
  // row is the whole change.
  bool row_only = false;
  // Present only without WHERE and when every assignment has the counter
  // shape on a `row_only` table without generated columns (no key column
  // assigned, no column assigned twice).
  std::optional<std::vector<CounterUpdate>> counter_updates;

  bool do_update() const { return action == Action::DoUpdate; }
  // A counter takes its delta from the proposed row.
  bool counters_read_excluded() const;
};

std::expected<ConflictPlan, SqlError> resolve_on_conflict(const OnConflictClause& clause, const TableSchema& table);

// Order-insensitive, duplicates counting: (b, a) matches (a, b), (a, a)
// matches neither (a) nor (a, b).
bool same_column_set(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);

std::optional<std::vector<CounterUpdate>> plan_counter_updates(const TableSchema& table,
                                                               std::span<const ResolvedAssignment> assignments);

}  // namespace roz::sql
