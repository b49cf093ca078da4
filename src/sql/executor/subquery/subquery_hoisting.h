// Subquery analysis and hoisting: which way the subqueries of an expression
// are evaluated, and the per-row evaluation of those that must wait for a
// row.
//
// A subquery is either pre-evaluated (run once before any row, replaced by
// its result) or hoisted: moved out of its expression into a numbered input
// slot that `SubquerySlots` computes when the evaluator first reaches it for
// a row. A subquery anywhere below CASE or COALESCE is always hoisted, since
// the branch holding it may never run and running it early could fail where
// the row-by-row evaluation would not; so is a subquery that reads the outer
// row (correlated). A hoisted slot binds its subquery's outer references to
// the current row's values (the row's layout is the scope chain's), runs it,
// and keeps the result per combination of the values it read, unless the
// subquery calls a volatile function; an uncorrelated one thus runs at most
// once per statement, and one never reached never runs. A correlated EXISTS
// or IN of the keyed shape (keyed_subquery.h) is answered instead from one
// read of its table, made when the slot is first reached; in a read
// snapshot, one whose key an index answers seeks that index for its first
// rows instead (keyed_seek.h).
//
// Slots are numbered from `kHoistedSlotBase`, far above any row width, so
// that stages widening their rows (aggregates, window values) never reach
// them; the evaluator asks the slot source first and reads the row for every
// slot the source does not own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/executor/subquery/keyed_seek.h"
#include "sql/executor/subquery/keyed_subquery.h"
#include "sql/stmt/query.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

inline constexpr std::uint64_t kHoistedSlotBase = std::uint64_t{1} << 40;

// Sets `flag` when a CASE or COALESCE anywhere in the tree, nested queries
// included, holds a subquery; never clears it.
void has_subquery_in_conditional(const Expr& expr, bool& flag);
bool has_subquery_in_conditional(const Expr& expr);

// Whether a subquery of `expr` reads a column of the chain.
std::expected<bool, SqlError> subquery_reads_scope(const SchemaCache& schema, const CteBindings& ctes, const Expr& expr,
                                                   std::span<const BindingScope> chain, const json::CancelFlag* cancel);

// Whether some expression of the statement (select list, WHERE, HAVING,
// ORDER BY, GROUP BY, ON conditions) needs per-row subquery evaluation: a
// subquery under CASE or COALESCE, or one reading the chain.
std::expected<bool, SqlError> needs_correlated_evaluation(const SchemaCache& schema, const CteBindings& ctes,
                                                          const SelectStmt& stmt, std::span<const BindingScope> chain,
                                                          const json::CancelFlag* cancel);

// [a, b, c] as (a AND b) AND c; none for no predicate.
std::optional<Expr> join_conjuncts(std::vector<Expr> predicates);

// Test hooks, per thread: whether qualifying subqueries take the keyed path
// (on by default; off forces the per-row path), and how many subquery runs
// and keyed reads the statements on this thread made so far.
void set_keyed_subqueries(bool enabled);
bool keyed_subqueries_enabled();
std::uint64_t subquery_run_count();
void note_subquery_run();

struct HoistedSubquery {
  // The subquery node (scalar, EXISTS, IN or ANY/ALL over a subquery).
  Expr subquery;
  std::vector<std::size_t> outer_positions;
  bool cacheable = true;
  std::optional<KeyedSubqueryShape> keyed;
};

// The slot source of a statement's hoisted subqueries. Not thread-safe: one
// statement evaluates on one thread.
class SubquerySlots final : public SlotSource {
 public:
  SubquerySlots(const SelectExecutor& executor, ScopeChain chain) : executor_(executor), chain_(std::move(chain)) {}

  // Moves every subquery of `expr` into a slot, innermost first; an
  // expression may be hoisted into the same source after another.
  std::expected<void, SqlError> hoist(Expr& expr);
  bool empty() const { return hoisted_.empty(); }
  std::size_t size() const { return hoisted_.size(); }
  // The outer positions the slots from `first` on read, each once, or none
  // when one of them is not answered by a keyed read.
  std::optional<std::vector<std::size_t>> keyed_outer_positions(std::size_t first) const;

  std::expected<std::optional<Value>, SqlError> slot_value(std::uint64_t slot,
                                                           const EvalContext& context) const override;

 private:
  std::expected<void, SqlError> hoist_node(Expr& expr);
  std::expected<std::optional<Value>, SqlError> keyed_value(std::size_t k, const EvalContext& context) const;
  // The slot's value from an index seek, or none when the row's key is not
  // an integer or NULL, or the slot's seeks are used up.
  std::expected<std::optional<Value>, SqlError> seek_value(std::size_t k, const EvalContext& context) const;

  const SelectExecutor& executor_;
  ScopeChain chain_;
  std::vector<HoistedSubquery> hoisted_;
  // Per slot: the subquery with its result in place, by the outer values read.
  mutable std::vector<std::unordered_map<Row, Expr, RowHash, RowEq>> cache_;
  // Per slot of the keyed shape: its lookup, once read.
  mutable std::vector<std::optional<KeyedSubquery>> keyed_;
  // Per slot: its index seeks, once started.
  mutable std::vector<std::optional<KeyedSeek>> seeks_;
};

}  // namespace roz::sql
