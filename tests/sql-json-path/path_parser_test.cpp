#include "sql-json-path/parser/path_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace roz::jsonpath {
namespace {

std::string outcome(std::string_view text) {
  auto p = parse(text);
  if (!p) return p.error().to_string();
  return p->mode == Mode::Strict ? "strict" : "lax";
}

// Failures name the exact position and the token found there.
TEST(PathParser, FailurePositionsAndTokens) {
  struct Case {
    std::string text, out;
  };
  const std::string at_end = "syntax error at end of jsonpath input";
  auto near = [](std::size_t pos, std::string token) {
    return "at position " + std::to_string(pos) + ", syntax error at or near \"" + token + "\" of jsonpath input";
  };
  const std::vector<Case> cases = {
      {"", "at position 0, empty jsonpath"},
      {"  ", "at position 0, empty jsonpath"},
      {"\xE3\x80\x80", "at position 0, empty jsonpath"},
      {"strict", "at position 6, " + at_end},
      {"$.a ==", near(4, "=")},
      {"$.a == 1 $", near(4, "=")},
      {"$.a[", near(3, "[")},
      {"1 +", near(2, "+")},
      {"(1 + )", near(0, "(")},
      {"abc", near(0, "abc")},
      {"$ 1.5e+3x", near(2, "1.5e+3x")},
      {"$.a 12.5", near(4, "12.5")},
      {"$.size(1)", near(7, "1")},
      {"$ ? (@ == \"abc)", "at position 15, " + at_end},
      {"$.\"a\\u004\"", near(4, "\\")},
      {"$ ? (@ == \"\\ud800\")", near(11, "\\")},
      {"$.\"a\tb\"", near(4, "\t")},
      {"$.**{x}", near(4, "{")},
      {"strictly $", near(6, "ly")},
      {"$.a like_regex \"x\" flag \"z\"", near(0, "$")},
      {"$.a like_regex \"x\" flag \"x\"", near(0, "$")},
      {"$ ? (@.a like_regex \"(\")", near(5, "@")},
      {"$.decimal(5,)", near(12, ")")},
      {"$.decimal(,5)", near(10, ",")},
      {"$.timestampx()", near(12, "(")},
      {"$[1,]", near(1, "[")},
      {"1e", near(0, "1e")},
      {".e3", near(0, ".")},
      {"0x", near(0, "0x")},
      {"1_", near(1, "_")},
      {"NULL", near(0, "NULL")},
      {"$\f", near(1, "\f")},
      {"$.a ? (@ > 1", near(4, "?")},
      {"@ + last", "at position 0, @ is not allowed in root expressions"},
      {"last", "at position 0, LAST is allowed only in array subscripts"},
      {"(@)", "at position 0, @ is not allowed in root expressions"},
      {"(@.a)", "at position 0, @ is not allowed in root expressions"},
      {"(last - 1)", "at position 0, LAST is allowed only in array subscripts"},
      {"$ ? (last > 1)", "at position 0, LAST is allowed only in array subscripts"},
      {"lax $", "lax"},
      {"LAX $", "lax"},
      {"Strict $.a", "strict"},
      {"strict$.a", "strict"},
      {"$ ? (@ starts with \"a\")", "lax"},
      {"$ ? (@ startswith \"a\")", "lax"},
      {"$ ? ((@ > 1) isunknown)", "lax"},
      {"$ ? ((@.a) > 1)", "lax"},
      {"$ ? (@[last] > 1)", "lax"},
      {"$[last]", "lax"},
      {"$[@]", "lax"},
      {"$.a[$.n to last]", "lax"},
      {"$[1to3]", "lax"},
      {"$.decimal(+ 5, -2)", "lax"},
      {"$.SIZE()", "lax"},
      {"$.datetime(\"HH24:MI\")", "lax"},
      {"$.a like_regex \"x\" flag", near(4, "like_regex")},
      {"1.5 + .5 + 1. + 1e3 + 1_000 + 0x1F + 0b1_0 + 0o7", "lax"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.out) << c.text;
}

const Primary& as_primary(const Expr& e) { return std::get<Primary>(e.node); }

TEST(PathParser, TreeShapes) {
  auto plus = parse("+5");
  ASSERT_TRUE(plus);
  EXPECT_EQ(as_primary(plus->root.expr()).literal.text, "5");

  auto minus = parse("-5");
  ASSERT_TRUE(minus);
  const auto& u = std::get<UnaryExpr>(minus->root.expr().node);
  EXPECT_EQ(u.op, UnaryOp::Minus);
  EXPECT_EQ(as_primary(*u.operand).literal.text, "5");

  auto plus_path = parse("+$.a");
  ASSERT_TRUE(plus_path);
  EXPECT_EQ(std::get<UnaryExpr>(plus_path->root.expr().node).op, UnaryOp::Plus);

  auto nested = parse("((1))");
  ASSERT_TRUE(nested);
  EXPECT_EQ(as_primary(nested->root.expr()).kind, Primary::Kind::Literal);

  auto predicate_operand = parse("($.a > 1).type()");
  ASSERT_TRUE(predicate_operand);
  const auto& step = std::get<AccessorExpr>(predicate_operand->root.expr().node);
  EXPECT_TRUE(as_primary(*step.base).nested->is_predicate());

  auto chain = parse("$.a[0].b");
  ASSERT_TRUE(chain);
  const auto& last = std::get<AccessorExpr>(chain->root.expr().node);
  EXPECT_EQ(last.op.key, "b");
  EXPECT_EQ(std::get<AccessorExpr>(last.base->node).op.kind, AccessorOp::Kind::Elements);

  auto canonical = parse("0x1F + 1e2 + 1.50 + 1_000");
  ASSERT_TRUE(canonical);
  std::vector<std::string> literals;
  const Expr* e = &canonical->root.expr();
  while (const auto* a = std::get_if<ArithmeticExpr>(&e->node)) {
    literals.insert(literals.begin(), as_primary(*a->right).literal.text);
    e = a->left.operator->();
  }
  literals.insert(literals.begin(), as_primary(*e).literal.text);
  EXPECT_EQ(literals, (std::vector<std::string>{"31", "100", "1.50", "1000"}));

  struct LevelCase {
    std::string text;
    Levels::Kind kind;
    Level from, to;
  };
  for (const LevelCase& c : std::vector<LevelCase>{
           {"$.**", Levels::Kind::All, {}, {}},
           {"$.**{2}", Levels::Kind::Single, {false, 2}, {}},
           {"$.**{2 to 2}", Levels::Kind::Single, {false, 2}, {false, 2}},
           {"$.**{last to last}", Levels::Kind::Single, {true, 0}, {true, 0}},
           {"$.**{0 to last}", Levels::Kind::Range, {false, 0}, {true, 0}},
           {"$.**{5 to 2}", Levels::Kind::Range, {false, 5}, {false, 2}},
       }) {
    auto p = parse(c.text);
    ASSERT_TRUE(p) << c.text;
    const auto& lv = std::get<AccessorExpr>(p->root.expr().node).op.levels;
    EXPECT_EQ(lv.kind, c.kind) << c.text;
    EXPECT_EQ(lv.from, c.from) << c.text;
    if (c.kind == Levels::Kind::Range) {
      EXPECT_EQ(lv.to, c.to) << c.text;
    }
  }

  auto decimal = parse("$.decimal(+ 5, -2)");
  ASSERT_TRUE(decimal);
  const Method& m = std::get<AccessorExpr>(decimal->root.expr().node).op.method;
  EXPECT_EQ(m.precision, 5);
  EXPECT_EQ(m.scale, -2);
  auto time = parse("$.time(99999999999999999999)");
  ASSERT_TRUE(time);
  EXPECT_EQ(std::get<AccessorExpr>(time->root.expr().node).op.method.precision, INT64_MAX);

  // Keywords are not reserved after a dot.
  for (std::string key : {"size", "null", "true", "last", "timestampx"}) {
    auto p = parse("$." + key);
    ASSERT_TRUE(p) << key;
    EXPECT_EQ(std::get<AccessorExpr>(p->root.expr().node).op.key, key);
  }
}

TEST(PathParser, TimeZoneDependence) {
  struct Case {
    std::string text;
    bool depends;
  };
  for (const Case& c : std::vector<Case>{{"$.a.time_tz()", true},
                                         {"$ ? (@.t.time_tz() > $x)", true},
                                         {"$[($.time_tz()).size()]", true},
                                         {"($.a.time_tz() == $b)", true},
                                         {"$.a.timestamp_tz()", false},
                                         {"$.a.datetime()", false}}) {
    auto p = parse(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(depends_on_session_zone(*p), c.depends) << c.text;
  }
}

TEST(PathParser, CopiesAreIndependent) {
  auto p = parse("$.a[1 to last] ? (@ like_regex \"^x\" flag \"i\" && @ starts with \"X\")");
  ASSERT_TRUE(p);
  std::optional<JsonPath> copy = *p;
  p.value().root = parse("1")->root;
  const auto& filter = std::get<AccessorExpr>(copy->root.expr().node).op;
  ASSERT_EQ(filter.kind, AccessorOp::Kind::Filter);
  const auto& both = std::get<AndPredicate>(filter.filter->node);
  EXPECT_TRUE(std::get<LikeRegexPredicate>(both.left->node).pattern.matches("xyz"));
  EXPECT_TRUE(std::get<LikeRegexPredicate>(both.left->node).pattern.matches("XYZ"));
}

// Deep or long texts parse in bounded time and stack, or fail in order.
TEST(PathParser, NestingIsBounded) {
  auto nested = [](int depth, std::string_view inner) {
    return std::string(static_cast<std::size_t>(depth), '(') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ')');
  };
  EXPECT_EQ(outcome(nested(50, "1")), "lax");
  EXPECT_EQ(outcome(nested(50, "$ ? (@ > 1)")), "lax");
  const std::string too_deep = "jsonpath is nested too deeply";
  EXPECT_NE(outcome(nested(100000, "1")).find(too_deep), std::string::npos);
  EXPECT_NE(outcome(std::string(100000, '-') + "1").find(too_deep), std::string::npos);
  std::string filters_in_filters = "$";
  for (int i = 0; i < 50000; ++i) filters_in_filters += " ? (@";
  EXPECT_NE(outcome(filters_in_filters + std::string(50000, ')')).find(too_deep), std::string::npos);

  std::string chain = "$";
  for (int i = 0; i < 100000; ++i) chain += ".a";
  EXPECT_NE(outcome(chain).find(too_deep), std::string::npos);
  std::string sum = "1";
  for (int i = 0; i < 250; ++i) sum += " + 1";
  EXPECT_EQ(outcome(sum), "lax");
  std::string filters = "$";
  for (int i = 0; i < 250; ++i) filters += " ? (@.a > 1 && exists(@.b))";
  EXPECT_EQ(outcome(filters), "lax");
}

}  // namespace
}  // namespace roz::jsonpath
