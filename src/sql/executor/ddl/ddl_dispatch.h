// The dispatch of schema statements to their executors, and the small
// adapters of the write path that belong to them.
//
// The connection hands every statement that needs the write transaction to
// its write-path dispatch; the schema kinds (and TRUNCATE) come here, one
// executor per kind. Each returns the empty result on success, TRUNCATE a
// row count. The connection has already checked the transaction's state and
// the legacy-recovery gate, and runs CREATE TEMP TABLE and the concurrent
// forms itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/statement.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

// The kinds `execute_ddl_statement` runs.
bool has_ddl_executor(StatementKind kind);

// Runs one schema statement or TRUNCATE; another kind is an internal fault.
std::expected<ExecutionResult, SqlError> execute_ddl_statement(DdlContext& ctx, const Statement& statement);

// The write path's table entry count for EXPLAIN: the named table's entry
// count in the transaction, none when no such table exists.
std::expected<std::optional<std::uint64_t>, SqlError> write_table_entry_count(txn::WriteTxn& txn,
                                                                              std::string_view table);

}  // namespace roz::sql
