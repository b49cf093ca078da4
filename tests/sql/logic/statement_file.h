// Statement files: SQL behaviour written as data. A file is a list of
// records separated by blank lines:
//
//   statement ok            the statement must succeed
//   statement error TEXT    it must fail, its message containing TEXT
//   query TYPES [SORT [names]]  the query must give these rows: one line
//   SQL ...                 per row after "----", values separated by tabs,
//   ----                    NULL for NULL and (empty) for an empty text;
//   rows ...                TYPES has one letter per column; SORT is
//                           nosort (the default) or rowsort; with `names`
//                           the first line holds the column names
//
// Lines starting with "#" are comments. `run_statement_file` runs every
// record through a session in order and reports each mismatch with its line.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/types/sql_error.h"

namespace roz::sql::logic {

// What a statement gave: rows (for a query), or nothing to show.
struct Outcome {
  bool has_rows = false;
  QueryResult rows;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual std::expected<Outcome, SqlError> execute(std::string_view sql) = 0;
};

// The failures found, each "file:line: what"; empty when the file passes.
std::vector<std::string> run_statement_file(const std::string& path, Session& session);

// A value as a statement file writes it.
std::string value_text(const Value& value);

}  // namespace roz::sql::logic
