#include "sql/dispatch/executor_dispatch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/dispatch/statement_kinds.h"
#include "sql/executor/ddl/ddl_dispatch.h"
#include "sql/executor/dml/dml.h"
#include "sql/executor/dml/update_delete.h"
#include "sql/executor/explain/explain.h"
#include "sql/executor/query/query.h"
#include "txn/read_counters.h"

namespace roz::sql {
namespace {

// The kinds whose executor this build does not have.
std::unexpected<SqlError> not_available(std::string_view statement) {
  return std::unexpected(SqlError::unsupported(std::string(statement) + " is not available yet"));
}

// The SELECT of a read snapshot.
StatementResult execute_select_statement(ExecContext& context, const SelectQuery& query) {
  for (const CteDefinition& cte : query.ctes) {
    if (cte.body.is_data_modifying()) {
      return std::unexpected(SqlError::unsupported("DML CTE bodies require an active write transaction"));
    }
  }
  QueryContext query_context(*context.read, context.schema);
  return execute_query(query_context, query, CteBindings{});
}

// A SELECT (data-modifying WITH entries included) inside the write
// transaction.
StatementResult execute_select_in_write_transaction(ExecContext& context, const SelectQuery& query) {
  QueryContext query_context = write_query_context(*context.write, context.schema, context.deferred_fk_checks);
  return execute_query(query_context, query, CteBindings{});
}

// Row counts of EXPLAIN lines: what the read snapshot records; none inside
// the write transaction, whose tables may be mid-change.
class SnapshotRowCounts final : public RowCountSource {
 public:
  explicit SnapshotRowCounts(txn::ReadTxn* read) : read_(read) {}
  std::expected<std::optional<std::uint64_t>, SqlError> row_count(std::string_view table) override {
    if (read_ == nullptr) return std::optional<std::uint64_t>();
    auto descriptor = snapshot_table_lookup(*read_, table);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()));
    if (!*descriptor) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>((*descriptor)->entry_count);
  }

 private:
  txn::ReadTxn* read_;
};

// EXPLAIN's lines; with ANALYZE the inner statement then runs through the
// same route, timed and counted, and the figures end the first line.
StatementResult execute_explain(ExecContext& context, const Statement::Explain& explain,
                                StatementResult (*route)(ExecContext&, const Statement&)) {
  SnapshotRowCounts counts(context.read);
  ExplainContext explain_context{context.schema, counts, context.read != nullptr};
  auto lines = explain_statement(explain_context, *explain.inner);
  if (!lines) return std::unexpected(std::move(lines.error()));
  if (!explain.analyze) return ExecutionResult::rows(std::move(*lines));
  AnalyzeTimer timer = analyze_start(txn::read_counters::register_scope(context.database.manager()));
  StatementResult run = route(context, *explain.inner);
  if (!run) return run;
  std::uint64_t emitted = 0;
  if (const QueryResult* rows = run->query_result()) emitted = rows->rows.size();
  if (const auto* affected = run->affected()) emitted = affected->count;
  append_analyze_suffix(*lines, analyze_finish(std::move(timer), emitted));
  return ExecutionResult::rows(std::move(*lines));
}

}  // namespace

std::unexpected<SqlError> read_only_refusal() {
  return std::unexpected(SqlError::unsupported("cannot execute mutating statement inside a read-only transaction"));
}

StatementResult run_write_executor(ExecContext& context, const Statement& statement) {
  const StatementKind kind = statement.kind();
  if (is_transaction_control(kind) || kind == StatementKind::SetTimezone) {
    return std::unexpected(SqlError::unsupported("nested transaction control"));
  }
  switch (kind) {
    case StatementKind::Insert:
      return execute_insert(*context.write, context.schema, *statement.get_if<InsertStmt>(), context.parameters, {},
                            context.deferred_fk_checks);
    case StatementKind::Update:
      return execute_update(*context.write, context.schema, *statement.get_if<UpdateStmt>(), context.parameters, {},
                            context.deferred_fk_checks);
    case StatementKind::Delete:
      return execute_delete(*context.write, context.schema, *statement.get_if<DeleteStmt>(), context.parameters, {},
                            context.deferred_fk_checks);
    case StatementKind::Select:
      return execute_select_in_write_transaction(context, *statement.get_if<SelectQuery>());
    case StatementKind::Explain:
      return execute_explain(context, *statement.get_if<Statement::Explain>(), run_write_executor);
    default: {
      if (!has_ddl_executor(kind)) return not_available(statement_sql_name(kind));
      DdlContext ddl{*context.write, context.schema, statement_clock_micros(), context.deferred_fk_checks};
      return execute_ddl_statement(ddl, statement);
    }
  }
}

StatementResult run_read_executor(ExecContext& context, const Statement& statement) {
  switch (statement.kind()) {
    case StatementKind::Select: return execute_select_statement(context, *statement.get_if<SelectQuery>());
    case StatementKind::Explain: {
      const auto& explain = *statement.get_if<Statement::Explain>();
      if (explain.analyze && explain.inner && statement_mutates(*explain.inner)) {
        return std::unexpected(
            SqlError::unsupported("EXPLAIN ANALYZE of a mutating statement inside a read-only transaction"));
      }
      return execute_explain(context, explain, run_read_executor);
    }
    default:
      if (is_transaction_control(statement.kind()) || statement.kind() == StatementKind::SetTimezone) {
        return std::unexpected(SqlError::unsupported("transaction / session control handled by Connection"));
      }
      return read_only_refusal();
  }
}

}  // namespace roz::sql
