#include "sql/planner/plan_analysis.h"

#include <gtest/gtest.h>

#include "sql/planner/planner_test_util.h"

namespace roz::sql {
namespace {

using namespace testing;

std::string sources_text(const std::optional<std::vector<KeySource>>& sources) {
  if (!sources) return "none";
  std::string out;
  for (const KeySource& s : *sources) {
    if (!out.empty()) out += ", ";
    if (const auto* v = std::get_if<Value>(&s.source)) {
      out += show(*v);
    } else {
      out += "$" + std::to_string(std::get<std::uint64_t>(s.source));
    }
  }
  return out;
}

TEST(PlanAnalysis, PrimaryKeySourcesFromTheWhere) {
  const TableSchema one = table_of("t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0});
  const TableSchema two = table_of("p", {column("k1", ValueKind::Integer), column("k2", ValueKind::Text)}, {0, 1});
  const TableSchema folded = table_of("f", {collated(column("name", ValueKind::Text), Collation::NoCase)}, {0});
  const OtherSourcesHave other = [](std::string_view name) { return name == "a"; };
  struct Case {
    const TableSchema* table;
    const char* where;
    const char* sources;
  };
  const Case cases[] = {
      {&one, "id = $1 AND id = 5", "5"},
      {&one, "$2 = id AND a = 3", "$2"},
      {&one, "t.id = 4", "4"},
      {&one, "id > 4", "none"},
      {&two, "k2 = 'x' AND k1 = 1", "1, 'x'"},
      {&two, "k1 = 1", "none"},
      {&folded, "name = 'x'", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sources_text(extract_pk_key_sources(*c.table, c.table->name, where_of(c.where), other)), c.sources)
        << c.where;
  }
  EXPECT_EQ(sources_text(extract_pk_key_sources(one, "x", where_of("t.id = 4"), other)), "none");
  // A bare name another source has is not this table's.
  const TableSchema shared = table_of("t", {column("a", ValueKind::Integer)}, {0});
  EXPECT_EQ(sources_text(extract_pk_key_sources(shared, "t", where_of("a = 1"), other)), "none");
  EXPECT_EQ(sources_text(extract_pk_key_sources(shared, "t", where_of("t.a = 1"), other)), "1");
  const Value params[] = {Value::integer(8)};
  EXPECT_EQ(KeySource{std::uint64_t{1}}.resolve(params)->as_integer(), 8);
  EXPECT_EQ(KeySource{std::uint64_t{2}}.resolve(params).error().message(),
            "parameter count mismatch: expected 2, got 1");
}

TEST(PlanAnalysis, RangeBoundsAndSelectLists) {
  auto bounds = collect_range_bounds(where_of("10 < id AND t.ID <= $1"), "id");
  ASSERT_TRUE(bounds.has_value());
  ASSERT_EQ(bounds->size(), 2u);
  EXPECT_EQ((*bounds)[0].op, BinOp::Gt);
  EXPECT_EQ(std::get<Value>((*bounds)[0].bound.source).as_integer(), 10);
  EXPECT_EQ((*bounds)[1].op, BinOp::LtEq);
  EXPECT_EQ(std::get<std::uint64_t>((*bounds)[1].bound.source), 1u);
  EXPECT_FALSE(collect_range_bounds(where_of("id > 1 AND a = 2"), "id"));
  EXPECT_FALSE(collect_range_bounds(where_of("id > abs(1)"), "id"));

  const TableSchema t = table_of("t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0});
  EXPECT_EQ(select_list_columns(select_of("SELECT *, A FROM t").columns, t.columns()),
            (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_FALSE(select_list_columns(select_of("SELECT a + 1 FROM t").columns, t.columns()));
  EXPECT_TRUE(select_item_has_aggregate_or_subquery(select_of("SELECT a, sum(a) FROM t").columns));
  EXPECT_TRUE(select_item_has_aggregate_or_subquery(select_of("SELECT (SELECT 1) FROM t").columns));
  EXPECT_FALSE(select_item_has_aggregate_or_subquery(select_of("SELECT a + 1 FROM t").columns));
}

TEST(PlanAnalysis, TimeIndependenceOfStatements) {
  struct Case {
    const char* sql;
    bool independent;
  };
  const Case cases[] = {
      {"UPDATE t SET a = $1 + 1 WHERE id = 5", true},
      {"DELETE FROM t WHERE lower(b) = 'x' RETURNING id", true},
      {"INSERT INTO t VALUES (1, abs(-2))", true},
      {"INSERT INTO t VALUES (1, now())", false},
      {"UPDATE t SET a = random()", false},
      {"DELETE FROM t WHERE a IN (SELECT x FROM u)", false},
      {"INSERT INTO t SELECT id, row_number() OVER () FROM u", false},
      {"UPDATE t SET d = date('now')", false},
      {"UPDATE t SET d = date('2024-01-01')", true},
  };
  for (const Case& c : cases) {
    auto statement = parse_statement(c.sql, false);
    ASSERT_TRUE(statement.has_value()) << c.sql << ": " << statement.error().message();
    EXPECT_EQ(statement_time_independent(*statement), c.independent) << c.sql;
  }
  EXPECT_FALSE(statement_time_independent(where_of("a > now()")));
}

}  // namespace
}  // namespace roz::sql
