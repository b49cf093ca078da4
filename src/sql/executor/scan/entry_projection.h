// Turning stored entries straight into output rows by an entry projection
// plan (planner/entry_projection.h): one entry's key and row bytes in, one
// output row out, decoding only what the plan reads.
//
// `decode_projected_entry` decodes one entry. For plain columns of the
// current layout it reads each one at its fixed offset after one header
// comparison and one tag comparison; any row that does not match (an older
// layout, a masked column NULL, an unexpected tag) is decoded slot by slot
// instead, so the fixed path never fails on its own account.
// `project_decoded_row` makes the output row from a buffer that already
// holds the table-wide decoded row. `collect_projected_entry` is the step of
// a walk that appends each row and keeps the first error.
//
// The buffer is the caller's, reused from entry to entry; its contents
// after a call are unspecified. Errors: "not an integer key", "row data too
// short", "truncated null bitmap", the key and cell decoders' errors, the
// expressions' errors, and Interrupted from a tripped token.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/json/cancel_poll.h"
#include "sql/planner/entry_projection.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<Row, SqlError> decode_projected_entry(const EntryProjectionPlan& plan, const TableSchema& table,
                                                    Bytes key, Bytes value, Row& buffer,
                                                    const json::CancelFlag* cancel);

std::expected<Row, SqlError> project_decoded_row(const EntryProjectionPlan& plan, Row& buffer,
                                                 const json::CancelFlag* cancel);

struct ProjectedEntries {
  const EntryProjectionPlan& plan;
  const TableSchema& table;
  const json::CancelFlag* cancel = nullptr;
  Row buffer;
  std::vector<Row> rows;
  std::optional<SqlError> error;
};

// Appends the entry's row: true to go on, false after an error (kept in
// `error`, replacing an earlier one).
bool collect_projected_entry(ProjectedEntries& context, Bytes key, Bytes value);

}  // namespace roz::sql
