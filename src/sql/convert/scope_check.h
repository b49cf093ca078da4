// The qualifier scope check: the last step before a statement is handed on.
//
// Every qualified column reference (t.a) must name exactly one table source
// visible where it stands: a FROM or join source of the enclosing SELECT
// levels, the target of INSERT, UPDATE or DELETE, the pseudo-table
// "excluded" in ON CONFLICT DO UPDATE, or OLD and NEW in trigger bodies and
// RETURNING lists. A qualifier that resolves is rewritten to the source's
// canonical lower-case name (its alias, else its table name), so later
// stages compare qualifiers by plain equality; an unaliased select item whose
// qualifier was rewritten keeps the name the user wrote as its alias. A
// qualifier that resolves to nothing or to two sources of one level is
// refused, unless the check is lenient (definition text the engine stored and
// reads again). Unqualified names are not looked at.
//
// LIMIT and OFFSET are computed once, before any row of their level is read:
// a qualifier there (or in a subquery there) that names a source of that
// same level is refused ("argument of LIMIT must not contain variables");
// one naming an enclosing level is an outer reference, fixed per run.
//
// An ON condition sees the sources of its own FROM item up to the one it
// joins (and the enclosing levels): a qualifier naming a source of another
// item of the list is refused ("invalid reference to FROM-clause entry for
// table '{}'"), one naming a later source is not found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

struct ScopeEntry {
  // The accepted qualifiers, lower-cased: the canonical one, and for a
  // dotted name also its part after the last ".".
  std::vector<std::string> names;
  std::string canonical;
};

// A level whose LIMIT or OFFSET is being checked: its frame's index and
// the clause's name.
struct CountClause {
  std::size_t frame = 0;
  std::string_view clause;
};

struct ScopeContext {
  std::vector<std::vector<ScopeEntry>> frames;  // innermost last
  std::vector<std::string> extra_qualifiers;    // accepted without a source
  std::vector<CountClause> count_clauses;       // innermost last
  // While an ON condition is checked: the sources of its level that belong
  // to other FROM items, which it may not read.
  std::vector<ScopeEntry> other_items;
  bool lenient = false;
};

ScopeEntry make_scope_entry(std::string_view name, const std::optional<std::string>& alias);

// A fresh context per top-level statement. CREATE VIEW bodies are parsed and
// checked again (not when lenient).
Converted<void> check_statement_scopes(ScopeContext& context, Statement& statement);

}  // namespace roz::sql
