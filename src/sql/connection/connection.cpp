#include "sql/connection/connection.h"

#include <atomic>
#include <new>
#include <utility>

#include "core/file_roles.h"
#include "sql/connection/cached_execution.h"
#include "sql/connection/literal_insert.h"
#include "sql/connection/literal_where.h"
#include "sql/connection/read_budget_scope.h"
#include "sql/connection/routing.h"
#include "sql/connection/statement_execution.h"
#include "sql/connection/statement_transaction.h"
#include "sql/connection/temp_drops.h"
#include "sql/connection/transaction_control.h"
#include "sql/datetime/datetime_context.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/ann/ann_bookkeeping.h"
#include "sql/executor/ann/ann_build_worker.h"
#include "sql/executor/ddl/reindex.h"
#include "sql/frontend/parse_statement.h"
#include "sql/stmt/query_traversal.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {
namespace {

std::atomic<std::uint64_t> g_connection_counter{0};

constexpr std::string_view kTriggerListing =
    "SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, action_orientation, "
    "action_statement FROM information_schema.triggers";

std::unexpected<SqlError> in_use() {
  return std::unexpected(SqlError::internal_fault("the connection is already in use by a running call"));
}

// A SELECT listing of a SHOW form, with its one bound name when it has one.
struct ShowRewrite {
  std::string sql;
  std::vector<Value> parameters;
};

std::string_view trim_semicolons(std::string_view text) {
  text = trim_unicode_whitespace(text);
  while (text.ends_with(';')) text.remove_suffix(1);
  return trim_unicode_whitespace(text);
}

std::optional<ShowRewrite> rewrite_show(std::string_view sql) {
  // Every form starts with SHOW: other texts skip the lowered copy.
  const std::string_view trimmed = trim_semicolons(sql);
  if (trimmed.size() < 4 || !equals_ignoring_ascii_case(trimmed.substr(0, 4), "show")) return std::nullopt;
  const std::string normal = ascii_lower(trimmed);
  constexpr std::string_view kShowTriggers = "show triggers";
  if (normal.starts_with(kShowTriggers)) {
    const std::string_view rest = trim_unicode_whitespace(std::string_view(normal).substr(kShowTriggers.size()));
    if (rest.empty()) return ShowRewrite{std::string(kTriggerListing) + " ORDER BY trigger_name", {}};
    if (!rest.starts_with("on ")) return std::nullopt;
    const std::string_view table = trim_semicolons(rest.substr(3));
    if (table.empty()) return std::nullopt;
    // The name is bound, never spliced into the text.
    std::vector<Value> parameters;
    parameters.push_back(Value::text(table));
    return ShowRewrite{
        std::string(kTriggerListing) + " WHERE LOWER(event_object_table) = LOWER($1) ORDER BY trigger_name",
        std::move(parameters)};
  }
  if (normal == "show materialized views") {
    return ShowRewrite{"SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname",
                       {}};
  }
  return std::nullopt;
}

QueryResult as_query_result(ExecutionResult result) {
  if (QueryResult* rows = result.query_result()) return std::move(*rows);
  QueryResult out;
  if (const auto* affected = result.affected()) {
    out.columns.push_back("rows_affected");
    out.rows.push_back({Value::integer(static_cast<std::int64_t>(affected->count))});
  }
  return out;
}

bool read_only_select(const Statement& statement) {
  const auto* query = statement.get_if<SelectQuery>();
  if (query == nullptr) return false;
  for (const CteDefinition& cte : query->ctes) {
    if (contains_dml(cte.body)) return false;
  }
  return !contains_dml(query->body);
}

// The read budget of a bounded SELECT on the transaction it reads in: the
// open one, whose own budget comes back afterwards, or the implicit read
// snapshot it gets. Restored on every way out, a fault unwinding through
// the run included, so that no later statement reads under it.
class BoundedReads {
 public:
  BoundedReads(ConnectionState& state, const txn::SharedReadBudget& budget) : state_(state) {
    if (state.transaction.write) {
      previous_ = state.transaction.write->txn.read_budget();
      state.transaction.write->txn.set_read_budget(budget);
    } else if (state.transaction.read) {
      previous_ = state.transaction.read->read_budget();
      state.transaction.read->set_read_budget(budget);
    } else {
      state.implicit_read_budget = budget;
      implicit_ = true;
    }
  }
  ~BoundedReads() {
    if (implicit_) {
      state_.implicit_read_budget = nullptr;
    } else if (state_.transaction.write) {
      state_.transaction.write->txn.set_read_budget(std::move(previous_));
    } else if (state_.transaction.read) {
      state_.transaction.read->set_read_budget(std::move(previous_));
    }
  }
  BoundedReads(const BoundedReads&) = delete;
  BoundedReads& operator=(const BoundedReads&) = delete;

