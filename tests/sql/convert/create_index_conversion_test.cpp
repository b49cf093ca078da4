#include "sql/convert/create_index_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


TEST(CreateIndexConversion, Keys) {
  expect_statements({
      {"CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS I ON S.T (Name DESC, ((a)) NULLS FIRST)",
       R"x(CreateIndex(CreateIndexStmt { index_name: "I", table_name: "S.T", columns: ["Name", "a"], key_exprs: [None, )x"
       R"x(None], unique: true, if_not_exists: true, collations: [None, None], kind: BTree, concurrently: true }))x"},
      {"CREATE INDEX i ON t (lower(name), name COLLATE NOCASE, upper(x) COLLATE binary)",
       R"x(CreateIndex(CreateIndexStmt { index_name: "i", table_name: "t", columns: ["lower(name)", "name", "upper(x)"], )x"
       R"x(key_exprs: [Some((Function { name: "LOWER", args: [Column("name")] }, "lower(name)")), None, )x"
       R"x(Some((Function { name: "UPPER", args: [Column("x")] }, "upper(x)"))], collations: [None, Some(NoCase), )x"
       R"x(Some(Binary)], kind: BTree }))x"},
      {"CREATE INDEX i ON t (lower(name) COLLATE NOCASE)", "unsupported: expression index keys require BINARY collation"},
      {"CREATE INDEX i ON t (name COLLATE \"C\")", "unsupported: collation 'C' not supported (BINARY/NOCASE/RTRIM only)"},
      {"CREATE INDEX i ON t (random())", "unsupported: volatile function RANDOM() not allowed in index expression"},
      {"CREATE INDEX i ON t (date('now'))", "unsupported: volatile function DATE() not allowed in index expression"},
      {"CREATE INDEX i ON t ((SELECT now()))", "unsupported: volatile function NOW() not allowed in index expression"},
      {"CREATE INDEX ON t (a)", "parse error: index name required"},
      {"CREATE UNIQUE INDEX i ON t (a) NULLS NOT DISTINCT", "unsupported: UNIQUE NULLS NOT DISTINCT"},
  });
}

TEST(CreateIndexConversion, PartialIndexPredicates) {
  expect_statements({
      {"CREATE INDEX i ON t (a) WHERE b > 0 AND a = ANY (ARRAY[1, 2]) AND min(a, b) > 0",
       R"x(CreateIndex(CreateIndexStmt { index_name: "i", table_name: "t", columns: ["a"], key_exprs: [None], )x"
       R"x(predicate_sql: Some("b > 0 AND a = ANY(ARRAY[1, 2]) AND min(a, b) > 0"), predicate_expr: Some(BinaryOp { )x"
       R"x(left: BinaryOp { left: BinaryOp { left: Column("b"), op: Gt, right: Literal(Integer(0)) }, op: And, )x"
       R"x(right: Quantified { left: Column("a"), op: Eq, quantifier: Any, right: Array(ArrayLiteral([)x"
       R"x(Literal(Integer(1)), Literal(Integer(2))])) } }, op: And, right: BinaryOp { left: Function { name: "MIN", )x"
       R"x(args: [Column("a"), Column("b")] }, op: Gt, right: Literal(Integer(0)) } }), collations: [None], kind: BTree }))x"},
      {"CREATE INDEX i ON t (a) WHERE b > (SELECT 1)", "unsupported: partial index predicate cannot contain subqueries"},
      {"CREATE INDEX i ON t (a) WHERE t.b > 0", "unsupported: partial index predicate cannot contain cross-table references"},
      {"CREATE INDEX i ON t (a) WHERE t.b = $1", "unsupported: partial index predicate cannot contain cross-table references"},
      {"CREATE INDEX i ON t (a) WHERE b > $1", "unsupported: partial index predicate cannot contain bound parameters"},
      {"CREATE INDEX i ON t (a) WHERE b > now()", "unsupported: partial index predicate cannot contain non-deterministic functions"},
      {"CREATE INDEX i ON t (a) WHERE count(*) > 0", "unsupported: partial index predicate cannot contain aggregates"},
      {"CREATE INDEX i ON t (a) WHERE sum(a) > 0", "unsupported: partial index predicate cannot contain aggregates"},
      {"CREATE INDEX i ON t (a) WHERE rank() OVER () > 0", "unsupported: partial index predicate cannot contain window functions"},
      {"CREATE INDEX i ON t (a) WHERE doc @@_tz '$.a'",
       "unsupported: partial index predicate cannot contain session-time-zone-dependent JSON path evaluation"},
      {"CREATE INDEX i ON t (a) WHERE to_tsvector(body) @@ to_tsquery('a')",
       R"x(CreateIndex(CreateIndexStmt { index_name: "i", table_name: "t", columns: ["a"], key_exprs: [None], )x"
       R"x(predicate_sql: Some("to_tsvector(body) @@ to_tsquery('a')"), predicate_expr: Some(BinaryOp { left: Function { )x"
       R"x(name: "TO_TSVECTOR", args: [Column("body")] }, op: JsonPathMatch, right: Function { name: "TO_TSQUERY", )x"
       R"x(args: [Literal(Text("a"), untyped)] } }), collations: [None], kind: BTree }))x"},
  });
}

