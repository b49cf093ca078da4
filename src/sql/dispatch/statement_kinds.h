// Statement classification: what a statement is, as the routes and the
// executor dispatch ask before they choose a transaction or an executor.
// EXPLAIN ANALYZE is judged by the statement it runs; plain EXPLAIN never
// changes anything.
#pragma once

#include <string_view>

#include "sql/stmt/statement.h"

namespace roz::sql {

bool is_transaction_control(StatementKind kind);
// COMMIT, ROLLBACK, SAVEPOINT, RELEASE SAVEPOINT, ROLLBACK TO.
bool in_ending_set(StatementKind kind);
// The statement changes data or schema (EXPLAIN ANALYZE judged by what it
// runs; plain EXPLAIN never).
bool statement_mutates(const Statement& statement);
// A schema statement, looking through EXPLAIN ANALYZE.
bool is_ddl_statement(const Statement& statement);
bool owns_transaction(const Statement& statement);
// The statement's command as SQL writes it ("CREATE INDEX", "INSERT").
std::string_view statement_sql_name(StatementKind kind);

}  // namespace roz::sql