 private:
  ConnectionState& state_;
  txn::SharedReadBudget previous_;
  bool implicit_ = false;
};

// The bounded SELECT runs as any other text does, through its cache entry
// and its compiled plan (the general executor would re-plan it each run and
// filter fetched rows the slow way); only its transaction reads within the
// budget.
StatementResult run_bounded(ConnectionState& state, core::Database& database, std::string_view sql,
                            std::span<const Value> parameters, const txn::SharedReadBudget& budget) {
  const BoundedReads bounded(state, budget);
  return execute_sql(state, database, sql, parameters);
}

// A storage failure met while the catalog is read at open is about the
// database file, named as the open's own failures of that file are.
SqlError about_the_database_file(const core::Database& database, SqlError error) {
  const io::StorageError* storage = error.storage_error();
  if (storage == nullptr || database.path().empty() || storage->is<io::StorageError::Interrupted>()) return error;
  return SqlError::storage(io::StorageError(*storage).in_file(core::kDatabaseFileRole, database.path()));
}

// Statement text is UTF-8 throughout: a text that is not is refused whole,
// before any of it runs, so none of its bytes can reach a stored row.
std::expected<void, SqlError> check_statement_text(std::string_view sql) {
  if (const auto bad = first_invalid_utf8(sql)) {
    return std::unexpected(SqlError::parse("invalid UTF-8 in SQL text at byte " + std::to_string(*bad)));
  }
  return {};
}

}  // namespace

