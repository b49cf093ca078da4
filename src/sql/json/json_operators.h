// The JSON operators of the SQL dialect, on two evaluated operands.
//
// The expression evaluator hands over the operators below (and `-` with a
// JSON or JSONB left operand) after evaluating both operands. Each checks
// that its document operand is JSON or JSONB, reads the cancellation flag on
// entry and, for all but the key tests, once more after its result is built;
// with a flag one `CancelPoll` serves the whole operator. A NULL operand gives
// NULL. `->` and `->>` on JSONB read the stored bytes in place and decode only
// the member they return; `#>`, `#>>`, `#-` and `-` work on the whole
// document. Lookups that find nothing give NULL; deletions that find nothing
// return the document unchanged (re-rendered or re-encoded).
#pragma once

#include <cstdint>
#include <expected>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

enum class JsonOperator : std::uint8_t {
  Get,           // ->
  GetText,       // ->>
  Path,          // #>
  PathText,      // #>>
  Contains,      // @>
  ContainedBy,   // <@
  HasKey,        // ?
  HasAnyKey,     // ?|
  HasAllKeys,    // ?&
  DeletePath,    // #-
};

std::expected<Value, SqlError> eval_json_operator(JsonOperator op, const Value& left, const Value& right,
                                                  const CancelFlag* token);

// `-` with a JSON or JSONB left operand: removes an object member (Text), an
// array element (Integer) or every string element equal to a Text.
std::expected<Value, SqlError> eval_json_delete(const Value& left, const Value& right, const CancelFlag* token);

}  // namespace roz::sql::json
