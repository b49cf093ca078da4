// EXPLAIN: how a statement would run, as lines of text, one per table read,
// fused path or join, and one per later step (subqueries, window functions,
// grouping, DISTINCT, sorting, OFFSET, LIMIT); and the timing and counts
// that EXPLAIN ANALYZE appends to the first line.
//
// The lines only describe what the planner functions decide (access paths,
// fast paths, the covering test), calling the same functions as execution,
// so EXPLAIN and execution agree. The result has one column, "plan", and one
// TEXT row per line. A name that is neither a common table expression, a
// view nor a table is TableNotFound with the name as written; an error of
// the planner or of the row-count source ends EXPLAIN and nothing partial is
// returned. Simple views (SELECT * FROM one table with a WHERE at most) are
// explained as a read of their table under the view's name; other views,
// table functions and CTEs as "SCAN VIEW v", "SCAN FUNCTION f" and "SCAN
// CTE c". A derived table shows its own plan indented under "SUBQUERY s"
// (and is read as "SCAN SUBQUERY s" when it is the only source), a LATERAL
// one under "LATERAL SUBQUERY l"; a statement with a LATERAL source shows
// the tables before it as the one planned FROM list they run as, then the
// later sources and their joins in the order written. A join whose WHERE
// holds a conjunct that reads no table and no subquery starts with "FILTER
// ONCE": it is tested before any table is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/statement.h"
#include "txn/read_counters.h"

namespace roz::sql {

// The row count the open transaction records for a table (by its stored
// name); none when it has no such table; the cancellation error when the
// statement was cancelled.
class RowCountSource {
 public:
  virtual std::expected<std::optional<std::uint64_t>, SqlError> row_count(std::string_view table) = 0;

 protected:
  ~RowCountSource() = default;
};

struct ExplainContext {
  const SchemaCache& schema;
  RowCountSource& row_counts;
  // The statement would run in a read snapshot, whose SELECTs may read an
  // inverted index; the write transaction's never do.
  bool read_snapshot = false;
};

std::expected<QueryResult, SqlError> explain_statement(ExplainContext& ctx, const Statement& statement);

std::expected<std::vector<std::string>, SqlError> explain_query_body(ExplainContext& ctx, const SelectBody& body,
                                                                     std::span<const std::string> cte_names);
std::expected<std::vector<std::string>, SqlError> explain_plan_tree(ExplainContext& ctx, const SelectStmt& select,
                                                                    std::span<const std::string> cte_names);

// The outer SELECT with the view's table, alias and WHERE put in; none when
// the view is not that simple; the view text's parse error.
std::expected<std::optional<SelectStmt>, SqlError> inline_simple_view(const SelectStmt& outer, const ViewDef& view,
                                                                      const SchemaCache& schema,
                                                                      std::span<const std::string> cte_names);

// EXPLAIN ANALYZE's write test: DDL, DML, and a SELECT whose WITH or body
// modifies data.
bool statement_modifies_data(const Statement& statement);

// What EXPLAIN ANALYZE measures of one run.
struct AnalyzeStats {
  std::optional<std::uint64_t> scanned;  // stored entries visited, when any
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  std::uint64_t emitted = 0;  // rows returned, or rows affected
};

// Holds the read-count scope for the run (registered by the caller) and the
// start instant; dropping it unregisters the scope, which is all an
// abandoned run needs.
struct AnalyzeTimer {
  txn::read_counters::Guard scope;
  std::chrono::steady_clock::time_point start;
};

AnalyzeTimer analyze_start(txn::read_counters::Guard scope);
AnalyzeStats analyze_finish(AnalyzeTimer timer, std::uint64_t emitted);

// " (actual time=1.234ms scanned=10 emitted=4)" after the first line.
void append_analyze_suffix(QueryResult& explained, const AnalyzeStats& stats);

}  // namespace roz::sql
