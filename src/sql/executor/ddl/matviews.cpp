#include "sql/executor/ddl/matviews.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/volatility.h"
#include "sql/executor/ddl/constraint_definitions.h"
#include "sql/executor/ddl/create_table.h"
#include "sql/executor/ddl/index_build.h"
#include "sql/executor/ddl/matview_diff.h"
#include "sql/executor/dml/dml.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/foreign_key/fk_validation.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/query/query.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/schema_format.h"
#include "sql/stmt/derived_column_names.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

// A materialised view's row holds its key outside the stored row.
constexpr std::size_t kMaxMatviewColumns = kMaxRowColumns + 1;

SqlError volatile_call(std::string_view name) {
  return SqlError::unsupported("non-deterministic function '" + ascii_lower(name) + "' in matview definition");
}

// Only operators, calls, CASE and COALESCE are descended into; other nodes
// (CAST, IS NULL, subqueries, ...) end their branch.
std::expected<void, SqlError> check_expr_deterministic(const Expr& root) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    // Children are pushed last first, so that they are checked in order.
    if (const auto* binary = e.get_if<Expr::BinaryOp>()) {
      stack.push_back(binary->right.get());
      stack.push_back(binary->left.get());
    } else if (const auto* unary = e.get_if<Expr::UnaryOp>()) {
      stack.push_back(unary->expr.get());
    } else if (const auto* call = e.get_if<Expr::Function>()) {
      if (is_volatile_call(ascii_upper(call->name), call->args)) return std::unexpected(volatile_call(call->name));
      if (call->filter) stack.push_back(call->filter.get());
      for (auto it = call->args.rbegin(); it != call->args.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* branch = e.get_if<Expr::Case>()) {
      if (branch->else_result) stack.push_back(branch->else_result.get());
      for (auto it = branch->conditions.rbegin(); it != branch->conditions.rend(); ++it) {
        stack.push_back(&it->then);
        stack.push_back(&it->when);
      }
      if (branch->operand) stack.push_back(branch->operand.get());
    } else if (const auto* coalesce = e.get_if<Expr::Coalesce>()) {
      for (auto it = coalesce->items.rbegin(); it != coalesce->items.rend(); ++it) stack.push_back(&*it);
    }
  }
  return {};
}

std::expected<void, SqlError> check_select_deterministic(const SelectStmt& select) {
  for (const SelectColumn& column : select.columns) {
    if (const auto* item = column.get_if<SelectColumn::ExprItem>()) ROZ_EX_CHECK(check_expr_deterministic(item->expr));
  }
  if (select.where_clause) ROZ_EX_CHECK(check_expr_deterministic(*select.where_clause));
  for (const Expr& group : select.group_by) ROZ_EX_CHECK(check_expr_deterministic(group));
  if (select.having) ROZ_EX_CHECK(check_expr_deterministic(*select.having));
  for (const OrderByItem& order : select.order_by) ROZ_EX_CHECK(check_expr_deterministic(order.expr));
  return {};
}

std::expected<void, SqlError> clear_tree(txn::WriteTxn& txn, std::string_view name) {
  if (auto cleared = txn.clear_table(txn::name_bytes(name)); !cleared) {
    return std::unexpected(SqlError::storage(cleared.error()));
  }
  return {};
}

std::expected<void, SqlError> create_tree(txn::WriteTxn& txn, std::string_view name) {
  if (auto created = txn.create_table(txn::name_bytes(name)); !created) {
    return std::unexpected(SqlError::storage(created.error()));
  }
  return {};
}

std::expected<QueryResult, SqlError> run_matview_query(DdlContext& ctx, const SelectQuery& query) {
  QueryContext context = write_query_context(ctx.txn, ctx.cache, ctx.deferred_fk_checks);
  ROZ_EX_TRY(result, execute_query(context, query, CteBindings{}));
  QueryResult* rows = result.query_result();
  if (rows == nullptr) return std::unexpected(SqlError::unsupported("matview body did not return a result set"));
  return std::move(*rows);
}

