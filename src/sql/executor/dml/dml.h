// INSERT statement execution: one INSERT run inside the connection's single
// write transaction, giving the number of rows it affected or, with
// RETURNING, the returned rows.
//
// The general road, in this order: resolve the target (a view without an
// INSTEAD OF INSERT trigger and a materialised view are refused), drop the
// table's persisted ANN segment, build the target list and the statement's
// plans (defaults, generated columns, CHECK), read the source rows, then run
// the row pipeline for each source row in order: fill the full-width row,
// apply DEFAULTs and generated columns, enforce NOT NULL and CHECK, split the
// row into its primary key and stored value, encode both, write them with
// the direct insert (a present key is "duplicate primary key"), restore the
// row and write its index entries, and collect what RETURNING needs. At the
// end the statement reports its change to the schema cache's trackers and
// builds its result. A SELECT source runs completely, in the write
// transaction, before the first row is written, so INSERT INTO t SELECT ...
// FROM t reads the table as it was.
//
// A statement does not undo its own writes when it fails: rows written
// before the failing row, and the writes of the failing row before the
// failing step, stay in the write transaction; its caller marks the
// transaction failed (or interrupted, for a cancellation) when the statement
// changed it. The row pipeline allocates no per-row buffers: it works in a
// `RowScratch`, which the caller lends (see row_scratch.h for the rule of
// nested statements).
//
// Each row's foreign keys are checked after CHECK (fk.h), then the BEFORE
// row triggers fire with a copy of the row (triggers.h); AFTER row triggers
// fire after its index entries. BEFORE statement triggers fire once the
// source rows are known, AFTER ones at the end with the inserted rows as the
// NEW transition table. ON CONFLICT rows go through conflict_row.h; an
// updated row fires no INSERT trigger. A view takes the INSERT through its
// INSTEAD OF triggers (view_dml.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sql/encoding/row_format.h"
#include "sql/executor/cte_bindings.h"
#include "sql/executor/dml/insert_column_usage.h"
#include "sql/executor/dml/row_scratch.h"
#include "sql/executor/execution_result.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/executor/query_context.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/dml.h"
#include "sql/types/data_type.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct ConflictPlan;  // a resolved ON CONFLICT clause

// Facts a cached INSERT plan computed once for its statement shape and
// target table; each replaces one per-statement step. They must match the
// statement and table they were made for: every fill-list parameter index is
// below the number of parameters bound, every position is in the table.
struct PreparedInsert {
  // One entry per value of a VALUES row: a literal or a bound parameter
  // (index from 0) with the type it was planned for.
  struct FillEntry {
    struct Literal {
      Value value;
    };
    struct Parameter {
      std::size_t index = 0;
      DataType expected;
    };
    std::variant<Literal, Parameter> source;
    std::size_t column = 0;
  };

  std::vector<std::size_t> target;
  std::vector<GeneratedColumnStep> generated;
  std::vector<std::size_t> virtual_after_write;
  std::vector<std::uint16_t> not_null;
  std::optional<std::vector<FillEntry>> fill;
  std::optional<RowTemplate> row_template;
  std::shared_ptr<const ConflictPlan> conflict;
  bool prepare_subqueries = false;
  bool evaluate_defaults = false;
  bool has_checks = false;
  // The key is one INTEGER column, encoded straight from the integer.
  bool integer_key = false;
  // The full-width row is not reset to NULL before each row (the fill list
  // writes every slot that could hold a stale value).
  bool keep_row = false;
  // A one-row upsert filled from `fill` into a table without DEFAULTs,
  // CHECKs, foreign keys on either side and triggers, without RETURNING:
  // its row may take the primary-key forms of ON CONFLICT
  // (execute_on_conflict_by_key) without the per-statement work of the
  // INSERT path.
  bool by_key = false;
};

// The rows affected, or with RETURNING the returned rows. `params` are the
// bound parameters, $1 first; `prepared` is present for a cached plan;
// `ctes` are the bindings of an enclosing statement (empty at top level);
// `deferred_fk` is the write transaction's list of foreign-key checks left
// for the commit (fk.h), null outside a connection.
std::expected<ExecutionResult, SqlError> execute_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                                        std::span<const Value> params, RowScratch& scratch,
                                                        const PreparedInsert* prepared, const CteBindings& ctes,
                                                        std::vector<DeferredFkCheck>* deferred_fk = nullptr);

// The same for a cached plan that has already resolved the statement's
// name to the stored table `table` (no view, materialised view or alias
// goes by it) under the schema's current generation.
std::expected<ExecutionResult, SqlError> execute_planned_insert(txn::WriteTxn& txn, SchemaCache& schema,
                                                                const TableSchema& table, const InsertStmt& stmt,
                                                                std::span<const Value> params, RowScratch& scratch,
                                                                const PreparedInsert& prepared,
                                                                std::vector<DeferredFkCheck>* deferred_fk = nullptr);

// The same with a scratch lent by the thread (row_scratch.h) and no plan.
std::expected<ExecutionResult, SqlError> execute_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                                        std::span<const Value> params, const CteBindings& ctes = {},
                                                        std::vector<DeferredFkCheck>* deferred_fk = nullptr);

// A data-changing body in query position (a CTE such as WITH ins AS (INSERT
// ... RETURNING a) or a body of a compound), run in the write transaction
// with the statement's parameters.
std::expected<ExecutionResult, SqlError> execute_data_changing_body(txn::WriteTxn& txn, SchemaCache& schema,
                                                                    const SelectBody& body, const CteBindings& ctes,
                                                                    std::vector<DeferredFkCheck>* deferred_fk = nullptr);

// The context in which the write path runs queries: the write transaction,
// the schema cache, and data-changing bodies run by
// `execute_data_changing_body`. Every query of a write statement (a SELECT
// source, a query with data-changing CTEs) runs in one, so it sees the
// transaction's own changes.
QueryContext write_query_context(txn::WriteTxn& txn, SchemaCache& schema,
                                 std::vector<DeferredFkCheck>* deferred_fk = nullptr);

}  // namespace roz::sql
