#include "sql/executor/write/triggers.h"

#include <algorithm>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/dml/dml.h"
#include "sql/executor/dml/update_delete.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/query/query.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/executor/write/table_triggers.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/stored_expr.h"
#include "sql/schema/stored_row.h"
#include "sql/stmt/render.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

thread_local std::uint32_t t_trigger_depth = 0;
thread_local std::uint64_t t_transition_table_seq = 0;

// One level of trigger nesting, held for one firing.
class DepthLevel {
 public:
  static std::expected<DepthLevel, SqlError> enter() {
    if (t_trigger_depth >= kTriggerDepthLimit) {
      return std::unexpected(SqlError::unsupported("trigger recursion limit (" + std::to_string(kTriggerDepthLimit) +
                                                   ") exceeded"));
    }
    ++t_trigger_depth;
    return DepthLevel();
  }
  DepthLevel(DepthLevel&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;
  DepthLevel& operator=(DepthLevel&&) = delete;
  ~DepthLevel() {
    if (held_ && t_trigger_depth > 0) --t_trigger_depth;
  }

 private:
  DepthLevel() = default;
  bool held_ = true;
};

bool event_matches(const TriggerEvent& declared, const FiringEvent& event) {
  switch (event.kind) {
    case TriggerEventKind::Insert: return declared.is<TriggerEvent::Insert>();
    case TriggerEventKind::Delete: return declared.is<TriggerEvent::Delete>();
    case TriggerEventKind::Update: {
      const auto* update = declared.get_if<TriggerEvent::Update>();
      if (update == nullptr) return false;
      if (update->columns.empty()) return true;
      for (const std::string& column : update->columns) {
        for (const std::string& changed : event.changed_columns) {
          if (equals_ignoring_ascii_case(column, changed)) return true;
        }
      }
      return false;
    }
  }
  return false;
}

bool selected(const TriggerDef& t, TriggerTiming timing, TriggerGranularity granularity, const FiringEvent& event) {
  if (!t.enabled || t.timing != timing || t.granularity != granularity) return false;
  for (const TriggerEvent& declared : t.events) {
    if (event_matches(declared, event)) return true;
  }
  return false;
}

bool any_selected(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                  TriggerGranularity granularity, const FiringEvent& event) {
  for (const TriggerDef& t : triggers_for(schema, table)) {
    if (selected(t, timing, granularity, event)) return true;
  }
  return false;
}

// Copies, so that bodies changing the schema cache's lists do not disturb
// the firing in progress.
std::vector<TriggerDef> select_triggers(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                                        TriggerGranularity granularity, const FiringEvent& event) {
  std::vector<TriggerDef> out;
  for (const TriggerDef& t : triggers_for(schema, table)) {
    if (selected(t, timing, granularity, event)) out.push_back(t);
  }
  return out;
}

std::expected<void, SqlError> run_body_statement(const TriggerEnv& env, const Statement& statement) {
  ROZ_EX_CHECK(check_cancel(cancel_flag_of(env.txn.cancel_token())));
  switch (statement.kind()) {
    case StatementKind::Insert: {
      ROZ_EX_TRY(done, execute_insert(env.txn, env.schema, *statement.get_if<InsertStmt>(), {}, {}, env.deferred_fk));
      (void)done;
      return {};
    }
    case StatementKind::Update: {
      ROZ_EX_TRY(done, execute_update(env.txn, env.schema, *statement.get_if<UpdateStmt>(), {}, {}, env.deferred_fk));
      (void)done;
      return {};
    }
    case StatementKind::Delete: {
      ROZ_EX_TRY(done, execute_delete(env.txn, env.schema, *statement.get_if<DeleteStmt>(), {}, {}, env.deferred_fk));
      (void)done;
      return {};
    }
    case StatementKind::Select: {
      QueryContext context = write_query_context(env.txn, env.schema, env.deferred_fk);
      ROZ_EX_TRY(done, execute_query(context, *statement.get_if<SelectQuery>(), CteBindings{}));
      (void)done;
      return {};
    }
    default:
      return std::unexpected(SqlError::unsupported("trigger body cannot execute " + render(statement)));
  }
}

// The hidden table of one transition relation: the target's columns (a
// view's as described), no key, no constraints; row i under key i.
class TransitionTable {
 public:
  static std::expected<std::string, SqlError> create(const TriggerEnv& env, std::string_view trigger,
                                                     std::string_view side, std::string_view target,
                                                     std::span<const ColumnDef> columns, std::span<const Row> rows) {
    std::string hidden = "__trans_" + ascii_lower(trigger) + "_" + std::to_string(++t_transition_table_seq) + "_" +
                         std::string(side);
    const TableSchema* table = env.schema.get_table(target);
    std::vector<ColumnDef> copied;
    for (const ColumnDef& c : table != nullptr ? std::span<const ColumnDef>(table->columns()) : columns) {
      ColumnDef plain;
      plain.name = c.name;
      plain.data_type = c.data_type;
      plain.position = static_cast<std::uint16_t>(copied.size());
      plain.collation = c.collation;
      copied.push_back(std::move(plain));
    }
    auto schema = TableSchema::create(hidden, std::move(copied), {}, {}, {}, {}, {});
    if (!schema) return std::unexpected(SqlError::internal_fault("unrepresentable schema column layout"));
    ROZ_EX_CHECK(schema->validate_layout());
    auto created = env.txn.create_table(txn::name_bytes(hidden));
    if (!created) return std::unexpected(SqlError::storage(std::move(created.error())));
    env.schema.put_transition_table(hidden, std::move(*schema));
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> value;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      key.clear();
      encode_key_value(Value::integer(static_cast<std::int64_t>(i)), key);
      ROZ_EX_CHECK(encode_row(rows[i], value));
      auto stored = env.txn.insert(txn::name_bytes(hidden), key, value);
      if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
    }
    return hidden;
  }

