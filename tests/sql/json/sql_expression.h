// Evaluating one SQL expression written as text, through the front end and
// the evaluator, and spelling its result the way the fixed tables of the
// JSON tests write answers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json::testing {

// SELECT <expression>, without a row, parameters or session zone.
std::expected<Value, SqlError> eval_sql(std::string_view expression, const CancelFlag* token = nullptr);

// "json <text>" and "jsonb <text>" with the document in compact form, keys
// in byte order; "text <characters>", "boolean true", "integer 3", "NULL",
// or "ERROR <message>".
std::string spell(const std::expected<Value, SqlError>& result);

// A document text in compact form with keys in byte order; the text as it
// is when it is not JSON.
std::string canonical_json(std::string_view text);

// One row of a fixed table: an expression and its spelled answer. Rows that
// PostgreSQL 15 answers differently say why.
struct Case {
  std::string sql;
  std::string expected;
  std::string why_not_postgres = {};
};

// Evaluates every row and expects its answer; documents in the expected
// text are compared in canonical form.
void check(const std::vector<Case>& cases);

}  // namespace roz::sql::json::testing
