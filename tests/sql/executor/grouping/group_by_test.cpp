#include "sql/executor/grouping/group_by.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>

#include "sql/executor/executor_fixture.h"
#include "sql/executor/row_key_set.h"
#include "sql/types/ordering.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using testing::column;
using testing::numbered;
using testing::rows_of;
using testing::select_of;
using testing::show;

const std::vector<ColumnDef>& sample_columns() {
  static const std::vector<ColumnDef> cols =
      numbered({column("g"), column("x"), column("r"), column("s"), column("k"), column("n", Collation::NoCase)});
  return cols;
}

std::vector<Row> sample_rows() {
  return rows_of({"1, 10, 1.5, 'a', 'k1', 'a'", "1, NULL, 2.5, 'B', 'k2', 'A'", "2, 5, NULL, 'b', 'k1', 'b'",
                  "NULL, 7, 0.5, 'a', 'k3', 'B'", "2, 5, 3.0, NULL, 'k1', 'c'", "1, 3, NULL, 'c', 'k1', NULL"});
}

std::string run(const char* sql, std::vector<Row> rows = sample_rows()) {
  SelectStmt stmt = select_of(sql);
  return show(execute_group_by(std::move(rows), sample_columns(), stmt, nullptr, nullptr));
}

// PostgreSQL 15 over the same rows gives the same groups and values; here
// the NULL group comes first without NULLS FIRST, AVG is a REAL, and a
// JSON object keeps the last value of a repeated key.
TEST(GroupBy, EveryAggregateWithFilterAndHaving) {
  EXPECT_EQ(run("SELECT g, COUNT(*), COUNT(x), COUNT(DISTINCT x), SUM(x), AVG(x), MIN(s), MAX(s), SUM(r), "
                "SUM(DISTINCT x), COUNT(*) FILTER (WHERE x > 4), SUM(x) FILTER (WHERE r IS NULL) "
                "FROM t GROUP BY g HAVING COUNT(*) > 0 ORDER BY g"),
            "g, COUNT(*), COUNT(x), COUNT(DISTINCT x), SUM(x), AVG(x), MIN(s), MAX(s), SUM(r), SUM(DISTINCT x), "
            "COUNT(*) FILTER (WHERE x > 4), SUM(x) FILTER (WHERE ?): "
            "NULL, 1, 1, 1, 7, 7.0, 'a', 'a', 0.5, 7, 1, NULL; "
            "1, 3, 2, 2, 13, 6.5, 'B', 'c', 4.0, 13, 1, 3; "
            "2, 2, 2, 1, 10, 5.0, 'b', 'b', 3.0, 5, 2, 5");
  EXPECT_EQ(run("SELECT JSON_AGG(x), JSONB_AGG(s), JSON_OBJECT_AGG(k, x), JSONB_OBJECT_AGG(k, r) FROM t GROUP BY g"),
            "JSON_AGG(x), JSONB_AGG(s), JSON_OBJECT_AGG(k, x), JSONB_OBJECT_AGG(k, r): "
            "[7], [\"a\"], {\"k3\":7}, {\"k3\":0.5}; "
            "[10,null,3], [\"a\",\"B\",\"c\"], {\"k1\":3,\"k2\":null}, {\"k1\":null,\"k2\":2.5}; "
            "[5,5], [\"b\",null], {\"k1\":5}, {\"k1\":3.0}");
  EXPECT_EQ(run("SELECT g, SUM(x) AS total FROM t GROUP BY g HAVING SUM(x) > 8 ORDER BY COUNT(*) DESC, g"),
            "g, total: 1, 13; 2, 10");
}

