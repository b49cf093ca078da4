// Converting CREATE TRIGGER: BEFORE, AFTER or INSTEAD OF timing, INSERT,
// UPDATE [OF columns] and DELETE events, row or statement granularity
// (INSTEAD OF only per row), transition tables, a WHEN condition, and a body
// of ordinary statements converted at once by the statement conversion and
// kept as the printer's SQL text joined with ";". EXECUTE FUNCTION bodies and
// TRUNCATE events are refused.
#pragma once

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

Converted<CreateTriggerStmt> convert_create_trigger(const parser::CreateTrigger& create);

}  // namespace roz::sql