// The type that holds values of both types: the same kind, or REAL for
// INTEGER and REAL; other kinds do not meet.
std::expected<DataType, SqlError> meet_types(const std::optional<DataType>& held, const DataType& next) {
  if (!held || held->kind == next.kind) return held ? *held : next;
  const bool numbers = (held->kind == ValueKind::Integer || held->kind == ValueKind::Real) &&
                       (next.kind == ValueKind::Integer || next.kind == ValueKind::Real);
  if (numbers) return DataType(ValueKind::Real);
  return std::unexpected(SqlError::type_mismatch(held->to_string(), next.to_string()));
}

std::expected<void, SqlError> install_matview(DdlContext& ctx, TableSchema backing, const CreateMatviewStmt& stmt,
                                              std::span<const Row> rows) {
  return run_all_or_nothing(ctx, [&]() -> std::expected<void, SqlError> {
    ROZ_EX_CHECK(ensure_schema_table(ctx.txn));
    ROZ_EX_CHECK(create_tree(ctx.txn, backing.name));
    ROZ_EX_CHECK(create_index_tables(ctx.txn, backing));
    if (stmt.with_data) ROZ_EX_CHECK(load_matview_rows(ctx.txn, backing, rows));
    ROZ_EX_CHECK(save_table_schema(ctx.txn, backing));
    MatviewDef view{backing.name, stmt.select_sql, backing.name, ddl_clock_micros(ctx), stmt.with_data};
    ctx.cache.put_table(std::move(backing));
    ROZ_EX_CHECK(store_matview(ctx.txn, view));
    ctx.cache.put_matview(std::move(view));
    return check_cancel(cancel_flag_of(ctx.txn.cancel_token()));
  });
}

std::expected<void, SqlError> full_refresh(DdlContext& ctx, const TableSchema& backing, std::span<const Row> rows) {
  auto count = ctx.txn.table_len(txn::name_bytes(backing.name));
  if (!count) return std::unexpected(SqlError::storage(count.error()));
  ROZ_EX_CHECK(prepare_matview_write(ctx, backing));
  ROZ_EX_CHECK(clear_tree(ctx.txn, backing.name));
  for (const IndexDef& index : backing.indexes) ROZ_EX_CHECK(clear_tree(ctx.txn, index_tree_name(backing.name, index.name)));
  ROZ_EX_CHECK(load_matview_rows(ctx.txn, backing, rows));
  if (*count != 0) ROZ_EX_CHECK(recheck_referencing_foreign_keys(ctx, backing));
  return {};
}

std::expected<void, SqlError> store_retyped_backing(DdlContext& ctx, const TableSchema& backing) {
  ROZ_EX_CHECK(save_table_schema(ctx.txn, backing));
  ctx.cache.put_table(backing);
  return {};
}

std::expected<void, SqlError> refresh_contents(DdlContext& ctx, bool concurrently, const TableSchema& backing,
                                               bool retyped, std::span<const Row> rows, MatviewDef view) {
  return run_all_or_nothing(ctx, [&]() -> std::expected<void, SqlError> {
    if (retyped) ROZ_EX_CHECK(store_retyped_backing(ctx, backing));
    if (concurrently) {
      ROZ_EX_CHECK(diff_matview_rows(ctx, backing, rows));
    } else {
      ROZ_EX_CHECK(full_refresh(ctx, backing, rows));
    }
    if (!view.populated) {
      view.populated = true;
      ROZ_EX_CHECK(store_matview(ctx.txn, view));
      ctx.cache.put_matview(std::move(view));
    }
    return check_cancel(cancel_flag_of(ctx.txn.cancel_token()));
  });
}

const TableSchema* backing_table(const SchemaCache& cache, const MatviewDef& view) {
  auto found = cache.tables().find(ascii_lower(view.backing_table));
  return found == cache.tables().end() ? nullptr : &found->second;
}

}  // namespace

SqlError matview_is_read_only(std::string_view written) {
  return SqlError::cannot_modify_view("materialized view '" + std::string(written) +
                                      "' is read-only — use REFRESH MATERIALIZED VIEW");
}

std::expected<void, SqlError> check_matview_body_deterministic(const SelectBody& root) {
  // A chain of set operations is walked as a loop, whatever its length.
  std::vector<const SelectBody*> pending{&root};
  while (!pending.empty()) {
    const SelectBody& body = *pending.back();
    pending.pop_back();
    if (const auto* compound = body.get_if<CompoundSelect>()) {
      pending.push_back(compound->right.get());
      pending.push_back(compound->left.get());
    } else if (const auto* select = body.get_if<SelectStmt>()) {
      ROZ_EX_CHECK(check_select_deterministic(*select));
    } else {
      return std::unexpected(SqlError::unsupported("matview body must be a SELECT statement"));
    }
  }
  return {};
}

