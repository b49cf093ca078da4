// RETURNING lists of INSERT, UPDATE and DELETE.
//
// A statement collects, for every row it changed and in that order, the
// pair of the row's old and new values (INSERT: only the new row; DELETE:
// only the old; UPDATE and the DO UPDATE branch of ON CONFLICT: both), and
// at its end turns the pairs into its result rows here. Rows are full
// table-wide rows indexed by column position. `*` and NEW.* / OLD.* expand
// to every column in table order (NULLs for a missing side); an expression
// is evaluated with the pair's new row (else its old row) as the row and
// both rows for old.x and new.x, and names its column with its alias or its
// own SQL text.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct ReturningPair {
  std::optional<Row> old_row;
  std::optional<Row> new_row;
};

std::expected<QueryResult, SqlError> evaluate_returning(const TableSchema& table, std::span<const SelectColumn> items,
                                                        std::span<const ReturningPair> pairs,
                                                        const json::CancelFlag* cancel);

}  // namespace roz::sql
