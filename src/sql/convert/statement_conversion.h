// Converting one parsed statement into the engine's `Statement`.
//
// The single point where the system decides which statement forms it
// supports. Queries, INSERT / UPDATE / DELETE, CREATE TABLE, CREATE INDEX,
// ALTER TABLE and CREATE TRIGGER are handed to their converters; views,
// DROP, TRUNCATE, transactions and savepoints, SET TIME ZONE and EXPLAIN are
// converted here; every other statement kind is refused with "statement
// type: {}" showing the statement. Purely syntactic: whether named objects
// exist is decided when the statement runs.
#pragma once

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

Converted<Statement> convert_statement(const parser::Statement& statement);

// A query with its WITH clause.
Converted<SelectQuery> convert_query(const parser::Query& query);

}  // namespace roz::sql
