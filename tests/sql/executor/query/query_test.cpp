#include "sql/executor/query/query.h"

#include <gtest/gtest.h>

#include "sql/executor/executor_fixture.h"
#include "sql/executor/query/cte_inlining.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/query_fixture.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/schema_builders.h"
#include "sql/stmt/render.h"

namespace roz::sql {
namespace {

using testing::QueryDb;

SelectQuery query_of(std::string_view sql) {
  auto statement = parse_statement(sql, false);
  EXPECT_TRUE(statement.has_value()) << sql << ": " << (statement ? "" : statement.error().message());
  if (!statement || !statement->is<SelectQuery>()) return {};
  return std::move(statement->as<SelectQuery>());
}

// t(id INTEGER key, a INTEGER, s TEXT NOCASE) with rows (i, i % 3, ...).
TableSchema t_table() {
  return testing::table_of("t",
                           {testing::column("id", ValueKind::Integer), testing::column("a", ValueKind::Integer),
                            testing::collated(testing::column("s", ValueKind::Text), Collation::NoCase)},
                           {0});
}

std::vector<Row> t_rows(int count) {
  std::vector<Row> rows;
  const char* texts[] = {"x", "X", "y"};
  for (int i = 1; i <= count; ++i) rows.push_back({Value::integer(i), Value::integer(i % 3), Value::text(texts[i % 3])});
  return rows;
}

TEST(QueryEntry, WriteFormGivesTheReadFormsResultsAndSeesItsOwnRows) {
  QueryDb db;
  const TableSchema t = t_table();
  db.create(t, t_rows(6));
  const char* queries[] = {
      "SELECT id, s FROM t WHERE a = 1 ORDER BY id DESC",
      "SELECT a, COUNT(*) FROM t GROUP BY a",
      "SELECT DISTINCT s FROM t",
      "WITH c AS (SELECT a FROM t) SELECT SUM(a) FROM c",
      "SELECT id FROM t WHERE id < 3 UNION ALL SELECT 7",
      "SELECT d.k FROM (SELECT id AS k FROM t WHERE a > 0) AS d ORDER BY d.k DESC",
      "SELECT COUNT(*) FROM information_schema.tables",
      "SELECT 1 + 1",
  };
  for (const char* sql : queries) EXPECT_EQ(db.run_in_write(sql), db.run(sql)) << sql;
  const std::vector<Row> pending = {{Value::integer(9), Value::integer(1), Value::text("z")}};
  EXPECT_EQ(db.run_in_write("SELECT id FROM t WHERE a = 1", &t, pending), "id: 1; 4; 9");
  EXPECT_EQ(db.run("SELECT id FROM t WHERE a = 1"), "id: 1; 4");
}

TEST(QueryEntry, ACancelledTokenEndsEveryRoad) {
  QueryDb db;
  db.create(t_table(), t_rows(3));
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  const char* queries[] = {
      "SELECT 1",
      "SELECT id FROM t",
      "SELECT a, COUNT(*) FROM t GROUP BY a",
      "WITH c AS (SELECT a FROM t), d AS (SELECT 1) SELECT * FROM c",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r",
      "SELECT 1 UNION SELECT 2",
  };
  for (const char* sql : queries) {
    EXPECT_EQ(db.run(sql, token), "ERROR the operation was cancelled") << sql;
  }
}

TEST(QueryEntry, SnapshotTableLookupForExplain) {
  QueryDb db;
  db.create(t_table(), t_rows(4));
  txn::ReadTxn r = db.database().begin_read();
  auto found = snapshot_table_lookup(r, "t");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->entry_count, 4u);
  auto missing = snapshot_table_lookup(r, "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  r.set_cancel_token(token);
  auto cancelled = snapshot_table_lookup(r, "t");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is_interrupted());
}

TEST(SingleCteInlining, RewritesOnlyWhatCannotChangeTheResult) {
  struct Case {
    const char* query;
    const char* rewritten;  // nullptr: not inlined
  };
  const Case cases[] = {
      {"WITH c AS (SELECT a, b FROM t WHERE a > 1) SELECT b FROM c WHERE b < 5",
       "SELECT b FROM t AS c WHERE a > 1 AND b < 5"},
      {"WITH c AS (SELECT * FROM t) SELECT * FROM c AS x ORDER BY x.a", "SELECT * FROM t AS x ORDER BY x.a"},
      {"WITH c AS (SELECT a, b FROM t) SELECT * FROM C WHERE c.a = 1", "SELECT a, b FROM t AS c WHERE c.a = 1"},
      {"WITH c AS (SELECT a FROM t) SELECT b FROM c", nullptr},
      {"WITH c AS (SELECT a, a FROM t) SELECT a FROM c", nullptr},
      {"WITH c AS (SELECT a AS k FROM t) SELECT k FROM c", nullptr},
      {"WITH c AS (SELECT a + 1 FROM t) SELECT * FROM c", nullptr},
      {"WITH c AS (SELECT DISTINCT a FROM t) SELECT a FROM c", nullptr},
      {"WITH c AS (SELECT a FROM t LIMIT 1) SELECT a FROM c", nullptr},
      {"WITH c AS (SELECT a FROM t WHERE t.a > 1) SELECT a FROM c", nullptr},
      {"WITH c(x) AS (SELECT a FROM t) SELECT x FROM c", nullptr},
      {"WITH c AS (SELECT a FROM t), d AS (SELECT 1) SELECT a FROM c", nullptr},
      {"WITH RECURSIVE c AS (SELECT a FROM t) SELECT a FROM c", nullptr},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c JOIN u ON true", nullptr},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c WHERE a IN (SELECT 1)", nullptr},
      {"WITH c AS (SELECT a FROM t WHERE a IN (SELECT 1)) SELECT a FROM c", nullptr},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM d", nullptr},
      {"WITH c AS (SELECT 1 AS a) SELECT a FROM c", nullptr},
  };
  for (const Case& c : cases) {
    auto inlined = inline_single_cte(query_of(c.query));
    if (c.rewritten == nullptr) {
      EXPECT_FALSE(inlined.has_value()) << c.query;
      continue;
    }
    ASSERT_TRUE(inlined.has_value()) << c.query;
    EXPECT_EQ(render(*inlined), render(testing::select_of(c.rewritten))) << c.query;
  }
}

