// Derived-source column names: what a query's result columns are called
// where another query reads the result as a source.
#pragma once

#include <span>
#include <string>

#include "sql/stmt/query.h"

namespace roz::sql {

// The names a query's result columns take where the result is read as a
// derived source (a CTE, a derived table, a view, a materialised view's
// backing table), from the select list of the leftmost SELECT of `body` (or
// its RETURNING list): a column of an unaliased column reference is named
// by the column's own name (`t.b` gives `b`), and so is a column that `*`
// copied from one of the sources of a join ("t.b", as the join names it);
// every other name stays. A top-level query keeps its result names, as the
// executor gives them. `names` is in the executor's form, where `*` over a
// single source copies bare names; with `qualified_stars` it is in the form
// of the static derivation of result columns, where `*` copies
// "source.column" always. Names of another number than the list gives are
// left as they are.
void name_derived_columns(const SelectBody& body, std::span<std::string> names, bool qualified_stars = false);

}  // namespace roz::sql
