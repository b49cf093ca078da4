#include "sql/convert/expr_conversion.h"

#include <string>

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


TEST(ExprConversion, NamesAndLiterals) {
  expect_expressions({
      {"\"Price\"", R"x(Column("price"))x"},
      {"T.Price", R"x(QualifiedColumn { table: "t", column: "price" })x"},
      {"s.t.c", R"x(QualifiedColumn { table: "s.t", column: "c" })x"},
      {"42", "Literal(Integer(42))"},
      {"42.0", "Literal(Real(42.0))"},
      {"1e3", "Literal(Real(1000.0))"},
      {"9223372036854775807", "Literal(Integer(9223372036854775807))"},
      {"9223372036854775808", "Literal(Real(9.223372036854776e18))"},
      {"-9223372036854775808", "Literal(Integer(-9223372036854775808))"},
      {"-9223372036854775809", "UnaryOp { op: Neg, expr: Literal(Real(9.223372036854776e18)) }"},
      {"1e400", "Literal(Real(inf))"},
      {"'it''s'", R"x(Literal(Text("it's"), untyped))x"},
      {"TRUE", "Literal(Boolean(true))"},
      {"NULL", "Literal(Null)"},
      {"E'a\\tb'", "unsupported: value type: E'a\\tb'"},
      {"$$x$$", "unsupported: value type: $$x$$"},
      {"X'ff'", "Literal(Blob([255]))"},
      {"x'00Ab'", "Literal(Blob([0, 171]))"},
      {"X''", "Literal(Blob([]))"},
      {"X'abc'", "unsupported: value type: X'abc'"},
  });
}

TEST(ExprConversion, Placeholders) {
  expect_expressions({
      {"$1", "Parameter(1)"},
      {"$+1", "Parameter(1)"},
      {"$18446744073709551615", "Parameter(18446744073709551615)"},
      {"$0", "parse error: placeholder index must be >= 1"},
      {"$", "parse error: invalid placeholder index: $"},
      {"$x", "parse error: invalid placeholder index: $x"},
      {"$-1", "parse error: invalid placeholder index: $-1"},
      {"$18446744073709551616", "parse error: invalid placeholder index: $18446744073709551616"},
      {"?", "parse error: invalid placeholder: ?"},
      {"a = :name", "parse error: invalid placeholder: :name"},
  });
}

TEST(ExprConversion, TypedLiteralsAreReadNow) {
  expect_expressions({
      {"DATE '2024-02-29'", "Literal(Date(19782))"},
      {"DATE '2024-02-30'", "invalid DATE literal: 2024-02-30: input is out of range"},
      {"TIME '10:30'", "Literal(Time(37800000000))"},
      {"TIMESTAMP '1970-01-01 00:00:01'", "Literal(Timestamp(1000000))"},
      {"INTERVAL '5' DAY", "Literal(Interval { months: 0, days: 5, micros: 0 })"},
      {"INTERVAL '1:30' HOUR TO MINUTE", "Literal(Interval { months: 0, days: 0, micros: 5400000000 })"},
      {"INTERVAL '3' QUARTER", "invalid INTERVAL literal: unsupported leading field: Quarter"},
      {"INTERVAL (a) DAY", "invalid INTERVAL literal: unsupported inner expr: (a)"},
      {"INTERVAL E'1 day'", "invalid INTERVAL literal: unsupported inner value: E'1 day'"},
      // JSON text is cast when run; CAST and :: read it now.
      {"JSON '{'", R"x(Cast { expr: Literal(Text("{")), data_type: Json })x"},
      {"CAST('{' AS JSON)", "invalid value: invalid JSON: EOF while parsing an object at line 1 column 1"},
      {"'{\"a\": 1}'::json", R"x(Literal(Json("{\"a\": 1}")))x"},
      {"VECTOR '[1,2]'", "parse error: VECTOR requires exactly one dimension argument"},
  });
}

TEST(ExprConversion, CastsAndCollations) {
  expect_expressions({
      {"CAST(NULL AS orders)", R"x(TypedNullRecord("orders"))x"},
      {"NULL::orders", R"x(TypedNullRecord("orders"))x"},
      {"NULL::vector", R"x(TypedNullRecord("vector"))x"},
      {"CAST(NULL AS INTEGER)", "Cast { expr: Literal(Null), data_type: Integer }"},
      {"a::vector(3)::text", "Cast { expr: Cast { expr: Column(\"a\"), data_type: Vector { dim: 3 } }, data_type: Text }"},
      {"CAST(a AS NUMERIC(10, 2))", "unsupported: data type: NUMERIC(10, 2)"},
      {"a COLLATE nocase", "Collate { expr: Column(\"a\"), collation: NoCase }"},
      {"a COLLATE \"C\"", "unsupported: collation 'C' not supported (BINARY/NOCASE/RTRIM only)"},
  });
}

TEST(ExprConversion, UnaryAndBinaryOperators) {
  expect_expressions({
      {"- - 5", "UnaryOp { op: Neg, expr: UnaryOp { op: Neg, expr: Literal(Integer(5)) } }"},
      {"NOT NOT x", "UnaryOp { op: Not, expr: UnaryOp { op: Not, expr: Column(\"x\") } }"},
      {"+5", "unsupported: unary op: +"},
      {"~5", "unsupported: unary op: ~"},
      {"a != b", "BinaryOp { left: Column(\"a\"), op: NotEq, right: Column(\"b\") }"},
      {"a <=> b", "BinaryOp { left: Column(\"a\"), op: VectorCosine, right: Column(\"b\") }"},
      {"e < #> '[1]'", R"x(BinaryOp { left: Column("e"), op: VectorInner, right: Literal(Text("[1]"), untyped) })x"},
      {"d @@_tz p", "BinaryOp { left: Column(\"d\"), op: JsonPathMatchTz, right: Column(\"p\") }"},
      {"a XOR b", "unsupported: binary op: XOR"},
      // The operator is refused before its operands are looked at.
      {"(x IS TRUE) XOR b", "unsupported: binary op: XOR"},
  });
}

TEST(ExprConversion, Predicates) {
  expect_expressions({
      {"a ILIKE 'x%'", R"x(Like { expr: Column("a"), pattern: Literal(Text("x%"), untyped) })x"},
      {"a NOT LIKE 'a!%' ESCAPE '!'",
       R"x(Like { expr: Column("a"), pattern: Literal(Text("a!%"), untyped), escape: Some(Literal(Text("!"))), negated: true })x"},
      {"a LIKE 'x' ESCAPE 1", "unsupported: ESCAPE value: 1"},
      {"a IS NOT DISTINCT FROM b", R"x(IsDistinctFrom { left: Column("a"), right: Column("b"), negated: true })x"},
      {"a NOT BETWEEN 1 AND 2",
       R"x(Between { expr: Column("a"), low: Literal(Integer(1)), high: Literal(Integer(2)), negated: true })x"},
      {"a IN (1, b)", R"x(InList { expr: Column("a"), list: [Literal(Integer(1)), Column("b")] })x"},
      {"a IS NULL", R"x(IsNull(Column("a")))x"},
      {"x IS TRUE", "unsupported: expression: x IS TRUE"},
      {"x SIMILAR TO 'a'", "unsupported: expression: x SIMILAR TO 'a'"},
      {"(a, b) = (1, 2)", "unsupported: expression: (a, b)"},
      {"arr[1]", "unsupported: expression: arr[1]"},
  });
}

TEST(ExprConversion, Subqueries) {
  expect_expressions({
      {"x = ANY (SELECT 1)",
       "Quantified { left: Column(\"x\"), op: Eq, quantifier: Any, right: Subquery(SelectStmt { columns: [Expr { expr: "
       "Literal(Integer(1)) }] }) }"},
      {"x < ALL ($1)", "Quantified { left: Column(\"x\"), op: Lt, quantifier: All, right: Array(Parameter(1)) }"},
      {"x + ANY (SELECT 1)", "unsupported: ANY/ALL only supports comparison operators, got Add"},
      {"x IN (SELECT a FROM t UNION SELECT b FROM u)", "unsupported: UNION/INTERSECT/EXCEPT in subqueries"},
      {"EXISTS (WITH c AS (SELECT 1) SELECT * FROM c)", "unsupported: CTEs in subqueries"},
      {"NOT EXISTS (SELECT 1)",
       "Exists { subquery: SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }] }, negated: true }"},
  });
}

TEST(ExprConversion, CaseAndSpecialForms) {
  expect_expressions({
      {"CASE a WHEN 1 THEN 'x' END",
       R"x(Case { operand: Some(Column("a")), conditions: [(Literal(Integer(1)), Literal(Text("x"), untyped))] })x"},
      {"ts AT TIME ZONE 'UTC'", R"x(Function { name: "AT_TIMEZONE", args: [Column("ts"), Literal(Text("UTC"), untyped)] })x"},
      // DATE names no field: refused when it runs, as an unknown one is.
      {"EXTRACT(DATE FROM ts)", R"x(Function { name: "EXTRACT", args: [Literal(Text("date")), Column("ts")] })x"},
      {"EXTRACT(\"Year\" FROM ts)", R"x(Function { name: "EXTRACT", args: [Literal(Text("Year")), Column("ts")] })x"},
      {"EXTRACT(MICROSECONDS FROM ts)",
       R"x(Function { name: "EXTRACT", args: [Literal(Text("microseconds")), Column("ts")] })x"},
      {"EXTRACT(NANOSECOND FROM ts)", "invalid EXTRACT field: Nanosecond"},
      // A field written as a string is DATE_PART's first argument, as written.
      {"EXTRACT(' YEAR ' FROM ts)", R"x(Function { name: "EXTRACT", args: [Literal(Text(" YEAR ")), Column("ts")] })x"},
      {"TRIM(LEADING 'x' FROM s)", R"x(Function { name: "LTRIM", args: [Column("s"), Literal(Text("x"), untyped)] })x"},
      {"TRIM(s, 'a', 'b')", R"x(Function { name: "TRIM", args: [Column("s"), Literal(Text("a"), untyped)] })x"},
      {"POSITION('b' IN s)", R"x(Function { name: "INSTR", args: [Column("s"), Literal(Text("b"), untyped)] })x"},
      {"SUBSTRING(x FROM 2 FOR 3)",
       R"x(Function { name: "SUBSTR", args: [Column("x"), Literal(Integer(2)), Literal(Integer(3))] })x"},
      {"FLOOR(x TO DAY)", R"x(Function { name: "FLOOR", args: [Column("x")] })x"},
      {"ARRAY[1, 2]", "ArrayLiteral([Literal(Integer(1)), Literal(Integer(2))])"},
  });
}

// An operator chain far longer than the nesting limit converts in a loop.
TEST(ExprConversion, LongChains) {
  std::string sum = "SELECT a";
  for (int i = 0; i < 100000; ++i) sum += " + a";
  auto r = parse_statement(sum, false);
  ASSERT_TRUE(r) << r.error().message();
  const Expr* e = &r->as<SelectQuery>().body.as<SelectStmt>().columns.front().as<SelectColumn::ExprItem>().expr;
  int depth = 0;
  while (const auto* binary = e->get_if<Expr::BinaryOp>()) {
    ++depth;
    e = binary->left.get();
  }
  EXPECT_EQ(depth, 100000);

  std::string casts = "SELECT a";
  for (int i = 0; i < 20000; ++i) casts += "::text";
  casts += "::bogus";
  EXPECT_EQ(statement(casts), "unsupported: data type: bogus");
}

}  // namespace
}  // namespace roz::sql::testing
