// Tables of a fresh in-memory database for the tests of cached write plans:
// one statement per write transaction, through a plan or the general path,
// its outcome as text, and the entries of a B-tree to compare afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "sql/dispatch/cached_plan.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/dml/dml.h"
#include "sql/executor/dml/update_delete.h"
#include "sql/executor/scan_fixture.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/snapshot_scan.h"
#include "support/catalog_fixture.h"

namespace roz::sql::testing {

inline Statement parsed(std::string_view sql) {
  auto statement = parse_statement(sql, false);
  EXPECT_TRUE(statement.has_value()) << sql;
  return std::move(*statement);
}

inline SharedPlan plan_for(const SchemaCache& schema, const Statement& statement) {
  return build_cached_plan(schema, statement);
}

inline std::string outcome(const std::expected<ExecutionResult, SqlError>& result) {
  if (!result) return "ERROR " + result.error().message();
  if (const auto* affected = result->affected()) return "affected " + std::to_string(affected->count);
  std::string out = "rows";
  if (const QueryResult* rows = result->query_result()) {
    for (const std::string& c : rows->columns) out += " " + c;
    for (const Row& row : rows->rows) out += " | " + shown(row);
  }
  return out;
}

struct WriteDb {
  std::shared_ptr<core::Database> db = roz::test::memory_database();
  std::optional<SchemaCache> cache;

  void create(const std::vector<TableSchema>& tables) {
    roz::test::write_catalog(*db, [&](txn::WriteTxn& w) {
      for (const TableSchema& table : tables) {
        ASSERT_TRUE(save_table_schema(w, table).has_value());
        create_table(w, table);
        fill_indexes(w, table);
      }
    });
    txn::ReadTxn r = db->begin_read();
    auto loaded = load_catalog(*db, r);
    ASSERT_TRUE(loaded.has_value());
    cache.emplace(std::move(*loaded));
  }

  // One statement in a write transaction of its own, committed when it
  // succeeds: through `plan`, or the general path when it is null.
  std::string run(const Statement& statement, std::span<const Value> params, const CachedPlan* plan) {
    auto w = db->begin_write();
    if (!w) return "ERROR begin";
    StatementCells cells;
    cells.set_parameters(params);
    std::expected<ExecutionResult, SqlError> result;
    if (plan != nullptr) {
      ExecContext context{*db, *cache, &*w, nullptr, nullptr, params, 0};
      result = plan->execute(context, statement);
    } else if (const auto* update = statement.get_if<UpdateStmt>()) {
      result = execute_update(*w, *cache, *update, params);
    } else if (const auto* del = statement.get_if<DeleteStmt>()) {
      result = execute_delete(*w, *cache, *del, params);
    } else {
      result = execute_insert(*w, *cache, *statement.get_if<InsertStmt>(), params);
    }
    if (result) {
      auto committed = std::move(*w).commit();
      if (!committed) return "ERROR commit";
    }
    return outcome(result);
  }

  std::vector<std::string> entries(std::string_view tree) {
    txn::ReadTxn r = db->begin_read();
    std::vector<std::string> out;
    auto walked = scan_catalog_table(r, tree, [&](auto key, auto value) -> std::expected<void, SqlError> {
      out.push_back(roz::test::to_hex(key) + "=" + roz::test::to_hex(value));
      return {};
    });
    EXPECT_TRUE(walked.has_value());
    return out;
  }
};

}  // namespace roz::sql::testing