TEST(GroupBy, GroupsKeysHavingOrderAndCut) {
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      // Key order, not order of first appearance; one NULL group, first.
      {"SELECT g, COUNT(*) FROM t GROUP BY g", "g, COUNT(*): NULL, 1; 1, 3; 2, 2"},
      {"SELECT n, COUNT(*) FROM t GROUP BY n", "n, COUNT(*): NULL, 1; 'a', 2; 'b', 2; 'c', 1"},
      {"SELECT x, COUNT(*) FROM t GROUP BY 1 ORDER BY 2 DESC, 1", "x, COUNT(*): 5, 2; NULL, 1; 3, 1; 7, 1; 10, 1"},
      {"SELECT g + 0 AS kk, COUNT(*) FROM t GROUP BY kk", "kk, COUNT(*): NULL, 1; 1, 3; 2, 2"},
      // An input column of that name wins over the alias.
      {"SELECT g + 0 AS k, COUNT(*) FROM t GROUP BY k", "k, COUNT(*): 1, 4; 1, 1; NULL, 1"},
      {"SELECT r AS g, COUNT(*) FROM t GROUP BY g", "g, COUNT(*): 0.5, 1; 1.5, 3; NULL, 2"},
      {"SELECT g, COUNT(*) AS c FROM t GROUP BY g HAVING c > 1", "g, c: 1, 3; 2, 2"},
      // The second attempt sees output names only, and no aggregate values.
      {"SELECT COUNT(*) AS c FROM t GROUP BY g HAVING c > 1 AND SUM(x) > 10", "ERROR column 'x' not found"},
      {"SELECT s FROM t HAVING s > 'a'", "s: "},
      {"SELECT s FROM t HAVING s = 'a'", "s: 'a'"},
      {"SELECT x, SUM(r) FROM t GROUP BY x ORDER BY SUM(r) DESC LIMIT 2 OFFSET 1", "x, SUM(r): NULL, 2.5; 10, 1.5"},
      {"SELECT DISTINCT COUNT(*) AS c FROM t GROUP BY x ORDER BY c", "c: 1; 2"},
      {"SELECT g FROM t GROUP BY g LIMIT -1", "g: "},
      {"SELECT g FROM t GROUP BY g OFFSET -2 LIMIT 2", "g: NULL; 1"},
      {"SELECT g FROM t GROUP BY g OFFSET 3", "g: "},
      {"SELECT g FROM t GROUP BY g LIMIT NULL", "ERROR type mismatch: expected INTEGER, got NULL"},
      {"SELECT g, x FROM t GROUP BY 0", "ERROR invalid value: GROUP BY position 0 out of range"},
      {"SELECT g, x FROM t GROUP BY 3", "ERROR invalid value: GROUP BY position 3 out of range"},
      {"SELECT * FROM t GROUP BY 1", "ERROR unsupported: GROUP BY position references SELECT *"},
      {"SELECT * FROM t GROUP BY g", "ERROR unsupported: SELECT * with GROUP BY"},
      {"SELECT g FROM t GROUP BY nothing", "ERROR column 'nothing' not found"},
      {"SELECT g FROM t GROUP BY g ORDER BY 2", "ERROR invalid value: ORDER BY position 2 out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.sql), c.result) << c.sql;
}

TEST(GroupBy, EmptyInput) {
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT COUNT(*) FROM t", "COUNT(*): 0"},
      {"SELECT g, COUNT(*) FROM t", "g, COUNT(*): NULL, 0"},
      {"SELECT COUNT(*) FROM t GROUP BY g", "COUNT(*): "},
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) > 0", "COUNT(*): "},
      {"SELECT * FROM t GROUP BY g", "*: "},
      {"SELECT g FROM t GROUP BY nothing", "g: "},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.sql, {}), c.result) << c.sql;
}

TEST(GroupBy, OneAndOneRealShareAGroupAndATokenStopsIt) {
  std::vector<ColumnDef> cols = {column("v")};
  SelectStmt stmt = select_of("SELECT v, COUNT(*) FROM t GROUP BY v");
  EXPECT_EQ(show(execute_group_by(rows_of({"1.0", "2", "1"}), cols, stmt, nullptr, nullptr)),
            "v, COUNT(*): 1.0, 2; 2, 1");
  std::atomic<bool> token{true};
  auto stopped = execute_group_by(rows_of({"1"}), cols, stmt, &token, nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
}

// Many groups of keys that are equal across kinds (1 and 1.0) and under
// NOCASE ('a' and 'A'), with NULLs: every row lands in the group a model
// keyed by the structural order of the collated keys gives, the groups come
// in that order, and each shows its first row's key values.
TEST(GroupBy, ManyGroupsAgreeWithAnOrderedModel) {
  std::mt19937_64 rng(test::storage_seed("GroupBy.ManyGroups"));
  const std::vector<ColumnDef> cols = numbered({column("id"), column("g"), column("n", Collation::NoCase)});
  const char* const texts[] = {"a", "A", "b", "B ", "b", "ab", "AB"};
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < 3000; ++i) {
    const std::int64_t k = static_cast<std::int64_t>(rng() % 400) - 200;
    Value g = rng() % 9 == 0 ? Value() : rng() % 3 == 0 ? Value::real(static_cast<double>(k)) : Value::integer(k);
    Value n = rng() % 9 == 0 ? Value() : Value::text(texts[rng() % std::size(texts)]);
    rows.push_back({Value::integer(i), std::move(g), std::move(n)});
  }
  struct Less {
    bool operator()(const Row& a, const Row& b) const { return compare_value_slices(a, b) < 0; }
  };
  std::map<Row, Row, Less> model;  // collated key -> g, n of the first row, count, sum of ids
  for (const Row& row : rows) {
    const Row key = {collation_key_value(row[1], 0), collation_key_value(row[2], 1)};
    auto [it, fresh] = model.try_emplace(key, Row{row[1], row[2], Value::integer(0), Value::integer(0)});
    it->second[2] = Value::integer(it->second[2].as_integer() + 1);
    it->second[3] = Value::integer(it->second[3].as_integer() + row[0].as_integer());
  }
  std::vector<Row> want;
  for (auto& [key, out] : model) want.push_back(out);
  auto got = execute_group_by(rows, cols, select_of("SELECT g, n, count(*), sum(id) FROM t GROUP BY g, n"), nullptr,
                              nullptr);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(show(std::vector<Row>{got->rows[i]}), show(std::vector<Row>{want[i]})) << i;
}

}  // namespace
}  // namespace roz::sql
