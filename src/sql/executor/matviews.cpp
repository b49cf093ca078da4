#include "sql/executor/matviews.h"

#include <unordered_set>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/volatility.h"
#include "sql/executor/constraint_definitions.h"
#include "sql/executor/create_table.h"
#include "sql/executor/dml.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/index_build.h"
#include "sql/executor/index_maintenance.h"
#include "sql/executor/named_sources.h"
#include "sql/executor/query.h"
#include "sql/executor/row_assembly.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/catalog_source.h"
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
    column.data_type = DataType(ValueKind::Text);
    for (const Row& row : rows) {
      if (i < row.size() && !row[i].is_null()) {
        column.data_type = row[i].data_type();
        break;
      }
    }
    const std::uint8_t byte = i < collations.size() ? collations[i] : 0;
    column.collation = column.data_type.kind == ValueKind::Interval ? Collation::IntervalLength
                                                                    : collation_from_byte(byte).value_or(Collation::Binary);
    column.nullable = i != 0;
    column.position = static_cast<std::uint16_t>(i);
    columns.push_back(std::move(column));
  }
  return columns;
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

std::expected<void, SqlError> load_matview_rows(txn::WriteTxn& txn, const TableSchema& backing,
                                                std::span<const Row> rows) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  std::vector<Value> slots;
  for (const Row& row : rows) {
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_TRY(first, matview_row_key(backing.columns().size(), row));
    key.clear();
    encode_key_value(*first, key);
    ROZ_EX_CHECK(encode_row_value(backing, row, slots, value));
    auto inserted = txn.insert(txn::name_bytes(backing.name), key, value);
    if (!inserted) return std::unexpected(SqlError::storage(inserted.error()));
    if (!*inserted) return std::unexpected(SqlError::duplicate_key());
    ROZ_EX_CHECK(insert_index_entries(txn, backing, row, std::span<const Value>(first, 1)));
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
  ROZ_EX_TRY(columns, build_matview_columns(result.columns, result.rows, collations));
  if (columns.empty()) {
    return std::unexpected(SqlError::unsupported("materialized view must project at least one column"));
  }
  ROZ_EX_TRY(backing, TableSchema::create(name, std::move(columns), {0}, {}, {}, {}, {}));
  ROZ_EX_CHECK(backing.validate_layout());
  if (auto equality = pk_equality_index(backing, ctx.cache)) backing.indexes.push_back(std::move(*equality));
  ROZ_EX_CHECK(install_matview(ctx, std::move(backing), stmt, result.rows));
  return ExecutionResult::done();
}

std::expected<void, SqlError> check_matview_width(std::size_t columns) {
  if (columns > kMaxTableColumns) return std::unexpected(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  if (columns > kMaxMatviewColumns) return std::unexpected(too_many_row_columns());
  return {};
}

}  // namespace roz::sql