  static void drop(const TriggerEnv& env, const std::string& hidden) {
    env.schema.remove_transition_table(hidden);
    (void)env.txn.drop_table(txn::name_bytes(hidden));
  }
};

// A statement trigger's hidden tables and alias scope, removed when the
// firing ends, whatever its outcome.
class TransitionScope {
 public:
  explicit TransitionScope(const TriggerEnv& env) : env_(env) {}
  TransitionScope(const TransitionScope&) = delete;
  TransitionScope& operator=(const TransitionScope&) = delete;
  ~TransitionScope() {
    if (pushed_) (void)pop_alias_scope();
    for (const std::string& hidden : tables_) TransitionTable::drop(env_, hidden);
  }

  std::expected<void, SqlError> add(const TriggerDef& trigger, const std::optional<std::string>& alias,
                                    std::string_view side, std::string_view target, std::span<const ColumnDef> columns,
                                    std::span<const Row> rows) {
    if (!alias) return {};
    ROZ_EX_TRY(hidden, TransitionTable::create(env_, trigger.name, side, target, columns, rows));
    tables_.push_back(hidden);
    aliases_.insert_or_assign(ascii_lower(*alias), std::move(hidden));
    return {};
  }

  void activate() {
    if (aliases_.empty()) return;
    push_alias_scope(aliases_);
    pushed_ = true;
  }

 private:
  const TriggerEnv& env_;
  std::vector<std::string> tables_;
  AliasScope aliases_;
  bool pushed_ = false;
};

}  // namespace

bool has_row_triggers(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                      const FiringEvent& event) {
  return any_selected(schema, table, timing, TriggerGranularity::ForEachRow, event);
}

bool has_statement_triggers(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                            const FiringEvent& event) {
  return any_selected(schema, table, timing, TriggerGranularity::ForEachStatement, event);
}

