// Names resolved when a statement is prepared, before any row is read.
//
// Whether a statement is valid never depends on the rows it reads: a column
// or function name that resolves nowhere is refused on an empty table as on
// a full one, and one that resolves is never refused because no row came.
// The executors resolve names again when rows reach them; this pass runs
// once per statement and schema generation, over the statement and the
// catalog alone, and refuses with the executors' own messages:
//   - a bare column must be a column of some source visible where it
//     stands (the sources of its SELECT level, then the levels around it;
//     in GROUP BY, HAVING and ORDER BY also the level's output names), and
//     of exactly one source of the first level that has it ("column '{}'
//     is ambiguous"); a bare name that is a source's own name is the
//     whole-row reference the executors refuse;
//   - a qualified column must be a column of the source its qualifier
//     names: `p.x` never resolves to an `x` of another source;
//   - a function call must name a built-in scalar function or an aggregate
//     ("scalar function: {}").
// A source whose columns are not known before it runs (a system table
// without a fixed column list, a table function whose columns cannot be
// learnt, a name the catalog does not hold) makes every bare name of its
// level and those inside it pass, and its own qualified names too: the
// executors decide there. A qualifier this pass does not know (OLD, NEW,
// the hidden names of DML scopes) passes likewise; the qualifier scope
// check has already judged it. LIMIT and OFFSET are not looked at.
//
// Views are read through their stored text, which is checked as a query of
// its own; CTEs, derived tables and LATERAL subqueries by the names their
// select lists give, as the executors name them.
#pragma once

#include <expected>

#include "sql/schema/schema_cache.h"
#include "sql/stmt/statement.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<void, SqlError> check_statement_names(const SchemaCache& schema, const Statement& statement);

}  // namespace roz::sql
