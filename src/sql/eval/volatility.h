// Volatile calls: functions whose result depends on the clock or on chance.
//
// Generated columns, index expressions and partial-index predicates must not
// call them, and the statement layers ask the same question of the
// expressions they handle. A call is volatile by its upper-cased name and,
// for a few names, its arguments: AGE only with one argument; DATE, TIME and
// DATETIME only without arguments or with the text literal 'now' (any case,
// white space trimmed) first. The searches report the first such call in walk
// order (a node before its children, children in field order, subqueries
// entered), by its name as written.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/stmt/statement.h"

namespace roz::sql {

// The fixed list: NOW, RAND, RANDOM, LOCALTIME, LOCALTIMESTAMP, CURRENT_DATE,
// CURRENT_TIME, CURRENT_TIMESTAMP, CLOCK_TIMESTAMP, STATEMENT_TIMESTAMP,
// TRANSACTION_TIMESTAMP, AT_TIMEZONE, and AGE with exactly one argument.
bool is_volatile_function(std::string_view upper_name, std::size_t arg_count);

bool is_volatile_call(std::string_view upper_name, std::span<const Expr> args);

// The name of the first volatile call in the tree, subqueries included.
std::optional<std::string> find_volatile_call(const Expr& expr);

// The expressions of an INSERT, UPDATE, DELETE, SELECT or EXPLAIN, in this
// order: RETURNING first, then the source rows or query (INSERT), the SET
// values (UPDATE) and the ON CONFLICT DO UPDATE values, then WHERE. Fills
// `result` with the first volatile call met; an already filled `result` is
// left alone. Other statements hold nothing to search.
void find_volatile_call_in_statement(const Statement& statement, std::optional<std::string>& result);

}  // namespace roz::sql
