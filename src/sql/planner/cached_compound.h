// The compiled set-operation body of a cached SELECT plan: UNION, INTERSECT
// or EXCEPT (with or without ALL) of two arms that each list columns of all
// rows of one table.
//
// The arms' rows are read once per commit generation and kept in the plan's
// arm cache; a repeat in a snapshot of the same generation runs only the set
// operation over them, through the same set-operation step (collations,
// first occurrence kept, ALL counts) as the general path. Each arm is read by
// the general single-table SELECT, so its rows and names are exactly the
// general path's. The cache lock is held exclusively while the arms are
// read, so concurrent runs read them once; an error leaves the cache as it
// was and returns no partial result.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "sql/executor/query_result.h"
#include "sql/planner/generation_cache.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/query.h"
#include "txn/read_txn.h"

namespace roz::sql {

// The arm rows of one commit generation.
struct ArmRows {
  QueryResult left;
  QueryResult right;
};

using CompoundArmCache = GenerationCache<ArmRows>;

// Whether one arm reads listed columns of all rows of one table: a plain
// SELECT of column references and wildcards over a table (not a view) with
// time-independent stored expressions, and nothing else.
bool compile_compound_arm(const SchemaCache& schema, const SelectBody& arm);

// Whether the compound compiles: no ORDER BY, LIMIT or OFFSET of its own,
// both arms compile and list as many columns.
bool compile_compound(const SchemaCache& schema, const CompoundSelect& compound);

std::expected<QueryResult, SqlError> execute_cached_compound(txn::ReadTxn& txn, const SchemaCache& schema,
                                                             const CompoundSelect& compound, CompoundArmCache& cache);

}  // namespace roz::sql
