// Firing triggers: the row triggers a DML executor fires for each row it is
// about to write or has written (BEFORE, AFTER, and INSTEAD OF for a view's
// rows), and the statement triggers it fires once before its first row and
// once after its last, with the transition tables of REFERENCING.
//
// A trigger is selected when it is enabled, has the requested timing and
// granularity, and one of its events matches the firing event (an UPDATE OF
// list matches when it names one of the assigned columns, ignoring ASCII
// case, and never matches an event without assigned columns). Selected
// triggers fire in ascending name order; the list is copied first, so a body
// that creates, drops or disables triggers changes only later firings.
//
// A body's statements run in the same write transaction, one trigger level
// deeper; more than 32 nested levels fail with "trigger recursion limit (32)
// exceeded". While a row trigger's body runs, OLD and NEW are its rows (a
// per-thread slot, trigger_rows.h), restored when it ends. The rows are
// copies: a body can neither change what later triggers see nor the row
// its statement writes; it can change other rows, or fail the statement.
// A statement trigger's REFERENCING names are hidden tables of the write
// transaction, alive only while its body runs, reached through the
// per-thread alias scopes of the schema cache.
//
// Nothing is undone on failure: the statement's caller marks the write
// transaction failed. The nesting depth and the OLD/NEW slot are per thread
// and are restored on every exit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/eval/trigger_rows.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/schema/catalog_objects.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

inline constexpr std::uint32_t kTriggerDepthLimit = 32;

enum class TriggerEventKind : std::uint8_t { Insert, Update, Delete };

// The event a statement fires: for an UPDATE, the columns it assigns (as
// written), which UPDATE OF triggers match against.
struct FiringEvent {
  TriggerEventKind kind = TriggerEventKind::Insert;
  std::vector<std::string> changed_columns;
};

// What trigger bodies run with: the statement's write transaction, the
// connection's schema cache, and the transaction's list of foreign-key
// checks left for the commit (null outside a connection).
struct TriggerEnv {
  txn::WriteTxn& txn;
  SchemaCache& schema;
  std::vector<DeferredFkCheck>* deferred_fk = nullptr;
};

// Whether `fire_triggers` (row) or `fire_statement_triggers` (statement)
// with the same arguments would select a trigger.
bool has_row_triggers(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                      const FiringEvent& event);
bool has_statement_triggers(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                            const FiringEvent& event);

// Fires the selected row triggers for one row; `columns` describe both
// rows. True when an INSTEAD OF trigger ran its body (the caller then does
// not write the row). At the depth limit it fails even when nothing would
// be selected.
std::expected<bool, SqlError> fire_triggers(const TriggerEnv& env, std::string_view table, TriggerTiming timing,
                                            const FiringEvent& event, std::optional<Row> old_row,
                                            std::optional<Row> new_row, std::span<const ColumnDef> columns);

// Fires the selected statement triggers (BEFORE or AFTER) with the
// transition rows; `columns` describe them when `table` is a view.
std::expected<void, SqlError> fire_statement_triggers(const TriggerEnv& env, std::string_view table,
                                                      TriggerTiming timing, const FiringEvent& event,
                                                      std::span<const ColumnDef> columns, std::span<const Row> old_rows,
                                                      std::span<const Row> new_rows);

// A view's columns as triggers see them: TEXT, nullable, named as given
// (lower-cased), at their ordinal.
std::vector<ColumnDef> view_column_defs(std::span<const std::string> names);

// Runs one body: its INSERT, UPDATE, DELETE and SELECT statements in order,
// the first error ending it.
std::expected<void, SqlError> run_trigger_body(const TriggerEnv& env, std::string_view body_sql);

// A WHEN condition over the trigger's rows (NULL, false and 0 reject).
std::expected<bool, SqlError> evaluate_trigger_when(std::string_view when_sql, const TriggerRowContext& rows,
                                                    const json::CancelFlag* cancel);

// The statement triggers of one DML statement: BEFORE when it begins, AFTER
// with the rows it changed when it ends. Rows are kept only when an AFTER
// trigger will want them.
class StatementTriggers {
 public:
  StatementTriggers(const TriggerEnv& env, std::string table, FiringEvent event);

  std::expected<void, SqlError> begin();
  bool collects() const { return collect_; }
  void add(std::optional<Row> old_row, std::optional<Row> new_row);
  std::expected<void, SqlError> end(std::span<const ColumnDef> columns);

 private:
  TriggerEnv env_;
  std::string table_;
  FiringEvent event_;
  bool collect_ = false;
  std::vector<Row> old_rows_;
  std::vector<Row> new_rows_;
};

// The triggers of one batch of UPDATE or DELETE row changes, at the steps
// of the row mutation engine (row_mutation.h): the BEFORE statement
// triggers with the prepared rows, around each row its re-read, its BEFORE
// and its AFTER row triggers, and at the end the AFTER statement triggers
// with the rows as written, in processing order.
class MutationTriggers {
 public:
  // For an UPDATE, `recompute` gives the new row of a row that an earlier
  // row's triggers changed, from its current values. Without it the rows
  // are not read again: the one row of an ON CONFLICT DO UPDATE was just
  // read.
  using Recompute = std::function<std::expected<Row, SqlError>(const Row&)>;

  MutationTriggers(const TriggerEnv& env, const TableSchema& table, FiringEvent event, Recompute recompute,
                   bool recheck = true);

  // Whether any trigger of the event fires; without one nothing here runs.
  bool active() const { return any_; }

  // With the targets as prepared, before any is written.
  std::expected<void, SqlError> before_statement(std::span<const RowTarget> targets);
  // False when the row is gone (an earlier row's triggers deleted it): it is
  // not written, not counted, and fires nothing. A row they changed is taken
  // as it is now, and an UPDATE's new row computed again from it. Then the
  // BEFORE row triggers, which must leave the row as it was.
  std::expected<bool, SqlError> before_row(RowTarget& target);
  std::expected<void, SqlError> after_row(const RowTarget& target);
  std::expected<void, SqlError> after_statement();

 private:
  std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> stored(const RowTarget& target) const;

  TriggerEnv env_;
  const TableSchema& table_;
  FiringEvent event_;
  Recompute recompute_;
  bool recheck_ = true;
  bool any_ = false;
  bool before_rows_ = false;
  bool after_rows_ = false;
  // Transition rows are copied only for the statement triggers that will
  // see them: the prepared rows for BEFORE, the written ones for AFTER.
  bool before_statement_ = false;
  bool after_statement_ = false;
  std::vector<Row> old_rows_;
  std::vector<Row> new_rows_;
};

}  // namespace roz::sql
