#include "sql/convert/operators_and_types.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {

// Every operator of the table, through the real parser.
TEST(OperatorsAndTypes, BinaryOperatorTable) {
  struct Case {
    const char* op;
    BinOp expected;
  };
  const Case cases[] = {
      {"+", BinOp::Add},          {"-", BinOp::Sub},           {"*", BinOp::Mul},
      {"/", BinOp::Div},          {"%", BinOp::Mod},           {"=", BinOp::Eq},
      {"<>", BinOp::NotEq},       {"!=", BinOp::NotEq},        {"<", BinOp::Lt},
      {">", BinOp::Gt},           {"<=", BinOp::LtEq},         {">=", BinOp::GtEq},
      {"AND", BinOp::And},        {"OR", BinOp::Or},           {"||", BinOp::Concat},
      {"->", BinOp::JsonGet},     {"->>", BinOp::JsonGetText}, {"#>", BinOp::JsonPath},
      {"#>>", BinOp::JsonPathText}, {"@>", BinOp::JsonContains}, {"<@", BinOp::JsonContainedBy},
      {"?", BinOp::JsonHasKey},   {"?|", BinOp::JsonHasAnyKey}, {"?&", BinOp::JsonHasAllKeys},
      {"#-", BinOp::JsonDeletePath}, {"@?", BinOp::JsonPathExists}, {"@@", BinOp::JsonPathMatch},
      {"@?_tz", BinOp::JsonPathExistsTz}, {"@@_tz", BinOp::JsonPathMatchTz}, {"<->", BinOp::VectorL2},
      {"<#>", BinOp::VectorInner}, {"<=>", BinOp::VectorCosine},
  };
  for (const Case& c : cases) {
    std::string expected = "BinaryOp { left: Column(\"a\"), op: " + std::string(enum_name(c.expected)) +
                           ", right: Column(\"b\") }";
    EXPECT_EQ(expression(std::string("a ") + c.op + " b"), expected) << c.op;
  }
  for (const char* op : {"&", "|", "^", "#", "<<", ">>", "~", "~*", "!~", "&&", "^@", "DIV", "//", "==", "OVERLAPS"}) {
    EXPECT_EQ(expression(std::string("a ") + op + " b"), std::string("unsupported: binary op: ") + op) << op;
  }
}

TEST(OperatorsAndTypes, DataTypes) {
  struct Case {
    const char* type;
    const char* expected;
  };
  const Case cases[] = {
      {"INT8", "Integer"},
      {"DOUBLE PRECISION", "Real"},
      {"FLOAT64", "Real"},
      {"VARCHAR(255)", "Text"},
      {"BYTEA", "Blob"},
      {"BOOL", "Boolean"},
      {"TIME WITH TIME ZONE", "Time"},
      {"TIMESTAMPTZ", "Timestamp"},
      {"INTERVAL DAY TO SECOND(3)", "Interval"},
      {"JSONB", "Jsonb"},
      {"TsVector", "TsVector"},
      {"tsquery", "TsQuery"},
      {"VECTOR(3)", "Vector { dim: 3 }"},
      {"Vector(+3)", "Vector { dim: 3 }"},
      {"vector(65535)", "Vector { dim: 65535 }"},
      {"VECTOR(0)", "parse error: VECTOR dimension must be >= 1"},
      {"VECTOR(65536)", "parse error: VECTOR dimension must be a positive integer, got '65536'"},
      {"VECTOR(x)", "parse error: VECTOR dimension must be a positive integer, got 'x'"},
      {"VECTOR(-3)", "parse error: VECTOR dimension must be a positive integer, got '-3'"},
      {"VECTOR(3, 4)", "parse error: VECTOR requires exactly one dimension argument"},
      {"VECTOR", "parse error: VECTOR requires exactly one dimension argument"},
      {"FLOAT8", "unsupported: data type: FLOAT8"},
      {"NUMERIC(10, 2)", "unsupported: data type: NUMERIC(10, 2)"},
      {"CHARACTER VARYING(3)", "unsupported: data type: CHARACTER VARYING(3)"},
      {"INTEGER[]", "unsupported: data type: INTEGER[]"},
      {"DATETIME", "unsupported: data type: DATETIME"},
      {"uuid", "unsupported: data type: UUID"},
      {"public.vector(3)", "unsupported: data type: public.vector(3)"},
  };
  for (const Case& c : cases) {
    std::string got = expression(std::string("CAST(a AS ") + c.type + ")");
    const std::string prefix = "Cast { expr: Column(\"a\"), data_type: ";
    if (got.starts_with(prefix)) got = got.substr(prefix.size(), got.size() - prefix.size() - 2);
    EXPECT_EQ(got, c.expected) << c.type;
  }
}

TEST(OperatorsAndTypes, Collations) {
  EXPECT_EQ(expression("a COLLATE Binary"), "Collate { expr: Column(\"a\"), collation: Binary }");
  EXPECT_EQ(expression("a COLLATE \"NoCase\""), "Collate { expr: Column(\"a\"), collation: NoCase }");
  EXPECT_EQ(expression("a COLLATE rtrim"), "Collate { expr: Column(\"a\"), collation: Rtrim }");
  EXPECT_EQ(expression("a COLLATE pg_catalog.nocase"),
            "unsupported: collation 'pg_catalog.nocase' not supported (BINARY/NOCASE/RTRIM only)");
}

}  // namespace
}  // namespace roz::sql::testing
