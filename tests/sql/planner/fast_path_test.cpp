#include "sql/planner/fast_path.h"

#include <gtest/gtest.h>

#include "sql/planner/planner_test_util.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {
namespace {

using namespace testing;

IndexDef ann_index(std::string name, std::string column, AnnMetric metric, std::vector<std::uint16_t> filters) {
  IndexDef index = index_on(std::move(name), {std::move(column)});
  index.kind = IndexKind::ann(metric);
  index.ann_filter_cols = std::move(filters);
  return index;
}

TableSchema vectors() {
  return table_of("t", {column("id", ValueKind::Integer), column("emb", DataType::vector(3)),
                        column("tag", ValueKind::Integer), column("x", ValueKind::Integer)},
                  {0}, {ann_index("by_emb", "1", AnnMetric::L2, {2})});
}

std::string chosen(const std::expected<FastPath, SqlError>& path) {
  if (!path) return "ERR " + path.error().message();
  if (const auto* plain = std::get_if<FastPath::Plain>(&path->node)) {
    return plain->row_limit ? "Plain " + std::to_string(*plain->row_limit) : "Plain";
  }
  return std::string(fast_path_label(*path));
}

TEST(FastPath, TriesThePathsInOrder) {
  const TableSchema t = vectors();
  const TableSchema text_key = table_of("t", {column("name", ValueKind::Text), column("emb", DataType::vector(3))},
                                        {0}, {ann_index("by_emb", "1", AnnMetric::L2, {})});
  const std::string q = " CAST('[1, 2, 3]' AS VECTOR(3))";
  struct Case {
    const TableSchema* table;
    std::string sql;
    const char* path;
  };
  const Case cases[] = {
      {&t, "SELECT COUNT(*) FROM t", "COUNT(*) FROM CATALOG"},
      {&t, "SELECT COUNT(*) FROM t WHERE x > 1", "STREAM AGGREGATE (fused scan+aggregate)"},
      {&t, "SELECT COUNT(*), max(x) FROM t", "STREAM AGGREGATE (fused scan+aggregate)"},
      {&t, "SELECT x, COUNT(*) FROM t GROUP BY x", "STREAM GROUP BY (fused scan+group)"},
      {&t, "SELECT id FROM t ORDER BY emb <->" + q + " LIMIT 5", "ANN TOP-K (approximate index)"},
      {&t, "SELECT id FROM t WHERE tag = 1 AND x > 2 ORDER BY emb <->" + q + " LIMIT 5", "ANN TOP-K (approximate index)"},
      {&t, "SELECT id FROM t WHERE x > 2 ORDER BY emb <->" + q + " LIMIT 5", "VECTOR TOP-K (exact, streaming)"},
      {&t, "SELECT id FROM t ORDER BY emb <=>" + q + " LIMIT 5", "VECTOR TOP-K (exact, streaming)"},
      {&t, "SELECT DISTINCT id FROM t ORDER BY emb <->" + q + " LIMIT 5", "Plain"},
      {&t, "SELECT id FROM t ORDER BY emb <->" + q + " DESC LIMIT 5", "TOPK SCAN (fused scan+filter+sort+limit)"},
      {&t, "SELECT id FROM t ORDER BY emb <->" + q + " LIMIT 0", "TOPK SCAN (fused scan+filter+sort+limit)"},
      {&t, "SELECT id FROM t ORDER BY t.emb <->" + q + " LIMIT 5", "TOPK SCAN (fused scan+filter+sort+limit)"},
      {&text_key, "SELECT name FROM t ORDER BY emb <->" + q + " LIMIT 5", "VECTOR TOP-K (exact, streaming)"},
      {&t, "SELECT id FROM t ORDER BY x LIMIT 5", "TOPK SCAN (fused scan+filter+sort+limit)"},
      {&t, "SELECT id FROM t ORDER BY id LIMIT 5 OFFSET 2", "PRIMARY KEY ORDER (key walk, stops at LIMIT)"},
      {&t, "SELECT id FROM t WHERE id > 3 LIMIT 5 OFFSET 2", "Plain 7"},
      {&t, "SELECT id FROM t", "Plain"},
      {&t, "SELECT id FROM t ORDER BY 9", "ERR invalid value: ORDER BY position 9 out of range"},
      {&t, "SELECT id FROM t ORDER BY emb <-> CAST('[1, 2]' AS VECTOR(2)) LIMIT 5",
       "ERR invalid value: ANN query vector dim 2 does not match column dim 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chosen(plan_fast_path(select_of(c.sql), *c.table, nullptr)), c.path) << c.sql;
  }
}

TEST(FastPath, AnnFilterPushesEqualitiesOnFilterColumns) {
  const TableSchema t = vectors();
  const std::string order = " ORDER BY emb <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 4 OFFSET -1";
  auto plan = plan_ann_topk(select_of("SELECT id FROM t WHERE x > 2 AND tag IN (1, 2.5, 3.0) AND tag = 9" + order), t);
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  const AnnTopkPlan& p = **plan;
  EXPECT_EQ(p.query, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(p.filter_columns, (std::vector<std::uint16_t>{2}));
  ASSERT_EQ(p.filter_key_sets.size(), 2u);
  EXPECT_EQ(p.filter_key_sets[0].keys.size(), 2u);  // 2.5 can equal no integer
  EXPECT_EQ(p.filter_key_sets[1].keys.size(), 1u);
  ASSERT_TRUE(p.residual.has_value());
  EXPECT_EQ(expr_to_sql(*p.residual), "x > 2");
  EXPECT_EQ(p.limit, 4u);
  EXPECT_EQ(p.offset, 0u);
  auto none = plan_ann_topk(select_of("SELECT id FROM t WHERE tag = NULL" + order), t);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace roz::sql
