// SELECT with JOIN clauses, source by source.
//
// Every FROM and JOIN source is materialised in full, in FROM order: a name
// bound as a CTE (compared lower-cased) gives its rows (lent, or copied for
// the FROM source, which the join consumes), any other name is resolved to a
// catalog table, a view (materialised) or a system table. The sources are
// joined left-deep in the order written (join.h) and the joined rows, whose
// columns are named binding.column, go to the pipeline; WHERE is applied
// only after the last join.
//
// A result cut by LIMIT / OFFSET with nothing else needing more rows (no
// ORDER BY, grouping, aggregate, window call, DISTINCT or subquery; INNER,
// CROSS and LEFT joins only) is joined a batch of left rows at a time, each
// step's output handed on at once, and the join stops once the rows that
// pass WHERE reach LIMIT + OFFSET: its memory is bounded by the sources.
// Each step builds its key tables once and keeps them from batch to batch,
// and a step that reads its table by key reads it whole instead once that
// has cost as much, so the cut join never does more work than the whole
// join would, but for a constant.
//
// A catalog table is read by a walk of its pages once the statement's column
// needs are known: when every column the statement reads resolves to one
// source column, only the columns read by the select list, WHERE, GROUP BY,
// HAVING, ORDER BY or an ON condition are decoded (the others stay NULL),
// and the last join step keeps only the columns the rest of the statement
// reads. A statement with subqueries, a wildcard or a name that does not
// resolve reads and keeps whole rows, so that the pipeline reports the
// name's error as it would without the narrowing.
//
// A WHERE conjunct that reads no source (a constant, a subquery over other
// tables only) decides for every row at once: it is tested before any
// source is read, and when it fails no source is read and the pipeline
// sees no row.
//
// Subqueries of an ON condition must not read the joined rows ("a subquery
// in a JOIN condition that reads a joined row"); they run once before the
// join, unless one sits under CASE or COALESCE, and then they are computed
// per candidate row, only when reached. Subqueries of the other clauses see
// the joined row through the scope chain of all sources (extra-name rule,
// binding_scope.h).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/executor/cte_bindings.h"
#include "sql/executor/from/index_join.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/query_context.h"
#include "sql/executor/query_result.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct SourceSet {
  struct Entry {
    std::string binding_name;
    std::string written_name;
    // A catalog table whose rows are read by the join itself, with the
    // columns the statement needs; `rows` stays empty until then.
    const TableSchema* table = nullptr;
    // Rows lent by their owner (a CTE, a cache) in place of `rows`; never
    // set for the FROM source.
    const std::vector<Row>* borrowed = nullptr;
    // The catalog table behind lent rows, which a join may read by key
    // instead of filtering them all.
    const TableSchema* lent_table = nullptr;
    // When set, told whether the join read `table` whole rather than by
    // keys or on an index, for a cache to learn from.
    bool* read_whole = nullptr;
  };
  std::vector<Entry> entries;
  std::vector<TableSchema> schemas;
  std::vector<std::vector<Row>> rows;
};

std::expected<SourceSet, SqlError> collect_sources(QueryContext& context, const SelectStmt& stmt,
                                                   const CteBindings& ctes);

// What a joined SELECT reads: per source its columns (local positions,
// ascending), and the combined positions the clauses after the join read.
struct JoinColumnNeeds {
  std::vector<std::vector<std::size_t>> source_columns;
  std::vector<std::size_t> output_positions;
};

// Appends the combined positions the column references of `e` resolve to,
// as the evaluator resolves them; false at the first that does not resolve
// to one column, or that names a row of the statement (NEW, OLD, EXCLUDED).
bool collect_column_positions(const Expr& e, const ColumnResolver& resolver, std::vector<std::size_t>& out);

// None when the reads cannot be narrowed: a wildcard, a column name that
// does not resolve to exactly one combined column, or a qualifier the
// evaluator reads from trigger or upsert rows.
std::optional<JoinColumnNeeds> join_referenced_columns(const SelectStmt& stmt, std::span<const ColumnDef> combined,
                                                       std::span<const std::size_t> source_widths);

// Per source, the conjuncts of the WHERE and of the ON conditions of inner
// joins that read that source alone, joined by AND (none: no filter). A
// catalog table is read through its filter on the path the filter chooses;
// rows that exist already (lent by a CTE or a plan's cache, a view's) are
// filtered before the join. Either way the join pairs only rows that can
// reach the result. The WHERE conjuncts moved into a filter leave the WHERE
// (`remaining_where`, none when none is left; `where_reduced` says whether
// any moved); ON conditions stay as written. A source that a LEFT, RIGHT or
// FULL join may NULL-extend gets no filter, nor does a conjunct with a
// subquery, an aggregate or a volatile call.
struct JoinSourceFilters {
  std::vector<std::optional<Expr>> filters;
  std::optional<Expr> remaining_where;
  bool where_reduced = false;
};

JoinSourceFilters join_source_filters(const SelectStmt& stmt, std::span<const ColumnDef> combined,
                                      std::span<const std::size_t> widths);

// The fault-injection point (platform/fault_injection.h) at the start of a
// join's build, inside its out-of-memory naming.
inline constexpr std::string_view kJoinFaultSite = "sql.join";

// Test hook, per thread: whether joins narrow their reads to the columns
// the statement needs (on by default; off reads and keeps whole rows).
void set_join_narrowing(bool enabled);

// When a joined table is read by the keys its left side names instead of
// whole: `set_keyed_join_reads` (index_join.h).

// Every row of a catalog table in key order, by a walk of its pages in the
// context's transaction; with `columns` only those are decoded (with the
// inputs of the VIRTUAL columns among them), the rest left NULL.
std::expected<std::vector<Row>, SqlError> read_join_source(QueryContext& context, const TableSchema& table,
                                                           const std::vector<std::size_t>* columns);

// Refuses ON subqueries that read the chain and pre-evaluates the others,
// except in ON conditions with a subquery under CASE or COALESCE.
std::expected<void, SqlError> prepare_join_subqueries(std::vector<JoinClause>& joins, const ScopeChain& chain,
                                                      const SelectExecutor& executor);

// Consumes the sources.
std::expected<QueryResult, SqlError> execute_joined_sources(const SelectStmt& stmt, SourceSet sources,
                                                            const SelectExecutor& executor);

// collect_sources, then execute_joined_sources.
std::expected<QueryResult, SqlError> select_over_named_sources(QueryContext& context, const SelectStmt& stmt,
                                                               const CteBindings& ctes);

}  // namespace roz::sql
