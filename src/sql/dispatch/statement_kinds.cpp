#include "sql/dispatch/statement_kinds.h"

#include "sql/stmt/query_traversal.h"

namespace roz::sql {
namespace {

const Statement& look_through_analyze(const Statement& statement) {
  const Statement* s = &statement;
  while (const auto* explain = s->get_if<Statement::Explain>()) {
    if (!explain->analyze || !explain->inner) break;
    s = explain->inner.get();
  }
  return *s;
}

bool select_modifies_data(const SelectQuery& query) {
  for (const CteDefinition& cte : query.ctes) {
    if (contains_dml(cte.body)) return true;
  }
  return contains_dml(query.body);
}

}  // namespace

bool is_transaction_control(StatementKind kind) {
  switch (kind) {
    case StatementKind::Begin:
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::Savepoint:
    case StatementKind::ReleaseSavepoint:
    case StatementKind::RollbackTo: return true;
    default: return false;
  }
}

bool in_ending_set(StatementKind kind) { return kind != StatementKind::Begin && is_transaction_control(kind); }

bool is_ddl_statement(const Statement& statement) {
  return look_through_analyze(statement).kind() <= StatementKind::AlterTable;
}

bool statement_mutates(const Statement& statement) {
  const Statement& s = look_through_analyze(statement);
  if (s.is<Statement::Explain>()) return false;
  const StatementKind kind = s.kind();
  if (kind <= StatementKind::AlterTable) return true;
  switch (kind) {
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Truncate: return true;
    case StatementKind::Select: return select_modifies_data(*s.get_if<SelectQuery>());
    default: return false;
  }
}

bool owns_transaction(const Statement& statement) {
  if (const auto* index = statement.get_if<CreateIndexStmt>()) return index->concurrently;
  if (const auto* refresh = statement.get_if<RefreshMatviewStmt>()) return refresh->concurrently;
  return false;
}

std::string_view statement_sql_name(StatementKind kind) {
  switch (kind) {
    case StatementKind::CreateTable: return "CREATE TABLE";
    case StatementKind::DropTable: return "DROP TABLE";
    case StatementKind::CreateIndex: return "CREATE INDEX";
    case StatementKind::DropIndex: return "DROP INDEX";
    case StatementKind::CreateView: return "CREATE VIEW";
    case StatementKind::DropView: return "DROP VIEW";
    case StatementKind::CreateMaterializedView: return "CREATE MATERIALIZED VIEW";
    case StatementKind::RefreshMaterializedView: return "REFRESH MATERIALIZED VIEW";
    case StatementKind::DropMaterializedView: return "DROP MATERIALIZED VIEW";
    case StatementKind::Reindex: return "REINDEX";
    case StatementKind::CreateTrigger: return "CREATE TRIGGER";
    case StatementKind::DropTrigger: return "DROP TRIGGER";
    case StatementKind::AlterTable: return "ALTER TABLE";
    case StatementKind::Insert: return "INSERT";
    case StatementKind::Select: return "SELECT";
    case StatementKind::Update: return "UPDATE";
    case StatementKind::Delete: return "DELETE";
    case StatementKind::Truncate: return "TRUNCATE";
    case StatementKind::Begin: return "BEGIN";
    case StatementKind::Commit: return "COMMIT";
    case StatementKind::Rollback: return "ROLLBACK";
    case StatementKind::Savepoint: return "SAVEPOINT";
    case StatementKind::ReleaseSavepoint: return "RELEASE SAVEPOINT";
    case StatementKind::RollbackTo: return "ROLLBACK TO";
    case StatementKind::SetTimezone: return "SET TIME ZONE";
    case StatementKind::Explain: return "EXPLAIN";
  }
  return "statement";
}

}  // namespace roz::sql
