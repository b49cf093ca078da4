// The keyed LATERAL join: a LATERAL derived table that picks rows of one
// stored table by equality with columns of the outer row, evaluated as one
// read of that table and a hash lookup per outer row.
//
// The shape: a plain SELECT of one catalog table (no WITH, joins, grouping,
// DISTINCT or table function), selecting `*` or plain columns of it, whose
// WHERE conjuncts are uncorrelated filters or equalities between an outer
// and an inner column (at least one), with an ORDER BY of expressions
// without aggregates or window calls, literal non-negative LIMIT and OFFSET
// and no volatile call, and no ON condition on the clause. The table is read
// once with the uncorrelated conjuncts and the ORDER BY; each outer row then
// takes its matches in that order (key values compared under the collation
// of the operand written first), skips OFFSET of them and keeps at most
// LIMIT. A LEFT JOIN pads an outer row without matches with NULLs. Any other
// shape declines, and the caller evaluates the join per row with the same
// result.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/query_context.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct KeyedLateralRows {
  std::vector<Row> rows;
  std::vector<std::string> names;
};

// None when the clause does not qualify.
std::expected<std::optional<KeyedLateralRows>, SqlError> try_keyed_lateral_join(QueryContext& context,
                                                                                const CteBindings& ctes,
                                                                                const JoinClause& clause,
                                                                                const ScopeChain& outer,
                                                                                std::span<const Row> left);

}  // namespace roz::sql
