// `.dump [TABLE]`: the schema and rows of one table, or of every table, as an
// SQL script that `.read` runs back: one transaction bracket, a CREATE TABLE
// per table, a CREATE INDEX per index and an INSERT per row with every value
// as a literal of its own type. Names that are not plain lower-case words
// (or are reserved) are written quoted, and `.read` keeps line feeds inside
// quoted texts, so every value comes back exactly and no stored text is ever
// run as a command.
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
// `sink`, which ends the dump at once.
std::expected<bool, std::string> dump_command(sql::Connection& connection, const std::optional<std::string>& table,
                                              Writer& sink);

std::vector<std::string> sql_literals(std::span<const sql::Value> values);

// The name as written in SQL: bare when it is a lower-case word that is not
// reserved, else between double quotes with inner quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace roz::cli
