#include "stand_in_session.h"

#include <utility>

#include "sql/executor/dml.h"
#include "sql/executor/query.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/catalog_entries.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql::logic {

namespace {

std::expected<TableSchema, SqlError> schema_of(const CreateTableStmt& create) {
  std::vector<ColumnDef> columns;
  for (const ColumnSpec& spec : create.columns) {
    ColumnDef c;
    c.name = spec.name;
    c.data_type = spec.data_type;
    c.nullable = spec.nullable;
    c.collation = spec.collation;
    c.position = static_cast<std::uint16_t>(columns.size());
    if (spec.default_expr) {
      c.default_expr = std::make_shared<const Expr>(spec.default_expr->clone());
      c.default_sql = spec.default_sql;
    }
    columns.push_back(std::move(c));
  }
  std::vector<std::uint16_t> key;
  for (const std::string& name : create.primary_key) {
    bool found = false;
    for (const ColumnDef& c : columns) {
      if (c.name == name) {
        key.push_back(c.position);
        found = true;
      }
    }
    if (!found) return std::unexpected(SqlError::column_not_found(name));
  }
  if (key.empty()) return std::unexpected(SqlError::primary_key_required());
  return TableSchema::create(create.name, std::move(columns), std::move(key), {}, {}, {}, {});
}

std::expected<void, SqlError> storage(std::expected<void, io::StorageError> done) {
  if (!done) return std::unexpected(SqlError::storage(done.error()));
  return {};
}

}  // namespace

StandInSession::StandInSession() : db_(roz::test::memory_database()) {}

std::expected<Outcome, SqlError> StandInSession::execute(std::string_view sql) {
  auto statement = parse_statement(sql, false);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (const auto* create = statement->get_if<CreateTableStmt>()) return create_table(*create);
  if (const auto* ins = statement->get_if<InsertStmt>()) return insert(*ins);
  if (const auto* q = statement->get_if<SelectQuery>()) return query(*q);
  if (const auto* view = statement->get_if<CreateViewStmt>()) return create_view(*view);
  return std::unexpected(SqlError::unsupported("statement kind in the stand-in session"));
}

std::expected<Outcome, SqlError> StandInSession::create_table(const CreateTableStmt& create) {
  auto table = schema_of(create);
  if (!table) return std::unexpected(std::move(table.error()));
  auto w = db_->begin_write();
  if (!w) return std::unexpected(SqlError::storage(w.error()));
  if (auto saved = save_table_schema(*w, *table); !saved) return std::unexpected(std::move(saved.error()));
  if (auto made = storage(w->create_table(txn::name_bytes(table->name))); !made) return std::unexpected(made.error());
  auto committed = std::move(*w).commit();
  if (!committed) return std::unexpected(SqlError::storage(committed.error()));
  cache_.reset();
  return Outcome{};
}

std::expected<Outcome, SqlError> StandInSession::create_view(const CreateViewStmt& create) {
  auto w = db_->begin_write();
  if (!w) return std::unexpected(SqlError::storage(w.error()));
  if (auto made = ensure_catalog_table(*w, kViewsCatalogTable); !made) return std::unexpected(made.error());
  auto entry = encode_view_entry({create.name, create.sql, create.column_aliases});
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto put = w->insert(txn::name_bytes(kViewsCatalogTable), txn::name_bytes(create.name), *entry);
  if (!put) return std::unexpected(SqlError::storage(put.error()));
  auto committed = std::move(*w).commit();
  if (!committed) return std::unexpected(SqlError::storage(committed.error()));
  cache_.reset();
  return Outcome{};
}

std::expected<Outcome, SqlError> StandInSession::insert(const InsertStmt& stmt) {
  return write([&](txn::WriteTxn& w) { return execute_insert(w, *cache_, stmt, {}); });
}

std::expected<Outcome, SqlError> StandInSession::write(
    const std::function<std::expected<ExecutionResult, SqlError>(txn::WriteTxn&)>& run) {
  if (!cache_) {
    txn::ReadTxn r = db_->begin_read();
    auto loaded = load_catalog(*db_, r);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    cache_.emplace(std::move(*loaded));
  }
  auto w = db_->begin_write();
  if (!w) return std::unexpected(SqlError::storage(w.error()));
  auto result = run(*w);
  if (!result) return std::unexpected(std::move(result.error()));
  auto committed = std::move(*w).commit();
  if (!committed) return std::unexpected(SqlError::storage(committed.error()));
  Outcome out;
  out.has_rows = result->query_result() != nullptr;
  if (out.has_rows) out.rows = std::move(*result->query_result());
  return out;
}

std::expected<Outcome, SqlError> StandInSession::query(const SelectQuery& query) {
  bool changes_data = query.body.is_data_modifying();
  for (const CteDefinition& cte : query.ctes) changes_data = changes_data || cte.body.is_data_modifying();
  if (changes_data) {
    return write([&](txn::WriteTxn& w) {
      QueryContext context = write_query_context(w, *cache_);
      return execute_query(context, query, CteBindings{});
    });
  }
  txn::ReadTxn r = db_->begin_read();
  if (!cache_) {
    auto loaded = load_catalog(*db_, r);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    cache_.emplace(std::move(*loaded));
  }
  QueryContext context(r, *cache_);
  auto result = execute_query(context, query, CteBindings{});
  if (!result) return std::unexpected(std::move(result.error()));
  Outcome out;
  out.has_rows = result->query_result() != nullptr;
  if (out.has_rows) out.rows = std::move(*result->query_result());
  return out;
}

}  // namespace roz::sql::logic
