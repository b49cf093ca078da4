// Which stored index expressions read an untyped string constant otherwise
// than builds before BOOLEAN operands, IS DISTINCT FROM, the simple CASE and
// quantified comparisons over ARRAY[...] typed one.
//
// Such a constant beside a BOOLEAN (in a comparison, IN or BETWEEN), or
// beside an INTEGER, REAL, BOOLEAN, JSON or JSONB operand of those newer
// sites, was TEXT then and takes the operand's type now, so an index whose
// predicate or expression key holds one was filled under another meaning.
// The test looks at the expression alone, with the table's declared column
// types: an operand whose type the node does not fix counts as one that may
// take the constant, so the test may report an index that reads the same.
// A table value of the catalog records whether its indexes were built under
// today's reading (schema_format.h); one that was not has such indexes
// rebuilt when a connection opens the file.
#pragma once

#include "sql/schema/table_schema.h"

namespace roz::sql {

// Whether the expression, over the table's columns, holds an untyped string
// constant whose reading changed.
bool reads_untyped_text_anew(const Expr& expr, const TableSchema& table);

// Whether the index's predicate or one of its expression keys does.
bool index_reads_untyped_text_anew(const TableSchema& table, const IndexDef& index);

}  // namespace roz::sql
