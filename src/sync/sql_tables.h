// How a push sees the named tables of a database: what the SQL layer keeps
// in them. The catalog table `_schema` travels (its entries are read as
// table definitions, never written raw); the other catalog tables, the
// SQL layer's derived tables (every "__" name: indexes, constraint indexes,
// ANN segments, TEMP tables), the memory engine's tables and materialised
// views' backing tables are not data to send and are skipped on both sides;
// a table `_schema` defines is a SQL table; any other named table is not,
// and no push writes one.
//
// A database holds the memory engine when its registry tables
// (`memory_meta`, `memory_regions`) have the definitions the memory schema
// script gives them (`mem::holds_memory_engine`, the test the table listing
// makes too); only there are the fixed tables of its script, and the atom
// tables its region rows name or the engine marked as made, memory tables.
// Elsewhere a table of such a name, and there any other atom table's name,
// is a user's table and syncs like any other.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sync/protocol.h"
#include "txn/read_txn.h"

namespace roz::sync {

enum class TableRole { Schema, OtherCatalog, Derived, Memory, Matview, Sql, NotSql };

inline constexpr std::string_view kSchemaTable = "_schema";

struct SqlTables {
  std::map<std::string, ByteString, std::less<>> definitions;  // `_schema`: table name -> stored definition
  std::set<std::string, std::less<>> matviews;                 // backing tables
  bool memory_engine = false;                                  // the database holds the memory engine
  std::set<std::string, std::less<>> atom_tables;              // that its region rows name or it marked

  // The role of a table the database has.
  TableRole role(std::string_view name) const;
  // The role of a name from the name alone; Sql stands for "decided by the
  // definitions".
  TableRole name_role(std::string_view name) const;
};

// A definition in the form two sides compare: the stored form as this
// build's SQL layer writes it (so that the same definition read from any
// stored version compares equal), without the plain indexes, neither
// UNIQUE nor made for a constraint, which are each side's own.
std::expected<ByteString, sql::SqlError> compared_definition(sql::TableSchema table);

std::expected<SqlTables, sql::SqlError> read_sql_tables(txn::ReadTxn& snapshot);

// The names of `tables` (SQL tables, each with its stored definition),
// parents before the children whose foreign keys name them; a cycle is
// broken in name order. A definition that does not decode is an error.
std::expected<std::vector<std::string>, sql::SqlError> parents_first(
    const std::map<std::string, ByteString, std::less<>>& tables);

}  // namespace roz::sync
