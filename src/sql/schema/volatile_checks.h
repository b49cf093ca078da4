// The search of a catalog for persisted expressions that call volatile
// functions (clock, session settings, chance): generated columns, index key
// expressions and partial-index predicates must give the same result for
// the same row, and DDL refuses such calls when they are written. A catalog
// that already holds one (written before the refusal existed) is found at
// load; its first finding becomes the schema cache's legacy-recovery reason,
// under which only the statements that can remove it run.
#pragma once

#include <optional>
#include <string>

#include "sql/schema/table_map.h"

namespace roz::sql {

// The first offence over the tables, in ascending name order (per table:
// generated columns in declaration order, then per index its expression
// keys and its predicate), as the message users read; none when there is
// no offence. The function is named as written in the expression.
std::optional<std::string> check_volatile_calls(const TableMap& tables);

}  // namespace roz::sql
