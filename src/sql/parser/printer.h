// Rendering the syntax tree back to SQL text.
//
// The printer writes every node in one canonical spelling: keywords in
// capitals, names as written (quoted when they were quoted), one space
// between words, parentheses only where the tree has them. The invariant the
// parser and the printer keep together: for every tree the parser produces,
// parsing the printed text (with the dialect that produced the tree) gives
// an equal tree. Chains of operators are printed with loops, so a chain of
// any length is safe.
#pragma once

#include <string>

#include "sql/parser/syntax_tree.h"

namespace roz::sql::parser {

std::string to_sql(const Statement& statement);
std::string to_sql(const Query& query);
std::string to_sql(const Expr& expr);
std::string to_sql(const Value& value);
std::string to_sql(const DataType& type);
std::string to_sql(const Ident& ident);
std::string to_sql(const ObjectName& name);
std::string to_sql(const DateTimeField& field);
std::string to_sql(const SelectItem& item);
std::string to_sql(const AlterTableOperation& operation);
std::string to_sql(const TableFactor& factor);

}  // namespace roz::sql::parser
