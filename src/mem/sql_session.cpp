#include "mem/sql_session.h"

#include "sql/connection/rollback_on_fault.h"

namespace roz::mem {

std::expected<sql::Connection, MemoryError> open_connection(const std::shared_ptr<core::Database>& database) {
  auto connection = sql::Connection::open(database);
  if (!connection) return std::unexpected(MemoryError::from_sql(std::move(connection.error())));
  return std::move(*connection);
}

std::expected<sql::QueryResult, MemoryError> run_query(sql::Connection& connection, std::string_view text,
                                                       std::span<const sql::Value> parameters) {
  auto rows = connection.query(text, parameters);
  if (!rows) return std::unexpected(MemoryError::from_sql(std::move(rows.error())));
  return std::move(*rows);
}

Status run_statement(sql::Connection& connection, std::string_view text, std::span<const sql::Value> parameters) {
  auto done = parameters.empty() ? connection.execute(text) : connection.execute_params(text, parameters);
  if (!done) return std::unexpected(MemoryError::from_sql(std::move(done.error())));
  return {};
}

namespace {

Status between(sql::Connection& connection, std::string_view begin, const std::function<Status()>& body) {
  if (auto begun = run_statement(connection, begin); !begun) return begun;
  const sql::RollbackOnFault unwinding(connection);
  Status result = body();
  if (result) result = run_statement(connection, "COMMIT");
  if (!result) (void)connection.execute("ROLLBACK");
  return result;
}

}  // namespace

Status in_transaction(sql::Connection& connection, const std::function<Status()>& body) {
  return between(connection, "BEGIN", body);
}

Status in_read_snapshot(sql::Connection& connection, const std::function<Status()>& body) {
  return between(connection, "BEGIN READ ONLY", body);
}

}  // namespace roz::mem
