// The lookups that map written operators, types and collations to the
// engine's own: the 31 binary operators, the column and cast types, and the
// three collations COLLATE may name.
//
// They are syntactic: no catalog is consulted. Everything outside the tables
// is refused by name with `Unsupported` (VECTOR's dimension faults are
// `Parse`).
#pragma once

#include <string>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/expr.h"
#include "sql/types/collation.h"
#include "sql/types/data_type.h"

namespace roz::sql {

// `op_text` spells the dialect's added operators ("<#>", "@@_tz", "@?_tz")
// and the other operators written as text; see parser::BinaryOp.
Converted<BinOp> convert_binary_operator(parser::BinaryOperator op, const std::string& op_text);

Converted<DataType> convert_data_type(const parser::DataType& type);

// BINARY, NOCASE or RTRIM, in any letter case.
Converted<Collation> lookup_collation(const parser::ObjectName& name);

}  // namespace roz::sql
