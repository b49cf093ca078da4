#include "stand_in_session.h"

#include <algorithm>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/query.h"
#include "sql/frontend/parse_statement.h"
#include "sql/types/coerce.h"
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

std::expected<Outcome, SqlError> StandInSession::insert(const InsertStmt& stmt) {
  if (!cache_) {
    txn::ReadTxn r = db_->begin_read();
    auto loaded = load_catalog(*db_, r);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    cache_.emplace(std::move(*loaded));
  }
  const TableSchema* table = cache_->get_table(stmt.table);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(stmt.table));
  const auto* values = stmt.source.get_if<InsertSource::Values>();
  if (values == nullptr) return std::unexpected(SqlError::unsupported("INSERT ... SELECT in the stand-in session"));
  std::vector<std::uint16_t> targets;
  if (stmt.columns.empty()) {
    for (const ColumnDef& c : table->columns()) targets.push_back(c.position);
  } else {
    auto positions = table->resolve_column_positions(stmt.columns);
    if (!positions) return std::unexpected(std::move(positions.error()));
    targets = std::move(*positions);
  }
  auto w = db_->begin_write();
  if (!w) return std::unexpected(SqlError::storage(w.error()));
  for (const std::vector<Expr>& exprs : values->rows) {
    if (exprs.size() != targets.size()) return std::unexpected(SqlError::invalid_value("VALUES row width"));
    Row row(table->columns().size());
    for (const ColumnDef& c : table->columns()) {
      if (c.default_expr) {
        auto v = evaluate(*c.default_expr, EvalContext{});
        if (!v) return std::unexpected(std::move(v.error()));
        row[c.position] = std::move(*v);
      }
    }
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      auto v = evaluate(exprs[i], EvalContext{});
      if (!v) return std::unexpected(std::move(v.error()));
      row[targets[i]] = std::move(*v);
    }
    for (const ColumnDef& c : table->columns()) {
      if (row[c.position].is_null()) {
        const auto& key = table->key_positions();
        if (!c.nullable || std::find(key.begin(), key.end(), c.position) != key.end()) {
          return std::unexpected(SqlError::not_null_violation(c.name));
        }
        continue;
      }
      auto coerced = coerce_to_column_type(std::move(row[c.position]), c.data_type, false);
      if (!coerced) return std::unexpected(std::move(coerced.error()));
      row[c.position] = std::move(*coerced);
    }
    std::vector<std::uint8_t> key;
    for (std::size_t k : table->key_positions()) encode_key_value(row[k], key);
    std::vector<Value> physical(table->physical_width());
    for (std::size_t i = 0; i < table->value_columns().size(); ++i) {
      physical[table->value_column_slots()[i]] = row[table->value_columns()[i]];
    }
    std::vector<std::uint8_t> encoded;
    if (auto ok = encode_row(physical, encoded); !ok) return std::unexpected(std::move(ok.error()));
    auto existing = w->get(txn::name_bytes(table->name), key);
    if (!existing) return std::unexpected(SqlError::storage(existing.error()));
    if (*existing) return std::unexpected(SqlError::duplicate_key());
    auto put = w->insert(txn::name_bytes(table->name), key, encoded);
    if (!put) return std::unexpected(SqlError::storage(put.error()));
  }
  auto committed = std::move(*w).commit();
  if (!committed) return std::unexpected(SqlError::storage(committed.error()));
  return Outcome{};
}

std::expected<Outcome, SqlError> StandInSession::query(const SelectQuery& query) {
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