std::uint64_t next_connection_id() {
  const auto clock = static_cast<std::uint64_t>(system_clock_micros());
  const std::uint64_t counter = g_connection_counter.fetch_add(1, std::memory_order_relaxed);
  return ((clock & 0xFFFF'FFFFULL) << 32) | (counter & 0xFFFF'FFFFULL);
}

// The borrow of the state an entry point holds until it returns.
class Connection::Borrow {
 public:
  enum class Kind : std::uint8_t { Shared, Exclusive };
  Borrow(Connection& connection, Kind kind) : connection_(connection), kind_(kind) {
    if (kind == Kind::Exclusive ? connection.borrow_ != 0 : connection.borrow_ < 0) return;
    connection.borrow_ = kind == Kind::Exclusive ? -1 : connection.borrow_ + 1;
    held_ = true;
  }
  ~Borrow() {
    if (!held_) return;
    connection_.borrow_ = kind_ == Kind::Exclusive ? 0 : connection_.borrow_ - 1;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool held() const { return held_; }

 private:
  Connection& connection_;
  Kind kind_;
  bool held_ = false;
};

Connection::Connection(std::shared_ptr<core::Database> database, std::unique_ptr<ConnectionState> state)
    : database_(std::move(database)), state_(std::move(state)) {}

Connection::Connection(Connection&& other) noexcept
    : database_(std::move(other.database_)), borrow_(std::exchange(other.borrow_, 0)), state_(std::move(other.state_)) {}

std::expected<Connection, SqlError> Connection::open(std::shared_ptr<core::Database> database) {
  if (!database) return std::unexpected(SqlError::internal_fault("Connection::open without a database"));
  queue_leftover_temp_tables(*database);
  drain_deferred_temp_drops(*database);
  std::expected<SchemaCache, SqlError> loaded = [&] {
    txn::ReadTxn snapshot = database->begin_read();
    return load_catalog(*database, snapshot);
  }();
  if (!loaded) return std::unexpected(about_the_database_file(*database, std::move(loaded.error())));
  SchemaCache schema = std::move(*loaded);
  if (schema.pending_pk_index_table() || schema.pending_fk_index_table()) {
    auto begun = database->begin_write();
    if (!begun) return std::unexpected(SqlError::storage(std::move(begun.error())));
    txn::WriteTxn write = std::move(*begun);
    auto refreshed = schema.refresh_write(write, *database);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    if (*refreshed) {
      if (auto committed = commit_with_ann_bookkeeping(std::move(write), schema); !committed) {
        schema.restore(std::move(**refreshed));
        return std::unexpected(SqlError::storage(std::move(committed.error())));
      }
    }
  }
  // Indexes an older build filled under another reading of a string
  // constant in their predicate or key are rebuilt before any statement
  // can answer from them.
  auto read_anew = tables_read_anew(*database, schema);
  if (!read_anew) return std::unexpected(about_the_database_file(*database, std::move(read_anew.error())));
  if (!read_anew->empty()) {
    auto begun = database->begin_write();
    if (!begun) return std::unexpected(SqlError::storage(std::move(begun.error())));
    txn::WriteTxn write = std::move(*begun);
    SchemaSnapshot before = schema.snapshot();
    if (auto rebuilt = rebuild_indexes_read_anew(write, schema, *read_anew); !rebuilt) {
      schema.restore(std::move(before));
      return std::unexpected(about_the_database_file(*database, std::move(rebuilt.error())));
    }
    if (auto committed = commit_with_ann_bookkeeping(std::move(write), schema); !committed) {
      schema.restore(std::move(before));
      return std::unexpected(SqlError::storage(std::move(committed.error())));
    }
  }
  auto state = std::make_unique<ConnectionState>(std::move(schema), next_connection_id());
  return Connection(std::move(database), std::move(state));
}

Connection::~Connection() {
  if (!state_) return;
  std::vector<std::string> temp_tables = std::move(state_->temp_tables);
  state_->transaction.write.reset();
  state_->transaction.read.reset();
  if (!temp_tables.empty()) {
    // Memory that runs out before the names are queued leaves the tables
    // in the file, as a process that died would: the next opening of the
    // database drops them.
    try {
      enqueue_temp_drops(*database_, std::move(temp_tables));
    } catch (const std::bad_alloc&) {
    }
  } else {
    drain_deferred_temp_drops(*database_);
  }
  state_.reset();
}

std::expected<ExecutionResult, SqlError> Connection::execute(std::string_view sql) {
  if (auto text = check_statement_text(sql); !text) return std::unexpected(std::move(text.error()));
  Borrow borrow(*this, Borrow::Kind::Exclusive);
  if (!borrow.held()) return in_use();
  if (auto show = rewrite_show(sql)) return execute_sql(*state_, *database_, show->sql, show->parameters);
  if (auto insert = match_literal_insert(sql)) return run_literal_insert_text(*state_, *database_, sql, *insert);
  if (match_literal_where(sql, state_->literal_where)) {
    return run_literal_where_text(*state_, *database_, sql, state_->literal_where);
  }
  return execute_sql(*state_, *database_, sql, {});
}

std::expected<ExecutionResult, SqlError> Connection::execute_params(std::string_view sql,
                                                                    std::span<const Value> parameters) {
  if (auto text = check_statement_text(sql); !text) return std::unexpected(std::move(text.error()));
  Borrow borrow(*this, Borrow::Kind::Exclusive);
  if (!borrow.held()) return in_use();
  return execute_sql(*state_, *database_, sql, parameters);
}

std::expected<QueryResult, SqlError> Connection::query(std::string_view sql, std::span<const Value> parameters) {
  if (auto text = check_statement_text(sql); !text) return std::unexpected(std::move(text.error()));
  if (!read_budget_scope_active()) {
    Borrow borrow(*this, Borrow::Kind::Exclusive);
    if (!borrow.held()) return in_use();
    auto result = execute_sql(*state_, *database_, sql, parameters);
    if (!result) return std::unexpected(std::move(result.error()));
    return as_query_result(std::move(*result));
  }
  const txn::SharedReadBudget budget = read_budget_innermost();
  Borrow borrow(*this, Borrow::Kind::Exclusive);
  if (!borrow.held()) return in_use();
  auto prepared = prepare_cached(*state_, sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->parameter_count != parameters.size()) {
    return std::unexpected(SqlError::parameter_count_mismatch(prepared->parameter_count, parameters.size()));
  }
  if (!read_only_select(*prepared->statement)) {
    return std::unexpected(SqlError::unsupported("bounded queries accept read-only SELECT statements only"));
  }
  auto result = run_bounded(*state_, *database_, sql, parameters, budget);
  if (!result) return std::unexpected(std::move(result.error()));
  QueryResult* rows = result->query_result();
  if (rows == nullptr) return std::unexpected(SqlError::unsupported("bounded SELECT did not return a query result"));
  return std::move(*rows);
}

std::expected<std::vector<ExecutionResult>, SqlError> Connection::execute_script(std::string_view script) {
  if (auto text = check_statement_text(script); !text) return std::unexpected(std::move(text.error()));
  auto statements = split_and_parse_script(script, false);
  if (!statements) return std::unexpected(std::move(statements.error()));
  std::vector<ExecutionResult> results;
  results.reserve(statements->size());
  for (const Statement& statement : *statements) {
    Borrow borrow(*this, Borrow::Kind::Exclusive);
    if (!borrow.held()) return in_use();
    auto result = execute_statement(*state_, *database_, statement, {});
    if (!result) return std::unexpected(std::move(result.error()));
    results.push_back(std::move(*result));
  }
  return results;
}

std::expected<std::vector<std::string>, SqlError> Connection::tables() {
  Borrow borrow(*this, Borrow::Kind::Shared);
  if (!borrow.held()) return in_use();
  std::vector<std::string> names;
  names.reserve(state_->schema.tables().size());
  for (const auto& [name, table] : state_->schema.tables()) names.push_back(name);
  return names;
}

std::expected<std::optional<TableSchema>, SqlError> Connection::table_schema(std::string_view name) {
  Borrow borrow(*this, Borrow::Kind::Shared);
  if (!borrow.held()) return in_use();
  const TableSchema* table = state_->schema.get_table(name);
  if (table == nullptr) return std::optional<TableSchema>();
  return std::optional<TableSchema>(*table);
}

std::expected<std::optional<AnnCacheStatus>, SqlError> Connection::ann_cache_status(std::string_view table,
                                                                                    std::string_view column,
                                                                                    bool wait) {
  // The status after the builds that queries of the table asked for.
  if (wait) wait_for_ann_builds(database_->shared_state(), ann_cache_prefix(table));
  Borrow borrow(*this, Borrow::Kind::Shared);
  if (!borrow.held()) return in_use();
  const TableSchema* schema = state_->schema.get_table(ascii_lower(table));
  if (schema == nullptr) return std::unexpected(SqlError::table_not_found(std::string(table)));
  const std::string lowered = ascii_lower(column);
  std::optional<std::size_t> position;
  for (const ColumnDef& c : schema->columns()) {
    if (c.name == lowered) {
      position = c.position;
      break;
    }
  }
  if (!position) return std::unexpected(SqlError::column_not_found(std::string(column)));
  constexpr AnnMetric kMetrics[] = {AnnMetric::L2, AnnMetric::Inner, AnnMetric::Cosine};
  std::optional<std::uint64_t> changed_at;
  {
    auto locked = database_->shared_state().lock();
    for (AnnMetric metric : kMetrics) {
      if (auto entry = locked.find<const AnnCacheEntry>(ann_cache_key(schema->name, *position, metric))) {
        return AnnCacheStatus{
            std::visit([](const auto& s) -> decltype(AnnCacheStatus::source) { return s; }, entry->source),
            entry->dml_generation};
      }
    }
    changed_at = ann_dml_generation(locked, ascii_lower(schema->name));
  }
  // A failure of a build of the table as it still is (outside the
  // registry's lock: the worker's own is taken).
  for (AnnMetric metric : kMetrics) {
    auto failed = ann_build_failure(database_->shared_state(), ann_cache_key(schema->name, *position, metric));
    if (failed && failed->generation >= changed_at.value_or(0)) {
      return AnnCacheStatus{AnnCacheStatus::Refused{std::move(failed->reason)}, failed->generation};
    }
  }
  return std::optional<AnnCacheStatus>();
}

std::expected<AnnPersistReport, SqlError> Connection::persist_ann_segment(std::string_view table,
                                                                        std::string_view column) {
  Borrow borrow(*this, Borrow::Kind::Exclusive);
  if (!borrow.held()) return in_use();
  if (state_->transaction.is_open()) {
    return std::unexpected(SqlError::invalid_value("persist_ann_index: not allowed inside an explicit transaction"));
  }
  return sql::persist_ann_segment(*database_, state_->schema, table, column);
}

std::expected<void, SqlError> Connection::refresh_schema() {
  Borrow borrow(*this, Borrow::Kind::Exclusive);
  if (!borrow.held()) return in_use();
  if (state_->transaction.is_open()) return {};
  txn::ReadTxn snapshot = database_->begin_read();
  return state_->schema.refresh(snapshot, *database_);
}

void Connection::roll_back_after_fault() noexcept {
  if (!state_ || borrow_ != 0) return;
  abandon_transaction(*state_, *database_);
}

std::expected<std::vector<ExecutionResult>, SqlError> Connection::execute_recovery_batch(
    std::span<const RecoveryStatement> batch) {
  Borrow borrow(*this, Borrow::Kind::Exclusive);
  if (!borrow.held()) return in_use();
  ConnectionState& state = *state_;
  core::Database& database = *database_;
  if (state.transaction.is_open()) return std::unexpected(SqlError::transaction_already_active());
  drain_deferred_temp_drops(database);
  std::vector<Statement> statements;
  statements.reserve(batch.size());
  for (const RecoveryStatement& item : batch) {
    if (auto text = check_statement_text(item.sql); !text) return std::unexpected(std::move(text.error()));
    auto parsed = parse_statement(item.sql, false);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const std::size_t count = count_parameters(*parsed);
    if (count != item.parameters.size()) {
      return std::unexpected(SqlError::parameter_count_mismatch(count, item.parameters.size()));
    }
    const StatementKind kind = parsed->kind();
    if (kind != StatementKind::Insert && kind != StatementKind::Update && kind != StatementKind::Delete) {
      return std::unexpected(
          SqlError::unsupported("uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE"));
    }
    statements.push_back(std::move(*parsed));
  }
  if (statements.empty()) return std::vector<ExecutionResult>();

  auto begun = database.begin_write();
  if (!begun) return std::unexpected(SqlError::storage(std::move(begun.error())));
  begun->set_cancel_token(nullptr);
  StatementTransaction own(state, database);
  if (auto adopted = own.adopt_write(std::move(*begun), CacheUndo::NameSets); !adopted) {
    return std::unexpected(std::move(adopted.error()));
  }
  if (const auto& reason = state.schema.legacy_recovery_reason()) {
    own.roll_back();
    return std::unexpected(legacy_recovery_error(*reason));
  }
  own.install();
  own.fix_clock();
  std::vector<ExecutionResult> results;
  results.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto result = with_statement_context(state, database, statements[i], batch[i].parameters);
    if (!result) {
      own.roll_back();
      drain_deferred_temp_drops(database);
      return std::unexpected(std::move(result.error()));
    }
    results.push_back(std::move(*result));
  }
  auto outcome = own.end(ExecutionResult::done());
  drain_deferred_temp_drops(database);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return results;
}

std::expected<ExecutionResult, SqlError> Connection::execute_recovery_statement(std::string_view sql,
                                                                                std::span<const Value> parameters) {
  const RecoveryStatement one{std::string(sql), std::vector<Value>(parameters.begin(), parameters.end())};
  auto results = execute_recovery_batch(std::span<const RecoveryStatement>(&one, 1));
  if (!results) return std::unexpected(std::move(results.error()));
  if (results->size() != 1) return std::unexpected(SqlError::internal_fault("one recovery statement returns one result"));
  return std::move(results->front());
}

std::expected<void, SqlError> Connection::watch_row_changes(std::string_view table) {
  Borrow borrow(*this, Borrow::Kind::Shared);
  if (!borrow.held()) return in_use();
  const TableSchema* schema = state_->schema.get_table(ascii_lower(table));
  if (schema == nullptr) return std::unexpected(SqlError::table_not_found(std::string(table)));
  database_->manager().watch_changes(schema->name);
  return {};
}

std::expected<Connection::RowChanges, SqlError> Connection::changed_rows(std::string_view table, std::uint64_t after) {
  Borrow borrow(*this, Borrow::Kind::Shared);
  if (!borrow.held()) return in_use();
  if (!state_->transaction.read) {
    return std::unexpected(SqlError::internal_fault("changed_rows needs an open read-only transaction"));
  }
  const TableSchema* schema = state_->schema.get_table(ascii_lower(table));
  if (schema == nullptr) return std::unexpected(SqlError::table_not_found(std::string(table)));
  RowChanges out;
  out.generation = state_->transaction.read->generation();
  if (out.generation < after) return out;
  const auto keys = database_->manager().changed_keys(schema->name, after, out.generation);
  if (!keys) return out;
  std::vector<std::vector<Value>> decoded;
  decoded.reserve(keys->size());
  for (const txn::ChangedKey& key : *keys) {
    auto values = decode_key_values(key, schema->key_positions().size());
    if (!values) return std::unexpected(std::move(values.error()));
    decoded.push_back(std::move(*values));
  }
  out.keys = std::move(decoded);
  return out;
}

}  // namespace roz::sql