std::expected<std::vector<ColumnDef>, SqlError> build_matview_columns(std::span<const std::string> names,
                                                                      std::span<const Row> rows,
                                                                      std::span<const std::uint8_t> collations) {
  std::vector<ColumnDef> columns;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ColumnDef column;
    column.name = ascii_lower(names[i]);
    if (!seen.insert(column.name).second) return std::unexpected(SqlError::duplicate_column(names[i]));
    std::optional<DataType> type;
    for (const Row& row : rows) {
      if (i >= row.size() || row[i].is_null()) continue;
      ROZ_EX_TRY(met, meet_types(type, row[i].data_type()));
      type = std::move(met);
    }
    column.data_type = type.value_or(DataType(ValueKind::Text));
    const std::uint8_t byte = i < collations.size() ? collations[i] : 0;
    column.collation = column.data_type.kind == ValueKind::Interval ? Collation::IntervalLength
                                                                    : collation_from_byte(byte).value_or(Collation::Binary);
    column.nullable = i != 0;
    column.position = static_cast<std::uint16_t>(i);
    columns.push_back(std::move(column));
  }
  return columns;
}

std::expected<void, SqlError> fit_matview_rows(const TableSchema& backing, std::span<Row> rows) {
  const auto& columns = backing.columns();
  for (Row& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < columns.size(); ++i) {
      Value& value = row[i];
      if (value.is_null()) continue;
      const DataType& type = columns[i].data_type;
      if (value.kind() == ValueKind::Integer && type.kind == ValueKind::Real) {
        value = Value::real(static_cast<double>(value.as_integer()));
      } else if (value.kind() != type.kind) {
        return std::unexpected(SqlError::type_mismatch(type.to_string(), value.data_type().to_string()));
      }
    }
  }
  return {};
}

std::expected<std::optional<TableSchema>, SqlError> retyped_backing(const TableSchema& backing,
                                                                    std::span<const Row> rows) {
  std::vector<ColumnDef> columns = backing.columns();
  bool changed = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::optional<DataType> type;
    for (const Row& row : rows) {
      if (i >= row.size() || row[i].is_null()) continue;
      ROZ_EX_TRY(met, meet_types(type, row[i].data_type()));
      type = std::move(met);
    }
    if (!type || type->kind == columns[i].data_type.kind) continue;
    ColumnDef& column = columns[i];
    if (type->kind == ValueKind::Interval) {
      column.collation = Collation::IntervalLength;
    } else if (column.data_type.kind == ValueKind::Interval) {
      column.collation = Collation::Binary;
    }
    column.data_type = std::move(*type);
    changed = true;
  }
  if (!changed) return std::optional<TableSchema>();
  ROZ_EX_TRY(table, TableSchema::create(backing.name, std::move(columns), backing.primary_key(), backing.indexes,
                                        backing.check_constraints, backing.foreign_keys, backing.dropped_positions()));
  table.strict = backing.strict;
  return std::optional<TableSchema>(std::move(table));
}

std::expected<const Value*, SqlError> matview_row_key(std::size_t width, std::span<const Value> row) {
  if (row.size() != width) return std::unexpected(SqlError::invalid_value("materialized view row width changed"));
  if (row.empty()) return std::unexpected(SqlError::unsupported("matview row has no columns"));
  if (row[0].is_null()) {
    return std::unexpected(SqlError::not_null_violation(
        "matview primary-key column produced NULL — first column of SELECT must be NOT NULL"));
  }
  return &row[0];
}

std::expected<void, SqlError> store_matview_row(txn::WriteTxn& txn, const TableSchema& backing,
                                                std::span<const std::uint8_t> key, const Row& row, bool must_be_new,
                                                MatviewRowScratch& scratch) {
  ROZ_EX_CHECK(encode_row_value(backing, row, scratch.slots, scratch.value));
  auto inserted = txn.insert(txn::name_bytes(backing.name), key, scratch.value);
  if (!inserted) return std::unexpected(SqlError::storage(inserted.error()));
  if (must_be_new && !*inserted) return std::unexpected(SqlError::duplicate_key());
  return insert_index_entries(txn, backing, row, std::span<const Value>(row.data(), 1));
}

