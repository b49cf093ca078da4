#include "sql/planner/single_table_plan.h"

#include <gtest/gtest.h>

#include "sql/planner/planner_test_util.h"

namespace roz::sql {
namespace {

using namespace testing;

SchemaCache schema_with(std::vector<TableSchema> tables) {
  SchemaCache schema;
  for (TableSchema& t : tables) schema.put_table(std::move(t));
  return schema;
}

std::string compiled(const SchemaCache& schema, const char* sql) {
  auto plan = compile_single_table_select(schema, select_of(sql));
  if (!plan) return "none";
  if (const auto* point = std::get_if<SingleTablePlan::PointRead>(&plan->node)) {
    std::string out = "PointRead";
    for (const KeySource& s : point->key_sources) {
      out += std::holds_alternative<Value>(s.source) ? " " + show(std::get<Value>(s.source))
                                                      : " $" + std::to_string(std::get<std::uint64_t>(s.source));
    }
    return out;
  }
  const auto& scan = std::get<SingleTablePlan::Scan>(plan->node);
  std::string out = "Scan needs";
  for (std::size_t c : scan.needed_columns) out += " " + std::to_string(c);
  return out;
}

TEST(SingleTablePlan, CompilesPointReadsAndScans) {
  SchemaCache schema = schema_with(
      {table_of("t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer), column("doc", ValueKind::Jsonb),
                      column("c", ValueKind::Integer)},
                {0}),
       table_of("g", {column("id", ValueKind::Integer), generated(column("v", ValueKind::Integer), "id * 2")}, {0}),
       table_of("viewed", {column("id", ValueKind::Integer)}, {0})});
  schema.put_view(ViewDef{"viewed", "SELECT 1", {}});
  struct Case {
    const char* sql;
    const char* plan;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE id = $1", "PointRead $1"},
      {"SELECT a FROM T WHERE $1 = id", "PointRead $1"},
      {"SELECT * FROM t WHERE id = 7", "PointRead 7"},
      {"SELECT a FROM t WHERE id = $1 AND a = 2", "Scan needs 0 1"},
      {"SELECT a FROM t WHERE t.id = $1", "Scan needs 0 1"},
      {"SELECT a FROM t WHERE id = 1 AND id = 2", "Scan needs 0 1"},
      {"SELECT a + c FROM t WHERE id > 3", "Scan needs 0 1 3"},
      {"SELECT a FROM t", "none"},
      {"SELECT a FROM t WHERE id = 1 ORDER BY a", "none"},
      {"SELECT a FROM t WHERE id = 1 LIMIT 1", "none"},
      {"SELECT DISTINCT a FROM t WHERE id = 1", "none"},
      {"SELECT upper(a) FROM t WHERE id = 1", "none"},
      {"SELECT a FROM t WHERE a = 1 OR doc @> '{}'", "none"},
      {"SELECT a FROM t WHERE NOT (doc @> '{}')", "none"},
      {"SELECT a FROM t WHERE CASE WHEN doc @> '{}' THEN 1 ELSE 0 END = 1", "Scan needs 1 2"},
      {"SELECT a FROM t WHERE coalesce(doc @> '{}', false)", "Scan needs 1 2"},
      {"SELECT id FROM g WHERE id = 1", "none"},
      {"SELECT id FROM viewed WHERE id = 1", "none"},
      {"SELECT a FROM missing WHERE id = 1", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(compiled(schema, c.sql), c.plan) << c.sql;
}

TEST(SingleTablePlan, CoveringIndexes) {
  const TableSchema t = table_of("t",
                                 {column("id1", ValueKind::Integer), column("id2", ValueKind::Integer),
                                  column("a", ValueKind::Integer), column("b", ValueKind::Integer),
                                  column("c", ValueKind::Integer)},
                                 {0, 1}, {index_on("ab", {"2", "3"}), partial(index_on("pa", {"2"}), "c > 0")});
  AccessPath::IndexScan scan;
  scan.index_name = "ab";
  const AccessPath path{scan};
  const std::size_t covered[] = {2, 1};
  const std::size_t uncovered[] = {2, 4};
  auto map = covering_index_map(t, path, covered);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (std::map<std::size_t, std::size_t>{{2, 0}, {3, 1}}));
  EXPECT_FALSE(covering_index_map(t, path, uncovered));
  scan.index_name = "pa";
  EXPECT_FALSE(covering_index_map(t, AccessPath{scan}, covered));
  EXPECT_FALSE(covering_index_map(t, AccessPath{AccessPath::FullScan{}}, covered));

  const SchemaCache schema = schema_with({t});
  EXPECT_TRUE(explain_is_covering(schema, select_of("SELECT b, id2 FROM t WHERE a = 3")));
  EXPECT_FALSE(explain_is_covering(schema, select_of("SELECT c FROM t WHERE a = 3")));
  EXPECT_FALSE(explain_is_covering(schema, select_of("SELECT b FROM t WHERE id1 = 1 AND id2 = 2")));
}

}  // namespace
}  // namespace roz::sql
