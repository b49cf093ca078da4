// The error of a row that collides with another on a unique index.
//
// An index the user made (CREATE UNIQUE INDEX, or a UNIQUE constraint the
// user named) is named by its name: "unique constraint violated on index
// 'my_ix'". The index CREATE TABLE made for an unnamed UNIQUE constraint
// has a hidden name the user never wrote ("__uq_{table}_{i}"), so that error
// names the table and the constraint's key instead: "unique constraint
// violated on table 't' (a, b)", each column as SQL writes it, an
// expression key in parentheses. Either way the error's text stays the
// index name, for the callers that look the index up.
#pragma once

#include <string>

#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

SqlError unique_violation_of(const TableSchema& table, const IndexDef& index);

// The key as the constraint lists it: "a, b", "(lower(b))".
std::string constraint_key_text(const TableSchema& table, const IndexDef& index);

}  // namespace roz::sql
