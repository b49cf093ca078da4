// The session that serves Database objects until the SQL connection exists:
// it evaluates a SELECT list without FROM (so parameters, literals, casts
// and scalar functions work end to end through Python) and refuses every
// other statement as unsupported. It keeps no tables and no transaction.
#include <utility>

#include "python/sql/sql_session.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/parse_statement.h"
#include "sql/frontend/script_split.h"

namespace roz::python {
namespace {

using sql::SqlError;
using sql::Value;

bool is_plain_select(const sql::SelectStmt& s) {
  return s.from.empty() && !s.from_subquery && !s.from_args && !s.from_json_table && s.joins.empty() && !s.distinct &&
         !s.where_clause && s.order_by.empty() && !s.limit && !s.offset && s.group_by.empty() && !s.having;
}

class InterimSession final : public SqlSession {
 public:
  explicit InterimSession(std::shared_ptr<core::Database> database) : database_(std::move(database)) {}

  std::expected<SqlOutcome, SqlError> execute(std::string_view sql) override { return execute_params(sql, {}); }

  std::expected<SqlOutcome, SqlError> execute_params(std::string_view sql,
                                                     std::span<const Value> params) override {
    auto statement = sql::parse_statement(sql, false);
    if (!statement) return std::unexpected(statement.error());
    auto rows = run(*statement, params);
    if (!rows) return std::unexpected(rows.error());
    return SqlOutcome(std::move(*rows));
  }

  std::expected<SqlRows, SqlError> query(std::string_view sql, std::span<const Value> params) override {
    auto statement = sql::parse_statement(sql, false);
    if (!statement) return std::unexpected(statement.error());
    return run(*statement, params);
  }

  std::expected<std::vector<SqlOutcome>, SqlError> execute_script(std::string_view sql) override {
    auto statements = sql::split_and_parse_script(sql, false);
    if (!statements) return std::unexpected(statements.error());
    std::vector<SqlOutcome> out;
    for (const auto& statement : *statements) {
      auto rows = run(statement, {});
      if (!rows) return std::unexpected(rows.error());
      out.emplace_back(std::move(*rows));
    }
    return out;
  }

  std::vector<std::string> tables() override { return {}; }
  bool in_transaction() override { return false; }

  std::expected<std::optional<AnnCacheStatus>, SqlError> ann_cache_status(std::string_view table,
                                                                          std::string_view) override {
    return std::unexpected(SqlError::table_not_found(std::string(table)));
  }
  std::expected<AnnSegmentManifest, SqlError> persist_ann_segment(std::string_view table,
                                                                  std::string_view) override {
    return std::unexpected(SqlError::table_not_found(std::string(table)));
  }

 private:
  std::expected<SqlRows, SqlError> run(const sql::Statement& statement, std::span<const Value> params) {
    const auto* query = statement.get_if<sql::SelectQuery>();
    const auto* select = query != nullptr && query->ctes.empty() ? query->body.get_if<sql::SelectStmt>() : nullptr;
    if (select == nullptr || !is_plain_select(*select)) {
      return std::unexpected(SqlError::unsupported("statements other than SELECT without FROM"));
    }
    // The token that governs work begun now; long expressions poll it.
    const buffer::SharedCancelToken token = database_->cancel_token();
    if (buffer::is_cancelled(token)) return std::unexpected(SqlError::interrupted());
    SqlRows out;
    std::vector<Value> row;
    sql::EvalContext context;
    context.params = params;
    if (token) context.cancel = &token->flag();
    for (const auto& column : select->columns) {
      const auto* item = column.get_if<sql::SelectColumn::ExprItem>();
      if (item == nullptr) return std::unexpected(SqlError::unsupported("* without FROM"));
      auto value = sql::evaluate(item->expr, context);
      if (!value) return std::unexpected(value.error());
      out.columns.push_back(item->alias.value_or("?column?"));
      row.push_back(std::move(*value));
    }
    out.rows.push_back(std::move(row));
    return out;
  }

  std::shared_ptr<core::Database> database_;
};

}  // namespace

std::expected<std::unique_ptr<SqlSession>, SqlError> open_sql_session(std::shared_ptr<core::Database> database) {
  return std::make_unique<InterimSession>(std::move(database));
}

}  // namespace roz::python
