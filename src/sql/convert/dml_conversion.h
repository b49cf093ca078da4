// Converting INSERT, UPDATE and DELETE.
//
// The dialect features the engine does not implement are refused by name,
// the first present in a fixed order; then the target, the column lists, the
// values and conditions, the INSERT source, ON CONFLICT and RETURNING are
// converted. A target alias is rewritten out of every expression (see
// dml_alias_scope.h) and never stored; without one, subqueries in RETURNING
// and in ON CONFLICT DO UPDATE are refused. INSERT stores its table and
// column names lower-cased; UPDATE and DELETE keep the target's name as
// written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

Converted<InsertStmt> convert_insert(const parser::Insert& insert);
Converted<UpdateStmt> convert_update(const parser::Update& update);
Converted<DeleteStmt> convert_delete(const parser::Delete& del);

// The target of UPDATE or DELETE: one plain table, no joins, no arguments.
// `word` ("UPDATE", "DELETE") fills the messages.
Converted<TableRef> convert_dml_target(const parser::TableWithJoins& target, std::string_view word);

Converted<OnConflictClause> convert_on_insert(const parser::OnConflict& on_conflict);

// A RETURNING list; `alias` is the target's alias, the one qualifier besides
// old and new that a wildcard may carry.
Converted<std::vector<SelectColumn>> convert_returning(const std::vector<parser::SelectItem>& items,
                                                       const std::optional<std::string>& alias);

}  // namespace roz::sql
