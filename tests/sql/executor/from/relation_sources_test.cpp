#include "sql/executor/from/relation_sources.h"

#include <gtest/gtest.h>

#include "sql/executor/scan_fixture.h"

namespace roz::sql {
namespace {

using namespace testing;

// A loaded catalog (so that the system tables are registered) with the
// table `base` and views v1 ... v40, each reading the one before it, and a
// view that reads itself.
SchemaCache chained_schema(txn::ReadTxn& r) {
  ReadTxnCatalog source(r);
  auto schema = load_catalog(nullptr, source);
  EXPECT_TRUE(schema.has_value());
  schema->put_table(table_of("base", {column("id", ValueKind::Integer), column("a", ValueKind::Text)}, {0}));
  for (int i = 1; i <= 40; ++i) {
    schema->put_view(ViewDef{"v" + std::to_string(i), "SELECT * FROM " + (i == 1 ? std::string("base") : "v" + std::to_string(i - 1)), {}});
  }
  schema->put_view(ViewDef{"itself", "SELECT * FROM itself", {}});
  return std::move(*schema);
}

TEST(RelationSources, TablesViewsAndSystemTablesInTheWriteTransaction) {
  auto db = roz::test::create_db();
  txn::ReadTxn r = db.manager->begin_read();
  const SchemaCache schema = chained_schema(r);
  const TableSchema& base = *schema.get_table("base");
  auto w = roz::test::begin_write(*db.manager);
  create_table(w, base);
  write_row(w, base, {Value::integer(1), Value::text("x")});
  write_row(w, base, {Value::integer(2), Value::text("y")});
  // Views read the relation their text names, one level deeper each time.
  std::size_t deepest = 0;
  ViewMaterializer materialize;
  materialize = [&](txn::WriteTxn& txn, const ViewDef& view) -> std::expected<RowSet, SqlError> {
    deepest = std::max(deepest, ViewNesting::depth());
    const SelectStmt select = select_of(view.sql);
    auto inner = load_relation_rows(txn, schema, select.from, materialize);
    if (!inner) return std::unexpected(inner.error());
    RowSet rows;
    for (const ColumnDef& c : inner->table.columns()) rows.columns.push_back(c.name);
    rows.collations.assign(rows.columns.size(), 0);
    rows.rows = std::move(inner->rows);
    return rows;
  };
  auto table = load_relation_rows(w, schema, "BASE", materialize);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(row_texts(table->rows), (std::vector<std::string>{"1, 'x'", "2, 'y'"}));
  auto chain = load_relation_rows(w, schema, "v32", materialize);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(chain->rows.size(), 2u);
  EXPECT_EQ(chain->table.columns().size(), 2u);
  EXPECT_EQ(deepest, 32u);
  EXPECT_EQ(load_relation_rows(w, schema, "v33", materialize).error().message(),
            "circular or too deeply nested view reference: 'v1'");
  EXPECT_EQ(load_relation_rows(w, schema, "itself", materialize).error().message(),
            "circular or too deeply nested view reference: 'itself'");
  EXPECT_EQ(ViewNesting::depth(), 0u);
  EXPECT_TRUE(load_relation_rows(w, schema, "v3", materialize).has_value());
  auto zones = load_relation_rows(w, schema, "timezone_names", materialize);
  ASSERT_TRUE(zones.has_value()) << zones.error().message();
  EXPECT_FALSE(zones->rows.empty());
  EXPECT_EQ(zones->table.columns().front().name, "name");
  EXPECT_EQ(load_relation_rows(w, schema, "Nope", materialize).error().message(), "table 'Nope' not found");
  const std::vector<std::string> too_many(65536, "c");
  EXPECT_EQ(result_table_schema("r", too_many, {}).error().message(),
            "invalid value: schema exceeds 65535 logical columns");
}

}  // namespace
}  // namespace roz::sql
