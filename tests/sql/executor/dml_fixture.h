// A write transaction over an in-memory database with tables defined in the
// test, for the tests of the row write path: INSERT, UPDATE and DELETE
// statements parsed from SQL text and run through their executors, the
// table's rows and any B-tree's entries read back, and the check that every
// index entry table equals the one a rebuild from the table gives.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/dml/dml.h"
#include "sql/executor/dml/update_delete.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/index_key_plan.h"
#include "sql/schema/schema_builders.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/stored_row.h"
#include "support/catalog_fixture.h"

namespace roz::sql::testing {

using Entries = std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

class DmlFixture {
 public:
  DmlFixture() : db_(test::memory_database()) {
    auto w = db_->begin_write();
    EXPECT_TRUE(w.has_value());
    txn_.emplace(std::move(*w));
  }

  txn::WriteTxn& txn() { return *txn_; }
  core::Database& database() { return *db_; }
  SchemaCache& schema() { return schema_; }
  const TableSchema& table(std::string_view name) { return *schema_.get_table(name); }

  // Creates the table's tree and one per index, and puts it in the cache.
  void add_table(TableSchema table) {
    ASSERT_TRUE(txn_->create_table(txn::name_bytes(table.name)));
    for (const IndexDef& index : table.indexes) {
      ASSERT_TRUE(txn_->create_table(txn::name_bytes(index_tree_name(table.name, index.name))));
    }
    schema_.put_table(std::move(table));
  }

  std::expected<ExecutionResult, SqlError> insert(std::string_view sql, std::vector<Value> params = {}) {
    auto stmt = parse_statement(sql, false);
    if (!stmt) return std::unexpected(stmt.error());
    if (!stmt->is<InsertStmt>()) return std::unexpected(SqlError::internal_fault("not an INSERT"));
    return execute_insert(*txn_, schema_, stmt->as<InsertStmt>(), params);
  }

  // An INSERT, UPDATE or DELETE.
  std::expected<ExecutionResult, SqlError> change(std::string_view sql, std::vector<Value> params = {}) {
    auto stmt = parse_statement(sql, false);
    if (!stmt) return std::unexpected(stmt.error());
    if (const auto* update = stmt->get_if<UpdateStmt>()) return execute_update(*txn_, schema_, *update, params);
    if (const auto* del = stmt->get_if<DeleteStmt>()) return execute_delete(*txn_, schema_, *del, params);
    return insert(sql, std::move(params));
  }

  // "2" for a count, "a, b: 1, 2; 3, 4" with RETURNING, "ERROR <message>".
  std::string run(std::string_view sql, std::vector<Value> params = {}) {
    auto r = change(sql, std::move(params));
    if (!r) return "ERROR " + r.error().message();
    const QueryResult* returned = r->query_result();
    if (returned == nullptr) return std::to_string(r->affected()->count);
    std::string out;
    for (const std::string& c : returned->columns) out += (out.empty() ? "" : ", ") + c;
    out += ":";
    for (std::size_t i = 0; i < returned->rows.size(); ++i) out += (i ? "; " : " ") + shown(returned->rows[i]);
    return out;
  }

  Entries entries(std::string_view tree) {
    Entries out;
    auto walked = txn_->for_each_from(txn::name_bytes(tree), {},
                                      [&](auto key, auto value) -> std::expected<bool, io::StorageError> {
                                        out.emplace(std::vector<std::uint8_t>(key.begin(), key.end()),
                                                    std::vector<std::uint8_t>(value.begin(), value.end()));
                                        return true;
                                      });
    EXPECT_TRUE(walked.has_value()) << tree;
    return out;
  }

  // Every row of the table in key order, "1, 'x', NULL" each.
  std::vector<std::string> rows(std::string_view name) {
    const TableSchema& t = table(name);
    std::vector<std::string> out;
    for (const auto& [key, value] : entries(t.name)) {
      auto row = decode_table_row(t, key, value, nullptr);
      EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message());
      if (row) out.push_back(shown(*row));
    }
    return out;
  }

  // Each index's entry table against a fill of a fresh tree from the rows.
  void expect_indexes_match_rebuild(std::string_view name) {
    const TableSchema& t = table(name);
    for (const IndexDef& index : t.indexes) {
      SCOPED_TRACE(index.name);
      auto plan = IndexKeyPlan::compile(t, index, nullptr);
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      const std::string rebuilt = "rebuild_" + index.name;
      ASSERT_TRUE(txn_->create_table(txn::name_bytes(rebuilt)));
      auto filled = fill_index(*plan, *txn_, rebuilt);
      ASSERT_TRUE(filled.has_value()) << (filled ? "" : filled.error().message());
      EXPECT_EQ(entries(index_tree_name(t.name, index.name)), entries(rebuilt));
      ASSERT_TRUE(txn_->drop_table(txn::name_bytes(rebuilt)));
    }
  }

 private:
  std::shared_ptr<core::Database> db_;
  std::optional<txn::WriteTxn> txn_;
  SchemaCache schema_;
};

// A statement run on a fresh table after statements that must succeed: its
// result (see DmlFixture::run) and the table's rows afterwards; after a
// success every index must equal a rebuild. A failed statement leaves its
// writes for the caller to roll back.
struct DmlCase {
  const char* name;
  std::vector<const char*> before;
  const char* sql;
  std::string expected;
  std::vector<std::string> rows;
};

inline void run_dml_cases(const std::vector<DmlCase>& cases, const std::function<TableSchema()>& table,
                          std::string_view name) {
  for (const DmlCase& c : cases) {
    SCOPED_TRACE(c.name);
    DmlFixture f;
    f.add_table(table());
    for (const char* sql : c.before) ASSERT_FALSE(f.run(sql).starts_with("ERROR")) << sql;
    EXPECT_EQ(f.run(c.sql), c.expected);
    EXPECT_EQ(f.rows(name), c.rows);
    if (!c.expected.starts_with("ERROR")) f.expect_indexes_match_rebuild(name);
  }
}

}  // namespace roz::sql::testing
