#include "query_fixture.h"

#include <memory>
#include <utility>

#include "executor_fixture.h"
#include "sql/executor/query/query.h"
#include "sql/executor/scan_fixture.h"
#include "sql/frontend/parse_statement.h"
#include "support/catalog_fixture.h"

namespace roz::sql::testing {

namespace {

std::string shown_result(std::expected<ExecutionResult, SqlError> result) {
  if (!result) return "ERROR " + result.error().message();
  const QueryResult* rows = result->query_result();
  if (rows == nullptr) return "no rows result";
  return show(*rows);
}

std::expected<ExecutionResult, SqlError> run_parsed(QueryContext& context, std::string_view sql) {
  auto statement = parse_statement(sql, false);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const auto* query = statement->get_if<SelectQuery>();
  if (query == nullptr) return std::unexpected(SqlError::unsupported("not a query"));
  return execute_query(context, *query, CteBindings{});
}

}  // namespace

QueryDb::QueryDb() : db_(roz::test::memory_database()) {}

void QueryDb::create(const TableSchema& table, const std::vector<Row>& rows) {
  roz::test::write_catalog(*db_, [&](txn::WriteTxn& w) {
    ASSERT_TRUE(save_table_schema(w, table).has_value());
    create_table(w, table);
    for (const Row& row : rows) write_row(w, table, row);
    fill_indexes(w, table);
  });
  cache_.reset();
}

const SchemaCache& QueryDb::schema() {
  if (!cache_) {
    txn::ReadTxn r = db_->begin_read();
    auto loaded = load_catalog(*db_, r);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    cache_.emplace(std::move(*loaded));
  }
  return *cache_;
}

std::string QueryDb::run(std::string_view sql, buffer::SharedCancelToken token) {
  const SchemaCache& cache = schema();
  txn::ReadTxn r = db_->begin_read();
  r.set_cancel_token(std::move(token));
  QueryContext context(r, cache);
  return shown_result(run_parsed(context, sql));
}

std::string QueryDb::run_in_write(std::string_view sql, const TableSchema* table, const std::vector<Row>& pending) {
  const SchemaCache& cache = schema();
  auto w = db_->begin_write();
  if (!w) return "ERROR " + SqlError::storage(w.error()).message();
  for (const Row& row : pending) write_row(*w, *table, row);
  QueryContext context(*w, cache);
  return shown_result(run_parsed(context, sql));
}

}  // namespace roz::sql::testing
