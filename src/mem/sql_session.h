// The engine's side of an SQL connection: opening one, running statements
// with their errors converted, and the transaction shapes every write uses
// (a failure after "BEGIN" rolls back, the rollback's own failure is
// dropped so the first failure is reported), and the read snapshot that
// several reads share.
//
// Statement texts are the engine's fixed constants; the connection keeps
// their parsed form, so each is prepared once and reused.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/database.h"
#include "mem/memory_error.h"
#include "sql/connection/connection.h"

namespace roz::mem {

using Status = std::expected<void, MemoryError>;

std::expected<sql::Connection, MemoryError> open_connection(const std::shared_ptr<core::Database>& database);
std::expected<sql::QueryResult, MemoryError> run_query(sql::Connection& connection, std::string_view text,
                                                       std::span<const sql::Value> parameters = {});
// A statement whose result is not needed.
Status run_statement(sql::Connection& connection, std::string_view text, std::span<const sql::Value> parameters = {});
// "BEGIN", `body`, "COMMIT"; on a failure after BEGIN, "ROLLBACK", and on a
// fault unwinding through `body` the same (rollback_on_fault.h).
Status in_transaction(sql::Connection& connection, const std::function<Status()>& body);
// The same around a read snapshot ("BEGIN READ ONLY"): every read of
// `body` on the connection sees one committed state.
Status in_read_snapshot(sql::Connection& connection, const std::function<Status()>& body);

}  // namespace roz::mem
