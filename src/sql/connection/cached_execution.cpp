#include "sql/connection/cached_execution.h"

#include <memory>
#include <optional>
#include <utility>

#include "sql/connection/transaction_control.h"
#include "sql/eval/session_cells.h"
#include "sql/frontend/parse_statement.h"

namespace roz::sql {
namespace {

// What one run of a looked-up text carries. A found entry's statement and
// plan are borrowed, not shared: only storing a new text replaces or evicts
// an entry, and no text is stored while this connection runs one (its
// borrow is exclusive), so the entry outlives the run without the shared
// counts moved twice a statement.
struct RunContext {
  const Statement* statement = nullptr;  // the entry's, or `parsed`'s
  SharedStatement parsed;                // a text parsed for this run
  std::span<const Value> parameters;
  std::string_view sql;
  std::uint64_t generation = 0;      // the entry's, as looked up
  const CachedPlan* plan = nullptr;  // the entry's, as looked up
  bool no_plan = false;              // the entry's, as looked up
  bool mutates = false;              // statement_mutates(*statement)
  std::optional<std::uint64_t> names_generation;  // the entry's, as looked up
};

StatementResult run_prepared(ConnectionState& state, core::Database& database, const RunContext& run) {
  const std::uint64_t current = state.schema.generation();
  NamesChecked names{run.names_generation == current};
  // The entry remembers names that resolved for the rest of the generation.
  const auto remember = [&](StatementResult result) {
    if (names.done && run.names_generation != current) {
      CacheEntry* entry = state.statement_cache.find(run.sql);
      if (entry != nullptr && entry->statement.get() == run.statement) entry->names_generation = current;
    }
    return result;
  };
  if (run.generation == current && run.plan) {
    auto inner = [&] { return execute_cached(state, database, *run.statement, *run.plan, run.parameters); };
    return remember(run_gated(state, database, *run.statement, false, inner, run.mutates, &names));
  }
  if (run.generation == current && run.no_plan) {
    return remember(execute_statement(state, database, *run.statement, run.parameters, &names));
  }
  SharedPlan plan = build_cached_plan(state.schema, *run.statement);
  if (!plan) {
    if (CacheEntry* entry = state.statement_cache.find(run.sql); entry != nullptr && entry->generation == current) {
      entry->no_plan = true;
    }
    return remember(execute_statement(state, database, *run.statement, run.parameters, &names));
  }
  if (CacheEntry* entry = state.statement_cache.find(run.sql)) {
    if (entry->generation != current) {
      entry->literal_form = LiteralForm::Undetermined;
      entry->generation = current;
    }
    entry->plan = plan;
    entry->no_plan = false;
  }
  auto inner = [&] { return execute_cached(state, database, *run.statement, *plan, run.parameters); };
  return remember(run_gated(state, database, *run.statement, false, inner, std::nullopt, &names));
}

// Parses a text the cache does not hold under the current generation, and
// stores it.
std::expected<PreparedStatement, SqlError> parse_and_store(ConnectionState& state, std::string_view sql) {
  const std::uint64_t generation = state.schema.generation();
  auto parsed = parse_statement(sql, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto statement = std::make_shared<const Statement>(std::move(*parsed));
  // A placeholder is written with a `$`: a text without one has none.
  const std::size_t count = sql.find('$') == std::string_view::npos ? 0 : count_parameters(*statement);
  const bool mutates = statement_mutates(*statement);
  if (!never_cached(statement->kind())) {
    state.statement_cache.put(sql,
                              CacheEntry{statement, generation, count, nullptr, LiteralForm::Undetermined, false, mutates});
  }
  return PreparedStatement{std::move(statement), count, mutates};
}

}  // namespace

std::expected<PreparedStatement, SqlError> prepare_cached(ConnectionState& state, std::string_view sql) {
  const std::uint64_t generation = state.schema.generation();
  if (CacheEntry* entry = state.statement_cache.find(sql); entry != nullptr && entry->generation == generation) {
    return PreparedStatement{entry->statement, entry->parameter_count, entry->mutates};
  }
  return parse_and_store(state, sql);
}

StatementResult execute_sql(ConnectionState& state, core::Database& database, std::string_view sql,
                            std::span<const Value> parameters) {
  RunContext run{nullptr, nullptr, parameters, sql, 0, nullptr, false, false, std::nullopt};
  std::size_t count = 0;
  if (CacheEntry* entry = state.statement_cache.find(sql)) {
    run.statement = entry->statement.get();
    run.generation = entry->generation;
    run.plan = entry->plan.get();
    run.no_plan = entry->no_plan;
    run.mutates = entry->mutates;
    run.names_generation = entry->names_generation;
    count = entry->parameter_count;
  } else {
    auto prepared = parse_and_store(state, sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    run.parsed = std::move(prepared->statement);
    run.statement = run.parsed.get();
    run.generation = state.schema.generation();
    run.mutates = prepared->mutates;
    count = prepared->parameter_count;
  }
  if (parameters.size() != count) return std::unexpected(SqlError::parameter_count_mismatch(count, parameters.size()));
  auto inner = [&] { return run_prepared(state, database, run); };
  return execute_in_chosen_transaction(state, database, *run.statement, inner, run.mutates);
}

StatementResult run_cached_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                                     const CachedPlan& plan, std::span<const Value> parameters) {
  auto inner = [&] { return execute_cached(state, database, statement, plan, parameters); };
  return run_gated(state, database, statement, false, inner);
}

StatementResult execute_cached(ConnectionState& state, core::Database& database, const Statement& statement,
                               const CachedPlan& plan, std::span<const Value> parameters) {
  if (!state.savepoints.empty() && statement_mutates(statement)) {
    if (auto captured = capture_savepoint_undo(state); !captured) return std::unexpected(std::move(captured.error()));
  }
  if (!state.transaction.is_open()) {
    return std::unexpected(SqlError::invalid_value("compiled statement has no admitted transaction"));
  }
  ExecContext context{database, state.schema, nullptr, nullptr, nullptr, parameters, state.connection_id};
  if (state.transaction.write) {
    context.write = &state.transaction.write->txn;
    context.deferred_fk_checks = &state.transaction.write->deferred_fk_checks;
  } else {
    context.read = &*state.transaction.read;
  }
  std::optional<StatementScope> scope;
  std::optional<StatementCells> cells;
  if (!plan.time_independent()) {
    const std::optional<std::int64_t> clock =
        plan.uses_transaction_timestamp() ? state.transaction_timestamp : std::nullopt;
    scope.emplace();
    if (auto installed = scope->install(state.time_zone.zone, clock, parameters); !installed) {
      return std::unexpected(std::move(installed.error()));
    }
  } else if (plan.needs_parameter_scope()) {
    cells.emplace();
    cells->set_parameters(parameters);
  }
  return plan.execute(context, statement);
}

}  // namespace roz::sql
