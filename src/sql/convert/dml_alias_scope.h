// Removing a DML target's alias from the statement's expressions.
//
// A converted INSERT, UPDATE or DELETE never carries a target alias: when the
// statement gives its target one (UPDATE t AS x ...), every reference to the
// alias is rewritten. At the statement's own level x.a becomes the plain
// column a; inside a nested SELECT it becomes t.a (the table name
// lower-cased), so the outer target stays reachable from subqueries. A
// nested source whose name would capture such a reference (a source named t
// under an alias), or would be taken for a pseudo-table (old, new,
// excluded), gets a hidden qualifier "__kestrix_dml_scope_{n}" instead, and
// the references to it follow. Under an alias the table's own name is no
// longer a qualifier at the statement's level.
//
// The scope lives for the finishing of one statement; the caller sets the
// context before each part (SET values, WHERE, RETURNING, ON CONFLICT, the
// INSERT source). Hidden qualifiers are unique within the statement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

enum class DmlScopeContext : std::uint8_t { Where, Set, Returning, OnConflict, InsertSource };

struct DmlAliasScope {
  std::string visible_qualifier;  // the alias, lower-cased
  std::string table_name;         // as written
  // One map per nested SELECT level being walked, innermost last: source
  // qualifier (lower-cased) to the qualifier its references must use.
  std::vector<std::map<std::string, std::string>> scope_maps;
  std::set<std::string> used_names;
  std::set<std::string> hidden_names;
  std::uint64_t hidden_counter = 0;
  DmlScopeContext context = DmlScopeContext::Where;
};

DmlAliasScope new_dml_alias_scope(std::string table_name, std::optional<std::string> alias, DmlScopeContext context);

Converted<void> rewrite_scope_expr(DmlAliasScope& scope, Expr& expr);
// A RETURNING list or a nested select list; an unaliased item whose
// rendering changed keeps the name the user wrote.
Converted<void> rewrite_scope_items(DmlAliasScope& scope, std::vector<SelectColumn>& items);
Converted<void> rewrite_scope_select(DmlAliasScope& scope, SelectStmt& select);
Converted<void> rewrite_scope_body(DmlAliasScope& scope, SelectBody& body);

}  // namespace roz::sql