std::expected<void, SqlError> load_matview_rows(txn::WriteTxn& txn, const TableSchema& backing,
                                                std::span<const Row> rows) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::vector<std::uint8_t> key;
  MatviewRowScratch scratch;
  for (const Row& row : rows) {
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_TRY(first, matview_row_key(backing.columns().size(), row));
    key.clear();
    ROZ_EX_CHECK(encode_stored_key_value(*first, key));
    ROZ_EX_CHECK(store_matview_row(txn, backing, key, row, true, scratch));
  }
  return {};
}

std::expected<ExecutionResult, SqlError> execute_create_matview(DdlContext& ctx, const CreateMatviewStmt& stmt) {
  const std::string name = ascii_lower(stmt.name);
  if (ctx.cache.get_matview(name) != nullptr) {
    if (stmt.if_not_exists) return ExecutionResult::done();
    return std::unexpected(SqlError::unsupported("materialized view '" + stmt.name + "' already exists"));
  }
  if (ctx.cache.name_taken(name) || ctx.cache.get_view(name) != nullptr) {
    return std::unexpected(SqlError::unsupported("name '" + stmt.name + "' already in use"));
  }
  ROZ_EX_CHECK(check_matview_body_deterministic(stmt.select_parsed.body));
  ROZ_EX_TRY(result, run_matview_query(ctx, stmt.select_parsed));
  const std::size_t width = result.columns.size();
  const std::vector<std::uint8_t> collations =
      select_output_collations(ctx.cache, CteBindings{}, stmt.select_parsed, width);
  ROZ_EX_CHECK(check_matview_width(width));
  name_derived_columns(stmt.select_parsed.body, result.columns);
  ROZ_EX_TRY(columns, build_matview_columns(result.columns, result.rows, collations));
  if (columns.empty()) {
    return std::unexpected(SqlError::unsupported("materialized view must project at least one column"));
  }
  ROZ_EX_TRY(backing, TableSchema::create(name, std::move(columns), {0}, {}, {}, {}, {}));
  ROZ_EX_CHECK(backing.validate_layout());
  ROZ_EX_CHECK(fit_matview_rows(backing, result.rows));
  if (auto equality = pk_equality_index(backing, ctx.cache)) backing.indexes.push_back(std::move(*equality));
  ROZ_EX_CHECK(install_matview(ctx, std::move(backing), stmt, result.rows));
  return ExecutionResult::done();
}

