// `.dump [TABLE]`: the schema and rows of one table, or of every table, as an
// SQL script that `.read` turns into the same schema and rows, in an order
// in which every statement runs: one transaction bracket; the tables with
// all their constraints, each after the tables its foreign keys refer to;
// then an INSERT per row (in a table that refers to itself, each row after
// the row it refers to) with every value as a literal of its own type, REAL
// edges (NaN, the infinities, negative zero) included; then the indexes of
// every kind; then, for a whole dump, views and materialised views, each
// after those it mentions; then the triggers. Names that are not plain
// lower-case words (or are reserved) are written quoted, and the shell's
// readers keep every byte inside a quoted text (line breaks, carriage
// returns, NUL and the other control characters), so every text is written
// as it is, comes back exactly, and no stored text is ever run as a command.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/writer.h"
#include "sql/connection/connection.h"
#include "sql/types/value.h"

namespace roz::cli {

// True when every table was dumped; the text of the first write error of
// `sink`, which ends the dump at once. A table whose rows cannot be read,
// or a row holding a value that has no literal reading back as it is, ends
// the script with its error (naming the row) and ROLLBACK instead of COMMIT
// (false). A whole dump of a database holding a view whose columns share a
// name, and a dump of a table with a foreign key whose parent table is gone
// (both of which an earlier build stored), write only their error (false). The
// first error written goes to `failure` too, when given.
std::expected<bool, std::string> dump_command(sql::Connection& connection, const std::optional<std::string>& table,
                                              Writer& sink, std::string* failure = nullptr);

// One literal per value; the first value that has none that reads back as
// it is (a JSONB, TSVECTOR or TSQUERY value that does not decode or holds
// text that is not UTF-8, as an earlier build could store) is an error, its
// position in `values` and why.
struct UnwritableValue {
  std::size_t index;
  sql::SqlError error;
};
std::expected<std::vector<std::string>, UnwritableValue> sql_literals(std::span<const sql::Value> values);

}  // namespace roz::cli
