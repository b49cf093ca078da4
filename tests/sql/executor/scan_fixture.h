// Stored tables for the scan tests: a database holding one table's rows and
// the entries of its indexes, written through the transaction layer,
// and the rows a WHERE keeps, computed the slow way for comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/planner/planner_test_util.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/index_key_plan.h"
#include "sql/schema/snapshot_scan.h"
#include "sql/schema/stored_row.h"
#include "support/txn_fixture.h"

namespace roz::sql::testing {

inline std::vector<std::uint8_t> stored_key(const TableSchema& table, const Row& row) {
  std::vector<std::uint8_t> key;
  for (std::size_t k : table.key_positions()) encode_key_value(row[k], key);
  return key;
}

// The stored row of a table-wide row; `width` physical slots (fewer: a row
// written before the later columns were added).
inline std::vector<std::uint8_t> stored_value(const TableSchema& table, const Row& row,
                                              std::size_t width = SIZE_MAX) {
  std::vector<Value> physical(std::min(width, table.physical_width()));
  const auto& columns = table.value_columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t slot = table.value_column_slots()[i];
    if (slot < physical.size()) physical[slot] = row[columns[i]];
  }
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_row(physical, out).has_value());
  return out;
}

inline void create_table(txn::WriteTxn& w, const TableSchema& table) {
  ASSERT_TRUE(w.create_table(txn::name_bytes(table.name)));
}

inline void write_row(txn::WriteTxn& w, const TableSchema& table, const Row& row, std::size_t width = SIZE_MAX) {
  ASSERT_TRUE(w.insert(txn::name_bytes(table.name), stored_key(table, row), stored_value(table, row, width)));
}

// The entries of every index, from the rows written so far.
inline void fill_indexes(txn::WriteTxn& w, const TableSchema& table) {
  for (const IndexDef& index : table.indexes) {
    auto plan = IndexKeyPlan::compile(table, index, nullptr);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const std::string tree = index_tree_name(table.name, index.name);
    ASSERT_TRUE(w.create_table(txn::name_bytes(tree)));
    auto filled = fill_index(*plan, w, tree);
    ASSERT_TRUE(filled.has_value()) << filled.error().message();
  }
}

// "1, 'x', NULL" for each row, sorted: the rows as a set.
inline std::vector<std::string> row_texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) out.push_back(shown(row));
  std::sort(out.begin(), out.end());
  return out;
}

// The rows of the table that `where` keeps, each decoded whole and the WHERE
// evaluated on it, in key order; or the first error.
inline std::expected<std::vector<Row>, SqlError> rows_where(txn::ReadTxn& r, const TableSchema& table,
                                                            const Expr* where) {
  std::vector<Row> rows;
  const auto resolver = table.resolver();
  auto walked = scan_catalog_table(r, table.name, [&](auto key, auto value) -> std::expected<void, SqlError> {
    auto row = decode_table_row(table, key, value, nullptr);
    if (!row) return std::unexpected(row.error());
    if (where != nullptr) {
      EvalContext context;
      context.resolver = resolver.get();
      context.row = *row;
      auto verdict = evaluate(*where, context);
      if (!verdict) return std::unexpected(verdict.error());
      if (!filter_accepts(*verdict)) return {};
    }
    rows.push_back(std::move(*row));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return rows;
}

}  // namespace roz::sql::testing