// The index kind, ANN filter columns, or the error.
std::string method_of(const std::string& tail) {
  auto r = parse_statement("CREATE INDEX i ON t " + tail, false);
  if (!r) return r.error().message();
  const auto& index = r->as<CreateIndexStmt>();
  std::string out = index.kind.debug_string();
  for (const std::string& column : index.ann_filter_cols) out += " " + column;
  return out;
}

TEST(CreateIndexConversion, MethodsAndWithOptions) {
  expect_each({
      {"(a)", "BTree"},
      {"USING btree (a) WITH (anything = 1)", "BTree"},
      {"USING gin (a)", "Inverted(Gin(JsonbOps))"},
      {"USING gin (a) WITH (ops = 'JSONB_PATH_OPS')", "Inverted(Gin(JsonbPathOps))"},
      {"USING gin (a) WITH (ops = jsonb_path_ops, OPS = jsonb_ops)", "Inverted(Gin(JsonbOps))"},
      {"USING gin (a) WITH (ops = 'x')", "unsupported: GIN opclass 'x'; supported: jsonb_ops, jsonb_path_ops"},
      {"USING gin (a) WITH (opclass = 'x')", "unsupported: GIN WITH option: unknown key 'opclass' (only 'ops' supported)"},
      {"USING gin (a) WITH (ops = 1)", "parse error: GIN ops value must be a string literal, got: 1"},
      {"USING gin (a) WITH (ops)", "unsupported: GIN WITH option must be `key = value`, got: ops"},
      {"USING gin (a) WITH ('ops' = 'x')", "unsupported: GIN WITH option key: 'ops'"},
      {"USING FTS (a) WITH (config = English)", "Inverted(Fts { config_id: 1 })"},
      {"USING fts (a)", "Inverted(Fts { config_id: 1 })"},
      {"USING fts (a) WITH (config = 'simple')", "Inverted(Fts { config_id: 0 })"},
      {"USING fts (a) WITH (config = 'German')", "unsupported: unknown text search configuration: german"},
      {"USING fts (a) WITH (config)", "unsupported: FTS WITH option must be `key = value`, got: config"},
      {"USING fts (a) WITH (a.b = 1)", "unsupported: FTS WITH option key: a.b"},
      {"USING ann (a) WITH (1 = 'x')", "unsupported: ANN WITH option key: 1"},
      {"USING fts (a) WITH (lang = 1)", "unsupported: FTS WITH option: unknown key 'lang' (only 'config' supported)"},
      {"USING ann (a) WITH (metric = 'IP', filters = ' Kind ,, region ')", "Inverted(Ann { metric: Inner }) kind region"},
      {"USING ANN (a) WITH (filters = 'a', metric = cosine, filters = 'b')", "Inverted(Ann { metric: Cosine }) b"},
      {"USING ann (a)", "Inverted(Ann { metric: L2 })"},
      {"USING ann (a) WITH (metric = 3)", "parse error: ANN 'metric' value must be a string literal, got: 3"},
      // ANN looks at the value before the key's name.
      {"USING ann (a) WITH (size = 3)", "parse error: ANN 'size' value must be a string literal, got: 3"},
      {"USING ann (a) WITH (size = '3')", "unsupported: ANN WITH option: unknown key 'size' (supported: metric, filters)"},
      {"USING ann (a) WITH (metric = 'dot')", "unsupported: ANN metric 'dot'; supported: l2, inner, cosine"},
      {"USING ann (a) WITH (metric < 'l2')", "unsupported: ANN WITH option must be `key = value`, got: metric < 'l2'"},
      {"USING hash (a)", "unsupported: index method HASH; supported: BTREE, GIN, FTS, ANN"},
      {"USING annoy (a)", "unsupported: index method annoy; supported: BTREE, GIN, FTS, ANN"},
  }, method_of);
  // The method is refused only after the keys and the predicate passed.
  EXPECT_EQ(statement("CREATE INDEX i ON t USING hash (random())"),
            "unsupported: volatile function RANDOM() not allowed in index expression");
  EXPECT_EQ(statement("CREATE INDEX i ON t USING hash (a) WHERE b = $1"),
            "unsupported: partial index predicate cannot contain bound parameters");
}

}  // namespace
}  // namespace roz::sql::testing
