// What the cached UPDATE and DELETE plans share: which targets they serve,
// the key range a WHERE of key comparisons gives for one run (walked by
// row_collection.h), and the batch they write.
//
// A cached write plan serves only a plain stored table that no trigger, no
// foreign key (in either direction) and no secondary index involves, so
// that a row change is the B-tree entry's change and nothing else; every
// other target runs the connection's general write path, which is also
// where a plan sends a run it declines (`run_general_write`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sql/dispatch/exec_context.h"
#include "sql/executor/execution_result.h"
#include "sql/executor/scan/row_collection.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/planner/access_path.h"
#include "sql/planner/plan_analysis.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

// The stored table `name` names; null for a view, a materialised view, a
// TEMP alias or a missing name.
const TableSchema* stored_table_named(const SchemaCache& schema, std::string_view name);

// The table `name` names when it is a plain stored table without triggers,
// secondary indexes and foreign keys either way; else null (views,
// materialised views, TEMP aliases, missing names included).
const TableSchema* cached_write_target(const SchemaCache& schema, std::string_view name);

// The one primary-key column, when the key is a single plain column.
std::optional<std::size_t> single_plain_key(const TableSchema& table);

// The key source of WHERE key = literal / parameter (either side).
std::optional<KeySource> point_key_source(const Expr& where, const ColumnDef& key);

// The key bytes of one key value in the thread's buffer, kept with its
// capacity from run to run (valid until the next call on the thread); none
// when they are longer than a key may be. For a run that starts no other
// statement while it uses them.
std::optional<std::span<const std::uint8_t>> point_key_bytes(const Value& value);

// A RETURNING list the cached plans serve: `*` and unqualified names of
// stored columns.
bool returning_is_plain(const TableSchema& table, std::span<const SelectColumn> items);

// The bounds of one run coerced to the key column's type, with the start
// key of the walk; none when a bound cannot be a key value (the general
// path then runs the statement).
std::expected<std::optional<AccessPath::PkRangeScan>, SqlError> resolve_key_range(const ColumnDef& key,
                                                                                  std::span<const ColumnBound> bounds,
                                                                                  std::span<const Value> params);

// The batch written through the row mutation engine, as the general path
// writes it (the table has no triggers and no foreign keys, so the batch
// sets nothing else off); `assigned` are an UPDATE's column names.
std::expected<MutationOutcome, SqlError> write_batch(ExecContext& context, const TableSchema& table,
                                                     MutationKind kind, std::vector<std::string> assigned,
                                                     std::vector<RowTarget> targets, bool returning);

// The statement through the connection's general write path.
std::expected<ExecutionResult, SqlError> run_general_write(ExecContext& context, const Statement& statement);

}  // namespace roz::sql
