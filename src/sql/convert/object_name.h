// The text the engine stores for a written object name.
//
// A table, view, index or trigger name is kept as written: its identifier
// parts without quotes, letter case kept, joined with "."; callers that need
// a canonical form lower-case it afterwards. Column lists that the engine
// compares by name (view column aliases, foreign-key and unique columns) are
// ASCII-lowercased instead.
#pragma once

#include <string>
#include <vector>

#include "sql/parser/syntax_tree.h"

namespace roz::sql {

std::string join_object_name(const parser::ObjectName& name);

// Each identifier's text, ASCII-lowercased, in order.
std::vector<std::string> lowercase_ident_list(const std::vector<parser::Ident>& idents);

}  // namespace roz::sql
