// The schema statements statement files need while the connection has no
// executor for them: CREATE TABLE (columns, types, NOT NULL, COLLATE, DEFAULT
// and a primary key) and CREATE VIEW, written straight into the catalog in
// a write transaction of their own. The runner's connection session uses
// them only when the connection refuses the statement as not available yet,
// so they fall out of use as soon as the connection routes the kind.
#pragma once

#include <expected>
#include <optional>

#include "core/database.h"
#include "sql/stmt/statement.h"
#include "sql/types/sql_error.h"

namespace roz::sql::logic {

// Runs `statement` when it is a kind the stand-in writes (the result of the
// write); none for any other kind.
std::optional<std::expected<void, SqlError>> run_stand_in_schema_statement(core::Database& db,
                                                                           const Statement& statement);

}  // namespace roz::sql::logic