TEST(ResultSchema, CollationsDerivedFromTheQueryText) {
  QueryDb db;
  db.create(t_table(), {});
  const SchemaCache& schema = db.schema();
  CteBindings ctes;
  auto bound = std::make_shared<RowSet>();
  bound->columns = {"k", "v"};
  bound->collations = {2, 0};
  ctes.insert("b", bound);
  struct Case {
    const char* query;
    std::vector<std::uint8_t> collations;
  };
  const Case cases[] = {
      {"SELECT s AS x, a FROM t", {1, 0}},
      {"SELECT * FROM t", {0, 0, 1}},
      {"SELECT s COLLATE BINARY, a COLLATE NOCASE FROM t", {0, 1}},
      {"SELECT CAST(s AS TEXT) FROM t AS q", {1}},
      {"SELECT q.s FROM t AS q", {1}},
      {"SELECT a FROM t UNION SELECT s FROM t", {0}},
      {"SELECT s FROM t UNION SELECT a FROM t", {1}},
      {"SELECT * FROM b", {2, 0}},
      {"WITH c AS (SELECT s FROM t) SELECT x.s FROM c AS x", {1}},
      {"WITH c(z) AS (SELECT s FROM t) SELECT z FROM c", {1}},
      {"SELECT * FROM (SELECT a, s FROM t) AS d", {0, 1}},
      {"SELECT * FROM missing", {0, 0}},
      {"SELECT * FROM generate_series(1, 2)", {0}},
      {"SELECT s FROM t, b", {1}},
      {"SELECT s FROM t AS x JOIN missing ON true", {0}},
  };
  for (const Case& c : cases) {
    const SelectQuery q = query_of(c.query);
    if (q.ctes.empty()) {
      EXPECT_EQ(query_output_collations(q.body, schema, ctes, c.collations.size()), c.collations) << c.query;
    }
    auto derived = derive_query_columns(q, schema, ctes);
    std::vector<std::uint8_t> bytes(c.collations.size(), 0);
    if (derived && derived->size() == bytes.size()) {
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((*derived)[i].collation);
    }
    EXPECT_EQ(bytes, c.collations) << c.query;
  }
  auto names = derive_select_columns(testing::select_of("SELECT 1 + 1, a AS k, * FROM t AS Q"), schema, ctes);
  ASSERT_TRUE(names.has_value());
  std::vector<std::string> got;
  for (const ColumnDef& c : *names) got.push_back(c.name);
  EXPECT_EQ(got, (std::vector<std::string>{"1 + 1", "k", "q.id", "q.a", "q.s"}));
}

TEST(ResultSchema, TableSchemasFromResults) {
  const std::vector<std::string> names = {"a", "b", "c"};
  auto table = table_schema_from_result_columns("R", names, std::vector<std::uint8_t>{1});
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->name, "R");
  EXPECT_EQ(table->columns()[0].collation, Collation::NoCase);
  EXPECT_EQ(table->columns()[2].collation, Collation::Binary);
  EXPECT_EQ(table->columns()[2].position, 2);
  std::vector<std::string> wide(kMaxTableColumns, "c");
  EXPECT_TRUE(table_schema_from_result_columns("w", wide, {}).has_value());
  wide.push_back("c");
  auto refused = table_schema_from_result_columns("w", wide, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid value: schema exceeds 65535 logical columns");

  std::vector<ColumnDef> out = {testing::column("x", ValueKind::Integer)};
  append_qualified_columns(out, "T", *table);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].name, "t.a");
  EXPECT_EQ(out[3].name, "t.c");
  EXPECT_EQ(out[3].position, 3);
  EXPECT_EQ(out[1].collation, Collation::NoCase);

  const RowSet empty = row_set_from_result(SchemaCache(), {}, SelectStmt{}, ExecutionResult::rows_affected(3));
  EXPECT_TRUE(empty.columns.empty() && empty.rows.empty() && empty.collations.empty());
}

}  // namespace
}  // namespace roz::sql
