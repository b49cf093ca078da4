// Recognising the single-table SELECTs that fused paths answer without
// building the table's rows: a list of COUNT(*), COUNT, SUM, AVG, MIN and
// MAX over plain columns (the stream aggregate), a GROUP BY on one INTEGER
// column with such aggregates (the stream GROUP BY), and the bound on the
// rows a plain scan has to deliver (LIMIT plus OFFSET) when nothing reorders
// them.
//
// A recogniser answers not applicable (none: the next strategy is tried), a
// plan, or an error that ends the statement. Every unmet condition is not
// applicable; column-resolution errors are dropped so that the general path
// reports them in its own words. An aggregate's argument is found where it
// lies: an INTEGER primary-key column in the key, any other column in its
// stored slot, with the DEFAULT that rows stored before the column read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/decode_plan.h"
#include "sql/executor/scan/aggregate_accumulator.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct AggregateSpec {
  AggregateKind kind = AggregateKind::CountStar;
  Collation collation = Collation::Binary;  // MIN and MAX only
  std::size_t column = 0;                   // the argument column; unused for COUNT(*)
  std::string output_name;
};

struct StreamAggregatePlan {
  std::vector<AggregateSpec> aggregates;
  AggregateInputs inputs;  // where each argument lies, with its default
  // The columns the aggregates and the WHERE read, when fewer than all.
  std::optional<RowDecodePlan> decode;
  // The WHERE on stored bytes when every aggregate is COUNT(*).
  std::optional<EncodedPredicate> count_filter;
  // Every partial state merges exactly across the shards of a parallel scan.
  bool parallel_safe = false;
};

struct StreamGroupByPlan {
  struct GroupKey {
    AggregateInput source;
    std::optional<std::int64_t> default_value;  // none: NULL
  };
  struct Output {
    bool group_key = false;
    std::size_t aggregate = 0;  // its position in `aggregates`
    std::string name;
  };
  GroupKey group_key;
  std::vector<AggregateSpec> aggregates;
  AggregateInputs inputs;
  std::vector<Output> outputs;
  // The ORDER BY items rewritten to name output positions; none without ORDER BY.
  std::optional<std::vector<OrderByItem>> order;
  std::optional<std::vector<ColumnDef>> output_columns;
  std::optional<CompiledComparison> filter;
};

std::expected<std::optional<StreamAggregatePlan>, SqlError> plan_stream_aggregate(const SelectStmt& select,
                                                                                  const TableSchema& table,
                                                                                  const json::CancelFlag* cancel);

std::expected<std::optional<StreamGroupByPlan>, SqlError> plan_stream_group_by(const SelectStmt& select,
                                                                               const TableSchema& table);

// How many rows the general path's scan must deliver: LIMIT + OFFSET when
// the rows come in the order the query wants (no ORDER BY, or ascending on
// the leading binary primary-key column) and nothing groups or filters
// them afterwards.
std::optional<std::uint64_t> scan_row_limit(const SelectStmt& select, const TableSchema& table);

// A column or qualified column the resolver places; errors give none.
std::optional<std::size_t> resolve_column_ref(const Expr& expr, const ColumnResolver& resolver);

}  // namespace roz::sql
