// How a push sees the named tables of a database: what the SQL layer keeps
// in them. The catalog table `_schema` travels (its entries are read as
// table definitions, never written raw); the other catalog tables, the
// SQL layer's derived tables (every "__" name: indexes, constraint indexes,
// ANN segments, TEMP tables), the memory engine's tables and materialised
// views' backing tables are not data to send and are skipped on both sides;
// a table `_schema` defines is a SQL table; any other named table is not,
// and no push writes one.
//
// The memory engine's tables are recognised from the memory schema: the
// fixed tables its script creates and the canonical names of its atom
// tables, so a user table such as `memory_notes` is an ordinary SQL table.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/types/sql_error.h"
#include "sync/protocol.h"
#include "txn/read_txn.h"

namespace roz::sync {

enum class TableRole { Schema, OtherCatalog, Derived, Memory, Matview, Sql, NotSql };

inline constexpr std::string_view kSchemaTable = "_schema";

bool is_memory_table(std::string_view name);

struct SqlTables {
  std::map<std::string, ByteString, std::less<>> definitions;  // `_schema`: table name -> stored definition
  std::set<std::string, std::less<>> matviews;                 // backing tables

  TableRole role(std::string_view name) const;
};

// The role of a name from the name alone and the memory schema; Sql stands
// for "decided by the definitions".
TableRole role_by_name(std::string_view name);

std::expected<SqlTables, sql::SqlError> read_sql_tables(txn::ReadTxn& snapshot);

// The names of `tables` (SQL tables, each with its stored definition),
// parents before the children whose foreign keys name them; a cycle is
// broken in name order. A definition that does not decode is an error.
std::expected<std::vector<std::string>, sql::SqlError> parents_first(
    const std::map<std::string, ByteString, std::less<>>& tables);

}  // namespace roz::sync
