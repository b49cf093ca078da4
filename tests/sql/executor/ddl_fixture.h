// A database for the schema-statement tests: statements parsed by the front
// end and run through the schema dispatch inside one write transaction, as
// the connection runs them (a failed statement is rolled back to a
// savepoint taken before it and the cache restored); rows written straight
// into a table's trees with their index entries; and reads of what the
// transaction and the catalog hold.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor_fixture.h"
#include "scan_fixture.h"
#include "sql/executor/ddl/ddl_dispatch.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/index_key_plan.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/snapshot_scan.h"
#include "sql/schema/stored_row.h"
#include "sql/types/coerce.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql::testing {

class DdlTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // An empty database.
  void reset() {
    txn_.reset();
    cache_.reset();
    db_ = test::memory_database();
    ASSERT_TRUE(db_);
    begin();
  }

  void begin() {
    auto r = db_->begin_read();
    auto cache = load_catalog(*db_, r);
    ASSERT_TRUE(cache.has_value()) << cache.error().message();
    cache_.emplace(std::move(*cache));
    auto w = db_->begin_write();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    txn_.emplace(std::move(*w));
  }

  // Commits and starts again on a cache loaded anew from the catalog: what
  // a reopened database sees.
  void commit() {
    auto committed = std::move(*txn_).commit();
    txn_.reset();
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    begin();
  }

  txn::WriteTxn& txn() { return *txn_; }
  SchemaCache& cache() { return *cache_; }
  DdlContext context() { return DdlContext{*txn_, *cache_, clock, deferred ? &*deferred : nullptr}; }

  // The statement's result; a failure leaves the transaction and the cache
  // as they were before it.
  std::expected<ExecutionResult, SqlError> run(std::string_view sql) {
    auto statement = parse_statement(sql, false);
    if (!statement) return std::unexpected(statement.error());
    SchemaSnapshot before = cache_->snapshot();
    auto savepoint = txn_->savepoint();
    if (!savepoint) return std::unexpected(SqlError::storage(savepoint.error()));
    DdlContext ctx = context();
    auto result = execute_ddl_statement(ctx, *statement);
    if (!result) {
      auto rolled_back = txn_->rollback_to(std::move(*savepoint));
      EXPECT_TRUE(rolled_back.has_value());
      cache_->restore(std::move(before));
    }
    return result;
  }

  // "ok", "count N" or "ERROR <message>".
  std::string outcome(std::string_view sql) {
    auto result = run(sql);
    if (!result) return "ERROR " + result.error().message();
    if (const auto* affected = result->affected()) return "count " + std::to_string(affected->count);
    return result->is_done() ? "ok" : "rows";
  }

  void ok(std::string_view sql) {
    auto result = run(sql);
    ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().message();
  }

  const TableSchema* table(std::string_view name) { return cache_->get_table(name); }

  // Writes one row, given as SQL literals in column order, into the table's
  // row tree and every index entry table, as the write path would.
  void insert(std::string_view name, std::string_view values) {
    const TableSchema* found = table(name);
    ASSERT_NE(found, nullptr) << name;
    const TableSchema& t = *found;
    Row row = row_of(values);
    ASSERT_EQ(row.size(), t.columns().size()) << values;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Text literals stand for the typed values a column's type reads from
      // text (vectors, intervals, documents).
      const DataType type = t.columns()[i].data_type;
      if (row[i].kind() == ValueKind::Text && type.kind == ValueKind::Vector) {
        auto vector = parse_vector_literal(row[i].as_text(), type.dim);
        ASSERT_TRUE(vector.has_value()) << vector.error().message();
        row[i] = std::move(*vector);
      } else if (row[i].kind() == ValueKind::Text) {
        if (auto cast = cast_from_text(row[i], type)) row[i] = std::move(*cast);
      }
      auto coerced = coerce_to_column_type(std::move(row[i]), type, false);
      ASSERT_TRUE(coerced.has_value()) << coerced.error().message();
      row[i] = std::move(*coerced);
    }
    const auto key = stored_key(t, row);
    const auto value = stored_value(t, row);
    ASSERT_TRUE(txn_->insert(txn::name_bytes(t.name), key, value));
    for (const IndexDef& index : t.indexes) {
      auto plan = IndexKeyPlan::compile(t, index, nullptr);
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      FtsIndexInput entries;
      entries.kind = index.kind;
      Row scratch;
      std::vector<Value> pk;
      ASSERT_TRUE(plan->collect_row_entries(key, value, scratch, pk, entries));
      auto added = fts_index_insert(index, nullptr, *txn_, index_tree_name(t.name, index.name), std::move(entries));
      ASSERT_TRUE(added.has_value()) << added.error().message();
    }
  }

  // The table's rows in key order, decoded under its current schema.
  std::string rows(std::string_view name) {
    const TableSchema* found = table(name);
    if (found == nullptr) return "no table";
    const TableSchema& t = *found;
    std::vector<Row> out;
    auto walked = txn_->for_each_from(txn::name_bytes(t.name), {}, [&](txn::Bytes key, txn::Bytes value)
                                          -> std::expected<bool, io::StorageError> {
      auto row = decode_table_row(t, key, value, nullptr);
      EXPECT_TRUE(row.has_value()) << row.error().message();
      if (row) out.push_back(std::move(*row));
      return true;
    });
    EXPECT_TRUE(walked.has_value());
    return show(out);
  }

  // The number of entries of a named tree, or -1 when there is none.
  long long entries(std::string_view tree) {
    auto count = write_table_entry_count(*txn_, tree);
    EXPECT_TRUE(count.has_value());
    return count && *count ? static_cast<long long>(**count) : -1;
  }

  // The names of the table's indexes in list order, joined by ", ".
  std::string index_names(std::string_view name) {
    std::string out;
    const TableSchema* t = table(name);
    if (t == nullptr) return "no table";
    for (const IndexDef& index : t->indexes) {
      if (!out.empty()) out += ", ";
      out += index.name;
    }
    return out;
  }

  std::optional<std::int64_t> clock;
  std::optional<std::vector<DeferredFkCheck>> deferred;

 private:
  std::shared_ptr<core::Database> db_;
  std::optional<SchemaCache> cache_;
  std::optional<txn::WriteTxn> txn_;
};

}  // namespace roz::sql::testing