std::expected<void, SqlError> check_matview_width(std::size_t columns) {
  if (columns > kMaxTableColumns) return std::unexpected(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  if (columns > kMaxMatviewColumns) return std::unexpected(too_many_row_columns());
  return {};
}

std::expected<void, SqlError> recheck_referencing_foreign_keys(DdlContext& ctx, const TableSchema& backing) {
  std::vector<std::string> children;
  for (const FkChild& child : ctx.cache.fk_children(backing.name)) {
    if (std::find(children.begin(), children.end(), child.table) == children.end()) children.push_back(child.table);
  }
  for (const std::string& name : children) {
    const TableSchema* child = ctx.cache.get_table(name);
    if (child == nullptr) return std::unexpected(SqlError::table_not_found(name));
    std::vector<const ForeignKeyConstraint*> keys;
    for (const ForeignKeyConstraint& fk : child->foreign_keys) {
      if (fk.foreign_table == backing.name) keys.push_back(&fk);
    }
    ROZ_EX_CHECK(validate_rows_against_fks(ctx, *child, keys));
  }
  return {};
}

std::expected<SelectQuery, SqlError> parse_matview_query(const MatviewDef& view) {
  ROZ_EX_TRY(statement, parse_statement(view.select_sql, false));
  auto* query = statement.get_if<SelectQuery>();
  if (query == nullptr) return std::unexpected(SqlError::unsupported("stored matview body is not SELECT"));
  ROZ_EX_CHECK(check_matview_body_deterministic(query->body));
  return std::move(*query);
}

std::expected<std::vector<Row>, SqlError> refresh_rows(ExecutionResult result) {
  QueryResult* rows = result.query_result();
  if (rows == nullptr) return std::unexpected(SqlError::unsupported("view query did not return results"));
  ROZ_EX_CHECK(check_matview_width(rows->columns.size()));
  return std::move(rows->rows);
}

std::expected<const TableSchema*, SqlError> check_concurrent_refresh(const SchemaCache& cache, const MatviewDef& view,
                                                                     const std::string& shown) {
  if (!view.populated) {
    return std::unexpected(SqlError::unsupported(
        "REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view '" + shown +
        "' is not populated"));
  }
  const TableSchema* backing = backing_table(cache, view);
  if (backing == nullptr) return std::unexpected(SqlError::table_not_found(view.backing_table));
  const bool unique = std::any_of(backing->indexes.begin(), backing->indexes.end(),
                                  [](const IndexDef& index) { return index.unique; });
  if (!unique) {
    return std::unexpected(SqlError::unsupported("cannot refresh materialized view '" + shown +
                                                 "' concurrently — it requires a UNIQUE index"));
  }
  return backing;
}

std::expected<ExecutionResult, SqlError> execute_refresh_matview(DdlContext& ctx, const RefreshMatviewStmt& stmt) {
  const MatviewDef* view = ctx.cache.get_matview(stmt.name);
  if (view == nullptr) return std::unexpected(SqlError::table_not_found(stmt.name));
  if (stmt.concurrently) ROZ_EX_CHECK(check_concurrent_refresh(ctx.cache, *view, stmt.name));
  ROZ_EX_TRY(query, parse_matview_query(*view));
  QueryContext context = write_query_context(ctx.txn, ctx.cache, ctx.deferred_fk_checks);
  ROZ_EX_TRY(result, execute_query(context, query, CteBindings{}));
  ROZ_EX_TRY(rows, refresh_rows(std::move(result)));
  // The query may have run anything: look both up again.
  view = ctx.cache.get_matview(stmt.name);
  if (view == nullptr) return std::unexpected(SqlError::table_not_found(stmt.name));
  const TableSchema* backing = backing_table(ctx.cache, *view);
  if (backing == nullptr) return std::unexpected(SqlError::table_not_found(view->backing_table));
  ROZ_EX_TRY(retyped, retyped_backing(*backing, rows));
  const TableSchema copy = retyped ? std::move(*retyped) : *backing;
  ROZ_EX_CHECK(fit_matview_rows(copy, rows));
  ROZ_EX_CHECK(refresh_contents(ctx, stmt.concurrently, copy, retyped.has_value(), rows, *view));
  return ExecutionResult::done();
}

std::expected<void, SqlError> apply_concurrent_refresh(DdlContext& ctx, const PreparedMatviewRefresh& prepared) {
  const MatviewDef* view = ctx.cache.get_matview(prepared.shown_name);
  if (view == nullptr) return std::unexpected(SqlError::table_not_found(prepared.shown_name));
  const TableSchema* backing = backing_table(ctx.cache, *view);
  if (backing == nullptr) return std::unexpected(SqlError::table_not_found(view->backing_table));
  ROZ_EX_TRY(view_entry, encode_matview_entry(*view));
  ROZ_EX_TRY(backing_entry, encode_table_schema(*backing));
  if (view_entry != prepared.view_entry || backing_entry != prepared.backing_entry) {
    return std::unexpected(SqlError::invalid_value("materialized view definition changed during concurrent refresh"));
  }
  ROZ_EX_CHECK(check_concurrent_refresh(ctx.cache, *view, prepared.shown_name));
  // The rows were fitted to these types when they were read.
  ROZ_EX_TRY(retyped, retyped_backing(*backing, prepared.rows));
  const TableSchema copy = retyped ? std::move(*retyped) : *backing;
  return run_all_or_nothing(ctx, [&]() -> std::expected<void, SqlError> {
    if (retyped) ROZ_EX_CHECK(store_retyped_backing(ctx, copy));
    ROZ_EX_CHECK(diff_matview_rows(ctx, copy, prepared.rows));
    return check_cancel(cancel_flag_of(ctx.txn.cancel_token()));
  });
}

}  // namespace roz::sql
