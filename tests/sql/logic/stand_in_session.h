// The session statement files run through until the SQL connection routes
// statements: CREATE TABLE (columns, types, NOT NULL, COLLATE, DEFAULT and a
// primary key), CREATE VIEW, INSERT through the INSERT executor, and queries
// through the query entry, each in its own transaction: a query in a read
// snapshot, one with data-changing CTEs in the write transaction. Every other
// statement is refused.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/database.h"
#include "sql/executor/execution_result.h"
#include "sql/schema/schema_cache.h"
#include "statement_file.h"

namespace roz::sql::logic {

class StandInSession final : public Session {
 public:
  StandInSession();
  std::expected<Outcome, SqlError> execute(std::string_view sql) override;

 private:
  std::expected<Outcome, SqlError> create_table(const CreateTableStmt& create);
  std::expected<Outcome, SqlError> create_view(const CreateViewStmt& create);
  std::expected<Outcome, SqlError> insert(const InsertStmt& insert);
  std::expected<Outcome, SqlError> query(const SelectQuery& query);
  // Runs `run` in a write transaction, committed when it succeeds.
  std::expected<Outcome, SqlError> write(
      const std::function<std::expected<ExecutionResult, SqlError>(txn::WriteTxn&)>& run);

  std::shared_ptr<core::Database> db_;
  std::optional<SchemaCache> cache_;
};

}  // namespace roz::sql::logic
