// CAST(expr AS type): the conversion every explicit and implicit cast by
// target type ends in.
//
// Numbers, booleans, blobs and vectors follow the rules here (CAST to
// INTEGER saturates reals; text is trimmed and read as an integer, else as a
// float); TEXT is the value's text form; a TEXT cast to JSON, JSONB,
// TSVECTOR or TSQUERY is read as a literal of that type and its reader's
// error reported; the other date/time, JSON, full-text and array pairs go
// through `cast_from_text` and report "cannot cast {} to {}" when it gives
// nothing, without the reader's reason. Every failure is InvalidValue, apart
// from cancellation and the vector literal's own errors.
//
// The cancellable variant polls the flag while it validates, parses and
// renders JSON, JSONB, tsvector, tsquery and array values; with no flag it is
// exactly `cast_value`. A failure leaves the input untouched.
#pragma once

#include <expected>
#include <string_view>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/data_type.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<Value, SqlError> cast_value(const Value& value, DataType target);
std::expected<Value, SqlError> cast_value_cancellable(const Value& value, DataType target,
                                                      const json::CancelFlag* cancel);

// An untyped string constant read as the INTEGER, REAL, BOOLEAN, JSON or
// JSONB operand or column it meets. INTEGER takes integer text only
// (trimmed), so '1.5' is an error rather than 1; BOOLEAN takes t and f
// besides the words CAST reads; the other targets read what CAST reads.
// Text that does not read is the cast's own error.
std::expected<Value, SqlError> cast_untyped_text(const Value& text, DataType target);

// JSON text validated (and discarded) with the flag polled.
std::expected<void, SqlError> validate_json_text_cancellable(std::string_view text, const json::CancelFlag* cancel);
// JSON text parsed and written as JSONB with the flag polled.
std::expected<Value, SqlError> json_text_to_jsonb_cancellable(std::string_view text, const json::CancelFlag* cancel);

}  // namespace roz::sql
