#include "sql/planner/cached_join.h"

#include "sql/executor/exec_support.h"
#include "sql/executor/from/join_sources.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/query_context.h"
#include "sql/executor/scan/scan.h"
#include "sql/planner/cached_single_table.h"
#include "sql/planner/time_independence.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

// A catalog table under `written`, none for a view, a materialised view, an
// alias or a missing name.
const TableSchema* plain_table(const SchemaCache& schema, const std::string& written) {
  const std::string name = ascii_lower(written);
  if (schema.get_view(name) != nullptr || schema.get_matview(name) != nullptr ||
      schema.aliases().find(name) != schema.aliases().end()) {
    return nullptr;
  }
  return schema.get_table(name);
}

std::string binding_of(const std::string& written, const std::optional<std::string>& alias) {
  return ascii_lower(alias ? *alias : written);
}

bool has_generated_columns(const TableSchema& table) {
  for (const ColumnDef& c : table.columns()) {
    if (c.generated_expr) return true;
  }
  return false;
}

}  // namespace

std::optional<JoinPlan> compile_join_plan(const SchemaCache& schema, const SelectStmt& select) {
  if (select.joins.empty() || select.from.empty() || select.from_subquery || select.from_args ||
      select.from_json_table) {
    return std::nullopt;
  }
  TimeIndependenceTest test{schema, {}, {}};
  const TableSchema* driver = plain_table(schema, select.from);
  if (driver == nullptr || !columns_are_time_independent(test, driver->columns())) return std::nullopt;
  std::vector<const TableSchema*> others;
  bool outer_right = false;
  for (const JoinClause& join : select.joins) {
    if (join.subquery || join.table.args) return std::nullopt;
    const TableSchema* table = plain_table(schema, join.table.name);
    if (table == nullptr || !columns_are_time_independent(test, table->columns())) return std::nullopt;
    others.push_back(table);
    outer_right = outer_right || join.join_type == JoinType::Right || join.join_type == JoinType::FullOuter;
  }
  JoinPlan plan{*driver, std::nullopt};
  if (!outer_right && !has_generated_columns(*driver) && select.where_clause) {
    const auto other_has = [&](std::string_view column) {
      for (const TableSchema* table : others) {
        if (table->find_column(column)) return true;
      }
      return false;
    };
    plan.driver_key = extract_pk_key_sources(*driver, binding_of(select.from, select.from_alias),
                                             *select.where_clause, other_has);
  }
  return plan;
}

std::expected<QueryResult, SqlError> execute_cached_join(txn::ReadTxn& txn, const SchemaCache& schema,
                                                         const SelectStmt& select, const JoinPlan& plan,
                                                         JoinCache& cache) {
  QueryContext context(txn, schema);
  ROZ_EX_CHECK(check_cancel(context.cancel()));
  ROZ_EX_TRY(joined, cache.tables.get_when_reused(txn.generation(), [&]() -> std::expected<JoinedTables, SqlError> {
    std::vector<std::uint8_t> whole;
    {
      std::lock_guard lock(cache.learned_mu);
      whole = cache.read_whole;
    }
    JoinedTables tables;
    for (std::size_t i = 0; i < select.joins.size(); ++i) {
      const bool keep = i < whole.size() && whole[i] != 0;
      tables.kept.push_back(keep);
      if (!keep) {
        const TableSchema* table = plain_table(schema, select.joins[i].table.name);
        if (table == nullptr) return std::unexpected(SqlError::internal_fault("a cached join names no table"));
        tables.schemas.push_back(*table);
        tables.rows.emplace_back();
        continue;
      }
      ROZ_EX_TRY(relation, resolve_named_source(context, ascii_lower(select.joins[i].table.name)));
      tables.schemas.push_back(std::move(relation.table));
      tables.rows.push_back(std::move(relation.rows));
    }
    return tables;
  }));
  SourceSet sources;
  SourceSet::Entry driver{binding_of(select.from, select.from_alias), select.from, nullptr, nullptr};
  std::optional<std::vector<Value>> key;
  if (plan.driver_key) {
    ROZ_EX_TRY(built, build_lookup_key(*plan.driver_key, plan.driver));
    key = std::move(built);
  }
  std::vector<Row> driver_rows;
  if (key) {
    ROZ_EX_TRY(read, scan_table(txn, plan.driver, nullptr, std::nullopt,
                                AccessPath{AccessPath::PkLookup{std::move(*key), false}}));
    driver_rows = std::move(read.rows);
  } else {
    // Read by the join with the columns the statement needs.
    driver.table = &plan.driver;
  }
  sources.entries.push_back(std::move(driver));
  sources.schemas.push_back(plan.driver);
  sources.rows.push_back(std::move(driver_rows));
  for (std::size_t i = 0; i < select.joins.size(); ++i) {
    const JoinClause& join = select.joins[i];
    const std::string binding = binding_of(join.table.name, join.table.alias);
    const TableSchema* table = plain_table(schema, join.table.name);
    if (joined && joined->kept[i]) {
      // The cached rows are lent to the join, never copied.
      sources.entries.push_back({binding, join.table.name, nullptr, &joined->rows[i], table});
      sources.schemas.push_back(joined->schemas[i]);
    } else {
      // Not cached: read by the join as without a plan.
      if (table == nullptr) return std::unexpected(SqlError::internal_fault("a cached join names no table"));
      sources.entries.push_back({binding, join.table.name, table, nullptr});
      sources.schemas.push_back(*table);
    }
    sources.rows.emplace_back();
  }
  // A run without the cache learns which tables the join reads whole.
  std::unique_ptr<bool[]> whole;
  if (!joined) {
    whole = std::make_unique<bool[]>(select.joins.size());
    for (std::size_t i = 0; i < select.joins.size(); ++i) sources.entries[i + 1].read_whole = &whole[i];
  }
  const SelectExecutor executor(context, CteBindings{});
  auto result = execute_joined_sources(select, std::move(sources), executor);
  if (whole && result) {
    std::lock_guard lock(cache.learned_mu);
    cache.read_whole.assign(whole.get(), whole.get() + select.joins.size());
  }
  return result;
}

}  // namespace roz::sql