std::vector<ColumnDef> view_column_defs(std::span<const std::string> names) {
  std::vector<ColumnDef> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    ColumnDef c;
    c.name = ascii_lower(name);
    c.data_type = ValueKind::Text;
    c.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<bool, SqlError> evaluate_trigger_when(std::string_view when_sql, const TriggerRowContext& rows,
                                                    const json::CancelFlag* cancel) {
  ROZ_EX_TRY(condition, parse_stored_expr(when_sql));
  const TriggerRowContext::Side& named = rows.new_side.columns.empty() ? rows.old_side : rows.new_side;
  const std::optional<Row>& current = rows.new_side.row ? rows.new_side.row : rows.old_side.row;
  EvalContext context;
  context.resolver = named.resolver.get();
  if (current) context.row = *current;
  context.cancel = cancel;
  context.trigger_resolver = named.resolver.get();
  if (rows.old_side.row) context.old_row = std::span<const Value>(*rows.old_side.row);
  if (rows.new_side.row) context.new_row = std::span<const Value>(*rows.new_side.row);
  ROZ_EX_TRY(value, evaluate(condition, context));
  return condition_is_true(value);
}

std::expected<void, SqlError> run_trigger_body(const TriggerEnv& env, std::string_view body_sql) {
  ROZ_EX_TRY(statements, split_and_parse_script(body_sql, true));
  for (const Statement& statement : statements) ROZ_EX_CHECK(run_body_statement(env, statement));
  return {};
}

std::expected<bool, SqlError> fire_triggers(const TriggerEnv& env, std::string_view table, TriggerTiming timing,
                                            const FiringEvent& event, std::optional<Row> old_row,
                                            std::optional<Row> new_row, std::span<const ColumnDef> columns) {
  const json::CancelFlag* cancel = cancel_flag_of(env.txn.cancel_token());
  ROZ_EX_TRY(level, DepthLevel::enter());
  (void)level;
  const std::vector<TriggerDef> triggers =
      select_triggers(env.schema, table, timing, TriggerGranularity::ForEachRow, event);
  if (triggers.empty()) return false;
  std::vector<ColumnDef> described(columns.begin(), columns.end());
  const auto rows = TriggerRowContext::make(old_row ? described : std::vector<ColumnDef>{}, std::move(old_row),
                                            new_row ? described : std::vector<ColumnDef>{}, std::move(new_row));
  bool instead = false;
  for (const TriggerDef& trigger : triggers) {
    if (trigger.when_sql) {
      ROZ_EX_TRY(fires, evaluate_trigger_when(*trigger.when_sql, *rows, cancel));
      if (!fires) continue;
    }
    {
      TriggerRowScope scope(rows);
      ROZ_EX_CHECK(run_trigger_body(env, trigger.body_sql));
    }
    if (trigger.timing == TriggerTiming::InsteadOf) instead = true;
  }
  return instead;
}

std::expected<void, SqlError> fire_statement_triggers(const TriggerEnv& env, std::string_view table,
                                                      TriggerTiming timing, const FiringEvent& event,
                                                      std::span<const ColumnDef> columns, std::span<const Row> old_rows,
                                                      std::span<const Row> new_rows) {
  const json::CancelFlag* cancel = cancel_flag_of(env.txn.cancel_token());
  const std::vector<TriggerDef> triggers =
      select_triggers(env.schema, table, timing, TriggerGranularity::ForEachStatement, event);
  // The condition sees no row and no columns.
  const auto no_rows = TriggerRowContext::make({}, std::nullopt, {}, std::nullopt);
  for (const TriggerDef& trigger : triggers) {
    ROZ_EX_TRY(level, DepthLevel::enter());
    (void)level;
    if (trigger.when_sql) {
      ROZ_EX_TRY(fires, evaluate_trigger_when(*trigger.when_sql, *no_rows, cancel));
      if (!fires) continue;
    }
    TransitionScope transitions(env);
    if (trigger.referencing) {
      ROZ_EX_CHECK(transitions.add(trigger, trigger.referencing->new_table_alias, "new", table, columns, new_rows));
      ROZ_EX_CHECK(transitions.add(trigger, trigger.referencing->old_table_alias, "old", table, columns, old_rows));
    }
    transitions.activate();
    ROZ_EX_CHECK(run_trigger_body(env, trigger.body_sql));
  }
  return {};
}

StatementTriggers::StatementTriggers(const TriggerEnv& env, std::string table, FiringEvent event)
    : env_(env), table_(std::move(table)), event_(std::move(event)) {
  for (const TriggerDef& t : triggers_for(env_.schema, table_)) {
    if (selected(t, TriggerTiming::After, TriggerGranularity::ForEachStatement, event_)) collect_ = true;
  }
}

std::expected<void, SqlError> StatementTriggers::begin() {
  return fire_statement_triggers(env_, table_, TriggerTiming::Before, event_, {}, {}, {});
}

void StatementTriggers::add(std::optional<Row> old_row, std::optional<Row> new_row) {
  if (!collect_) return;
  if (old_row) old_rows_.push_back(std::move(*old_row));
  if (new_row) new_rows_.push_back(std::move(*new_row));
}

std::expected<void, SqlError> StatementTriggers::end(std::span<const ColumnDef> columns) {
  return fire_statement_triggers(env_, table_, TriggerTiming::After, event_, columns, old_rows_, new_rows_);
}

MutationTriggers::MutationTriggers(const TriggerEnv& env, const TableSchema& table, FiringEvent event,
                                   Recompute recompute, bool recheck)
    : env_(env), table_(table), event_(std::move(event)), recompute_(std::move(recompute)), recheck_(recheck) {
  const SchemaCache& schema = env_.schema;
  before_rows_ = has_row_triggers(schema, table_.name, TriggerTiming::Before, event_);
  after_rows_ = has_row_triggers(schema, table_.name, TriggerTiming::After, event_);
  before_statement_ = has_statement_triggers(schema, table_.name, TriggerTiming::Before, event_);
  after_statement_ = has_statement_triggers(schema, table_.name, TriggerTiming::After, event_);
  any_ = before_rows_ || after_rows_ || before_statement_ || after_statement_;
}

std::expected<void, SqlError> MutationTriggers::before_statement(std::span<const RowTarget> targets) {
  if (!before_statement_) return {};
  std::vector<Row> old_rows;
  std::vector<Row> new_rows;
  for (const RowTarget& target : targets) {
    old_rows.push_back(target.old_row);
    if (target.new_row) new_rows.push_back(*target.new_row);
  }
  return fire_statement_triggers(env_, table_.name, TriggerTiming::Before, event_, table_.columns(), old_rows,
                                 new_rows);
}

std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> MutationTriggers::stored(
    const RowTarget& target) const {
  auto bytes = env_.txn.get(txn::name_bytes(table_.name), target.key);
  if (!bytes) return std::unexpected(SqlError::storage(std::move(bytes.error())));
  return std::move(*bytes);
}

std::expected<bool, SqlError> MutationTriggers::before_row(RowTarget& target) {
  if (!recheck_ && !before_rows_) return true;
  ROZ_EX_TRY(current_bytes, stored(target));
  if (!current_bytes) {
    if (!recheck_) return std::unexpected(SqlError::invalid_value("primary row missing for DO UPDATE target"));
    return false;
  }
  if (recheck_) {
    ROZ_EX_TRY(current,
               decode_table_row(table_, target.key, *current_bytes, cancel_flag_of(env_.txn.cancel_token())));
    const bool same = current.size() == target.old_row.size() &&
                      std::equal(current.begin(), current.end(), target.old_row.begin(), values_identical);
    if (!same) {
      if (target.new_row && recompute_) {
        ROZ_EX_TRY(recomputed, recompute_(current));
        target.new_row = std::move(recomputed);
      }
      target.old_row = std::move(current);
    }
  }
  if (!before_rows_) return true;
  ROZ_EX_CHECK(fire_triggers(env_, table_.name, TriggerTiming::Before, event_, target.old_row, target.new_row,
                             table_.columns()));
  ROZ_EX_TRY(after_bytes, stored(target));
  if (!after_bytes || *after_bytes != *current_bytes) {
    return std::unexpected(SqlError::unsupported("a BEFORE trigger cannot modify or delete the row being processed"));
  }
  return true;
}

std::expected<void, SqlError> MutationTriggers::after_row(const RowTarget& target) {
  if (after_statement_) {
    old_rows_.push_back(target.old_row);
    if (target.new_row) new_rows_.push_back(*target.new_row);
  }
  if (!after_rows_) return {};
  ROZ_EX_CHECK(fire_triggers(env_, table_.name, TriggerTiming::After, event_, target.old_row, target.new_row,
                             table_.columns()));
  return {};
}

std::expected<void, SqlError> MutationTriggers::after_statement() {
  if (!after_statement_) return {};
  return fire_statement_triggers(env_, table_.name, TriggerTiming::After, event_, table_.columns(), old_rows_,
                                 new_rows_);
}

}  // namespace roz::sql
