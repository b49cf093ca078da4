#include "sql/convert/expr_restrictions.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"
#include "sql/parser/parser.h"

namespace roz::sql::testing {
namespace {

Expr converted(std::string_view text) {
  auto r = parse_statement("SELECT " + std::string(text), true);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return std::move(r->as<SelectQuery>().body.as<SelectStmt>().columns.front().as<SelectColumn::ExprItem>().expr);
}

TEST(ExprRestrictions, WindowAndAggregateOnTheParsedTree) {
  struct Case {
    const char* expr;
    const char* expected;  // "" when accepted
  };
  const Case cases[] = {
      {"sum(x) OVER ()", "unsupported: window functions are not allowed in GENERATED"},
      {"(sum(x)) + 1", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CASE WHEN sum(x) > 0 THEN 1 END", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"coalesce(sum(x), 0)", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"pg_catalog.sum(x)", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CAST(group_concat(x) AS TEXT)", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"sum(x) IS NULL", ""},
      {"x BETWEEN 0 AND sum(y)", ""},
      {"CASE sum(x) WHEN 1 THEN 2 END", ""},
      {"json_agg(x)", ""},
      {"f(a => sum(x))", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parser::parse_expression(c.expr, parser::kestrix_dialect());
    ASSERT_TRUE(parsed) << c.expr;
    auto r = reject_window_and_aggregate(*parsed, "GENERATED");
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected) << c.expr;
  }
}

TEST(ExprRestrictions, StaticViolationsInWalkOrder) {
  struct Case {
    const char* expr;
    const char* expected;  // "" when none
  };
  const Case cases[] = {
      {"t.a > 0", "cross-table references"},
      {"t.a = $1", "cross-table references"},
      {"a = $1", "bound parameters"},
      {"b > random()", "non-deterministic functions"},
      {"count(*) > 0", "aggregates"},
      {"a = ANY (SELECT x FROM u)", "subqueries"},
      {"EXISTS (SELECT 1)", "subqueries"},
      {"rank() OVER () > 1", "window functions"},
      {"a = ANY (ARRAY[1, 2])", ""},
      {"min(a, b) > 0", ""},
      {"a > 0 AND (b < 1 OR c IN (1, 2))", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> word = find_static_violation(converted(c.expr));
    EXPECT_EQ(word ? std::string(*word) : std::string(), c.expected) << c.expr;
  }
}

TEST(ExprRestrictions, VolatilityAndSessionZone) {
  struct Case {
    const char* expr;
    const char* expected;  // "" when accepted
  };
  const Case cases[] = {
      {"now()", "unsupported: volatile function NOW() not allowed in index expression"},
      {"date('now')", "unsupported: volatile function DATE() not allowed in index expression"},
      {"a + (SELECT random())", "unsupported: volatile function RANDOM() not allowed in index expression"},
      {"age(d)", "unsupported: volatile function AGE() not allowed in index expression"},
      {"age(d, e)", ""},
      {"jsonb_path_exists_tz(doc, '$.a')",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression"},
      {"jsonb_path_exists(doc, p)",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression"},
      {"jsonb_path_exists(doc)",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression"},
      {"doc @?_tz '$.a'", "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression"},
      {"to_tsvector(body) @@ to_tsquery('a')", ""},
      {"doc @@ plainto_tsquery('a')", ""},
      {"lower(a) || 'x'", ""},
  };
  for (const Case& c : cases) {
    auto r = reject_volatile(converted(c.expr), "index expression");
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected) << c.expr;
  }
}

TEST(ExprRestrictions, TypesAndPathTexts) {
  EXPECT_EQ(static_type(converted("CAST(a AS JSONB) COLLATE nocase")), DataType(ValueKind::Jsonb));
  EXPECT_EQ(static_type(converted("'x'")), DataType(ValueKind::Text));
  EXPECT_EQ(static_type(converted("to_tsvector('a')")), DataType(ValueKind::TsVector));
  EXPECT_EQ(static_type(converted("websearch_to_tsquery('a')")), DataType(ValueKind::TsQuery));
  EXPECT_EQ(static_type(converted("a")), std::nullopt);
  EXPECT_EQ(constant_path_text(converted("CAST('$.a' AS TEXT) COLLATE nocase")), "$.a");
  EXPECT_EQ(constant_path_text(converted("CAST('$.a' AS BLOB)")), std::nullopt);
  EXPECT_EQ(constant_path_text(converted("'$.' || 'a'")), std::nullopt);
  EXPECT_TRUE(contains_subquery(converted("1 + (SELECT 1)")));
  EXPECT_TRUE(contains_subquery(converted("coalesce(a, (SELECT 1 FROM t WHERE EXISTS (SELECT 2)))")));
  EXPECT_FALSE(contains_subquery(converted("a = ANY (ARRAY[1, 2])")));
}

}  // namespace
}  // namespace roz::sql::testing
