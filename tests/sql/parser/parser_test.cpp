#include "sql/parser/parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/parser/printer.h"
#include "sql/parser/tokenizer.h"
#include "support/seed.h"
#include "support/small_stack.h"

namespace roz::sql::parser {
namespace {

// The grouping of an expression, every operator node parenthesised.
std::string shape(const Expr& e);

std::string shape_list(const ExprList& list) {
  std::string out;
  for (const auto& item : list) out += (out.empty() ? "" : ", ") + shape(item);
  return out;
}

std::string shape(const Expr& e) {
  if (auto* n = e.get_if<Identifier>()) return n->ident.value;
  if (auto* n = e.get_if<Literal>()) return n->value.kind == Value::Kind::String ? "'" + n->value.text + "'" : n->value.text;
  if (auto* n = e.get_if<BinaryOp>()) {
    return "(" + shape(*n->left) + " " + binary_operator_text(n->op, n->op_text) + " " + shape(*n->right) + ")";
  }
  if (auto* n = e.get_if<UnaryOp>()) return "(" + std::string(unary_operator_text(n->op)) + " " + shape(*n->expr) + ")";
  if (auto* n = e.get_if<Nested>()) return "[" + shape(*n->expr) + "]";
  if (auto* n = e.get_if<IsTest>()) return "(" + shape(*n->expr) + (n->kind == IsTest::Kind::Null ? " IS NULL)" : " IS NOT NULL)");
  if (auto* n = e.get_if<IsDistinctFrom>()) return "(" + shape(*n->left) + " IS DISTINCT FROM " + shape(*n->right) + ")";
  if (auto* n = e.get_if<Between>()) {
    return "(" + shape(*n->expr) + " BETWEEN " + shape(*n->low) + " AND " + shape(*n->high) + ")";
  }
  if (auto* n = e.get_if<Like>()) return "(" + shape(*n->expr) + (n->negated ? " NOT LIKE " : " LIKE ") + shape(*n->pattern) + ")";
  if (auto* n = e.get_if<InList>()) return "(" + shape(*n->expr) + " IN (" + shape_list(n->list) + "))";
  if (auto* n = e.get_if<Collate>()) return "(" + shape(*n->expr) + " COLLATE " + n->collation.parts[0].value + ")";
  if (auto* n = e.get_if<AtTimeZone>()) return "(" + shape(*n->timestamp) + " AT TIME ZONE " + shape(*n->time_zone) + ")";
  if (auto* n = e.get_if<Cast>()) return "(" + shape(*n->expr) + "::" + (n->data_type->kind == DataType::Kind::Custom ? n->data_type->name.parts[0].value : "T") + ")";
  if (auto* n = e.get_if<Subscript>()) return "(" + shape(*n->expr) + "[" + shape(*n->index) + "])";
  if (auto* n = e.get_if<Quantified>()) {
    return "(" + shape(*n->left) + " " + binary_operator_text(n->op, n->op_text) + " ANY " + shape(*n->right) + ")";
  }
  if (auto* n = e.get_if<Function>()) return n->name.parts[0].value + "()";
  return "?";
}

Expr expr(std::string_view sql, const Dialect& d = kestrix_dialect()) {
  auto e = parse_expression(sql, d);
  EXPECT_TRUE(e) << sql << ": " << (e ? "" : e.error().to_string());
  return e ? std::move(*e) : Expr(Identifier{});
}

std::string error_of(std::string_view sql, const Dialect& d = kestrix_dialect()) {
  auto r = parse_sql(sql, d);
  return r ? "parsed" : r.error().to_string();
}

TEST(Parser, BindingStrengthsOfTheDialect) {
  struct Case {
    const char* sql;
    const char* shape;
  };
  const Case cases[] = {
      // The distance operators: <-> binds like the other operators (70),
      // <=> and the added <#> like comparisons (50).
      {"a <-> b < 0.5", "((a <-> b) < 0.5)"},
      {"a + b <-> c", "((a + b) <-> c)"},
      {"a <=> b + c", "(a <=> (b + c))"},
      {"a = b <=> c", "((a = b) <=> c)"},
      {"embedding <#> x", "(embedding <#> x)"},
      {"embedding < #> x", "(embedding <#> x)"},
      {"a <#> b = c", "((a <#> b) = c)"},
      {"a < b", "(a < b)"},
      {"doc @@_tz p", "(doc @@_tz p)"},
      {"doc @@_TZ p AND q", "((doc @@_tz p) AND q)"},
      {"doc @? _tz p", "(doc @?_tz p)"},
      {"doc @@ q", "(doc @@ q)"},
      {"doc @@ _tzx", "(doc @@ _tzx)"},
      // Unary minus binds tighter than every binary operator.
      {"-a ^ 2", "((- a) ^ 2)"},
      {"- a * b", "((- a) * b)"},
      {"-a::t", "(- (a::t))"},
      {"- -5", "(- (- 5))"},
      {"NOT a = b AND c", "((NOT (a = b)) AND c)"},
      {"NOT NOT x", "(NOT (NOT x))"},
      {"a OR b AND c", "(a OR (b AND c))"},
      {"a - b - c", "((a - b) - c)"},
      {"a ^ b ^ c", "((a ^ b) ^ c)"},
      {"1 + 2 * 3 % 4", "(1 + ((2 * 3) % 4))"},
      {"a || b = c", "((a || b) = c)"},
      {"a -> 'k' ->> 'j'", "((a -> 'k') ->> 'j')"},
      {"a XOR b OR c", "((a XOR b) OR c)"},
      {"a BETWEEN 1 AND 2 + 3 AND c", "((a BETWEEN 1 AND (2 + 3)) AND c)"},
      {"a = b IS NULL", "((a = b) IS NULL)"},
      {"a NOT NULL OR b", "((a IS NOT NULL) OR b)"},
      {"a IS DISTINCT FROM b + 1 AND c", "((a IS DISTINCT FROM (b + 1)) AND c)"},
      {"x COLLATE nocase = y", "((x COLLATE nocase) = y)"},
      {"ts AT TIME ZONE 'UTC' + i", "((ts AT TIME ZONE 'UTC') + i)"},
      {"a[1] + 1", "((a[1]) + 1)"},
      {"(a + b) * c", "([(a + b)] * c)"},
      {"x LIKE 'a' || 'b' OR y", "((x LIKE ('a' || 'b')) OR y)"},
      {"x NOT LIKE y", "(x NOT LIKE y)"},
      {"x IN (1, 2) = y", "((x IN (1, 2)) = y)"},
      {"x = ANY (y) AND z", "((x = ANY y) AND z)"},
      {"x + ANY (y)", "(x + ANY y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(expr(c.sql)), c.shape) << c.sql;
}

TEST(Parser, SpecialFormsKeepWhatTheConversionReads) {
  auto e = expr("EXTRACT(NANOSECOND FROM ts)");
  EXPECT_EQ(date_time_field_debug_name(e.as<Extract>().field), "Nanosecond");
  EXPECT_EQ(date_time_field_debug_name(expr("EXTRACT(foo FROM ts)").as<Extract>().field), "foo");

  auto iv = expr("INTERVAL '3' QUARTER");
  ASSERT_TRUE(iv.as<Interval>().fields);
  EXPECT_EQ(date_time_field_debug_name(iv.as<Interval>().fields->leading), "Quarter");
  EXPECT_TRUE(expr("INTERVAL '1:30' HOUR TO MINUTE").as<Interval>().fields->last);

  auto trim = expr("TRIM(LEADING 'x' FROM s)");
  EXPECT_EQ(trim.as<Trim>().where, Trim::Where::Leading);
  EXPECT_TRUE(trim.as<Trim>().what);
  EXPECT_EQ(expr("TRIM(s, 'a', 'b')").as<Trim>().characters.size(), 2u);
  EXPECT_TRUE(expr("SUBSTRING(x FROM 2 FOR 3)").as<Substring>().for_);
  EXPECT_TRUE(expr("SUBSTRING(x, 2)").as<Substring>().comma_syntax);
  EXPECT_EQ(expr("FLOOR(x TO DAY)").as<CeilFloor>().kind, CeilFloor::Kind::Field);
  EXPECT_TRUE(expr("POSITION('b' IN s)").is<Position>());
  // Without the special grammar inside, the same names are ordinary calls.
  EXPECT_TRUE(expr("position(a, b)").is<Function>());
  EXPECT_TRUE(expr("ceil(a, b)").is<Function>());

  EXPECT_TRUE(expr("DATE '2024-02-30'").is<TypedString>());
  EXPECT_TRUE(expr("date('now')").is<Function>());
  EXPECT_TRUE(expr("date").is<Identifier>());
  auto typed = expr("foo.bar 'x'");
  EXPECT_EQ(typed.as<TypedString>().data_type->name.parts.size(), 2u);

  auto cast = expr("CAST(NULL AS orders)");
  EXPECT_EQ(cast.as<Cast>().data_type->kind, DataType::Kind::Custom);
  auto vec = expr("x::Vector(+3)");
  EXPECT_EQ(vec.as<Cast>().data_type->args, std::vector<std::string>{"+3"});

  auto not_exists = expr("NOT EXISTS (SELECT 1)");
  EXPECT_TRUE(not_exists.as<Exists>().negated);
  auto sub = expr("x = ANY (SELECT 1)");
  EXPECT_TRUE(sub.as<Quantified>().right->is<Subquery>());
  EXPECT_FALSE(expr("x = ANY ($1)").as<Quantified>().right->is<Subquery>());

  auto f = expr("count(DISTINCT a) FILTER (WHERE a > 0) OVER w");
  const auto& fn = f.as<Function>();
  EXPECT_EQ(fn.args.treatment, FunctionArguments::Treatment::Distinct);
  EXPECT_TRUE(fn.filter);
  ASSERT_TRUE(fn.over);
  EXPECT_TRUE(fn.over->named);
  auto agg = expr("string_agg(a, ',' ORDER BY a)");
  ASSERT_EQ(agg.as<Function>().args.clauses.size(), 1u);
  EXPECT_EQ(agg.as<Function>().args.clauses[0].kind, FunctionArgumentClause::Kind::OrderBy);
  auto named = expr("json_object('k' : v, x => 1)");
  EXPECT_EQ(named.as<Function>().args.args[0].name_op, FunctionArg::NameOp::Colon);
  EXPECT_EQ(named.as<Function>().args.args[1].name_op, FunctionArg::NameOp::RightArrow);

  EXPECT_EQ(expr("$1").as<Literal>().value.text, "$1");
  EXPECT_EQ(expr("?").as<Literal>().value.text, "?");
  EXPECT_EQ(expr(":name").as<Literal>().value.text, ":name");
  EXPECT_EQ(expr("1_000_000").as<Literal>().value.text, "1000000");
}

TEST(Parser, MalformedInputNamesWhatAndWhere) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT 1 +", "expected an expression, found end of input at line 1, column 11"},
      {"SELECT 1 SELECT 2", "expected ';' or end of input, found 'SELECT' at line 1, column 10"},
      {"SELEC 1", "expected a statement, found 'SELEC' at line 1, column 1"},
      {"SELECT (1, 2", "expected ')', found end of input at line 1, column 13"},
      {"SELECT a\nFROM t\nWHERE", "expected an expression, found end of input at line 3, column 6"},
      {"SELECT * FROM", "expected an identifier, found end of input at line 1, column 14"},
      {"SELECT CASE END", "expected an expression, found 'END' at line 1, column 13"},
      {"SELECT a IS 5", "expected NULL, TRUE, FALSE, UNKNOWN, DISTINCT FROM or NORMALIZED after IS, found number 5 at line 1, column 13"},
      {"INSERT INTO t", "expected SELECT, VALUES or a parenthesised query, found end of input at line 1, column 14"},
      {"CREATE TABLE t", "expected '(' or AS, found end of input at line 1, column 15"},
      {"SELECT 'a", "unterminated string literal at line 1, column 8"},
      {"SELECT a, FROM t", "expected an expression, found 'FROM' at line 1, column 11"},
      {"DELETE t", "expected FROM, found 't' at line 1, column 8"},
      {"CREATE TRIGGER tr INSERT ON t SELECT 1", "expected BEFORE, AFTER or INSTEAD OF, found 'INSERT' at line 1, column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Texts nested `n` levels deep, each level one nesting of its kind.
struct NestingShape {
  const char* what;
  std::string (*make)(int n);
};

const NestingShape kNestingShapes[] = {
    {"parentheses", [](int n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n); }},
    {"calls", [](int n) { return "SELECT " + repeat("f(", n) + "1" + repeat(")", n); }},
    {"subqueries", [](int n) { return "SELECT " + repeat("(SELECT ", n) + "1" + repeat(")", n); }},
    {"derived tables", [](int n) { return "SELECT * FROM " + repeat("(SELECT * FROM ", n) + "t" + repeat(") AS s", n); }},
    {"CASE", [](int n) { return "SELECT " + repeat("CASE WHEN ", n) + "1" + repeat(" THEN 1 END", n); }},
    {"NOT", [](int n) { return "SELECT " + repeat("NOT ", n) + "x"; }},
    {"minus", [](int n) { return "SELECT " + repeat("- ", n) + "1"; }},
    {"arrays", [](int n) { return "SELECT " + repeat("ARRAY[", n) + "1" + repeat("]", n); }},
    {"EXPLAIN", [](int n) { return repeat("EXPLAIN ", n) + "SELECT 1"; }},
    {"IN lists", [](int n) { return "SELECT " + repeat("x IN (", n) + "1" + repeat(")", n); }},
};

// The limit is reached on the 8 MiB of a main thread's stack; sanitized
// builds take several times the stack per level.
const std::size_t kLimitStack = (test::kSanitizedBuild ? 64 : 8) * 1024 * 1024;

TEST(Parser, NestingDeeperThanTheLimitIsRefused) {
  ASSERT_TRUE(test::run_with_stack(kLimitStack, [] {
    for (const auto& c : kNestingShapes) {
      EXPECT_EQ(error_of(c.make(kNestingLimit)), "parsed") << c.what;
      EXPECT_EQ(error_of(c.make(kNestingLimit + 1)), "recursion limit exceeded") << c.what;
      EXPECT_EQ(error_of(c.make(kNestingLimit + 1), generic_dialect()), "recursion limit exceeded") << c.what;
    }
    // The deepest recursion per level: every binding strength on the way down.
    std::string deep = "SELECT " + repeat("1 OR 2 AND NOT 3 = 4 + 5 * - (", 16) + "1" + repeat(")", 16);
    EXPECT_EQ(error_of(deep), "parsed");
  }));
}

// On a thread with a small stack, text deeper than the stack holds fails
// with the nesting error instead of overflowing it (128 KiB hold fewer than
// fifty levels of any of these), what parses prints and is released on that
// stack too, and modest nesting still parses.
TEST(Parser, SmallStacksRefuseWhatTheyCannotHold) {
  std::vector<std::string> texts;
  for (const auto& c : kNestingShapes) texts.push_back(c.make(50));
  texts.push_back("SELECT " + repeat("1 OR 2 AND NOT 3 = 4 + 5 * - (", 16) + "1" + repeat(")", 16));
  texts.push_back("SELECT * FROM " + repeat("(", 49) + "(SELECT 1)" + repeat(" AS a JOIN b ON true)", 49));
  for (const std::string& sql : texts) {
    for (const Dialect* d : {&kestrix_dialect(), &generic_dialect()}) {
      std::string outcome;
      ASSERT_TRUE(test::run_with_stack(128 * 1024, [&] {
        auto parsed = parse_sql(sql, *d);
        if (!parsed) {
          outcome = parsed.error().to_string();
          return;
        }
        auto again = parse_sql(to_sql(parsed->front()), *d);
        outcome = again && *again == *parsed ? "parsed" : "printed text differs";
      }));
      EXPECT_TRUE(outcome == "parsed" || outcome == "recursion limit exceeded") << sql << ": " << outcome;
    }
  }
  // Sanitized builds take several times the stack per level.
  const std::size_t modest_stack = (test::kSanitizedBuild ? 2048 : 256) * 1024;
  for (const auto& c : kNestingShapes) {
    std::string outcome;
    ASSERT_TRUE(test::run_with_stack(modest_stack, [&] { outcome = error_of(c.make(8)); }));
    EXPECT_EQ(outcome, "parsed") << c.what;
  }
}

Statement one(std::string_view sql, const Dialect& d = kestrix_dialect()) {
  auto r = parse_sql(sql, d);
  EXPECT_TRUE(r && r->size() == 1) << sql << ": " << (r ? "count" : r.error().to_string());
  return r && r->size() == 1 ? std::move(r->front()) : Statement(OtherStatement{});
}

// What parentheses hold, as node kinds: Nested, Subquery, Parens (a
// parenthesised set leaf), SetOp, Values, Join (a parenthesised join),
// Derived.
std::string kinds(const Query& q);

std::string kinds(const Expr& e) {
  if (auto* n = e.get_if<Nested>()) return "Nested(" + kinds(*n->expr) + ")";
  if (auto* n = e.get_if<Subquery>()) return "Subquery(" + kinds(*n->query) + ")";
  if (auto* n = e.get_if<BinaryOp>()) return "Op(" + kinds(*n->left) + ", " + kinds(*n->right) + ")";
  if (auto* n = e.get_if<Tuple>()) return "Tuple(" + kinds(n->items[0]) + ", ...)";
  if (auto* n = e.get_if<Function>()) return n->name.parts[0].value + "()";
  if (e.is<CeilFloor>()) return "CEIL";
  return shape(e);
}

std::string kinds(const TableFactor& f) {
  if (f.kind == TableFactor::Kind::Derived) return "Derived(" + kinds(*f.subquery) + ")";
  if (f.kind == TableFactor::Kind::NestedJoin) {
    return "Join(" + kinds(f.nested->relation) + (f.nested->joins.empty() ? "" : " JOIN ...") + ")";
  }
  return f.name.parts[0].value;
}

std::string kinds(const Query& q) {
  std::string out;
  if (auto* s = q.body->get_if<Select>()) {
    out = s->from.empty() ? kinds(*s->projection[0].expr) : "FROM " + kinds(s->from[0].relation);
  } else if (auto* inner = q.body->get_if<Box<Query>>()) {
    out = "Parens(" + kinds(**inner) + ")";
  } else if (q.body->is<SetOperation>()) {
    out = "SetOp";
  } else if (q.body->is<Values>()) {
    out = "Values";
  }
  return q.order_by ? out + " ORDER BY" : out;
}

TEST(Parser, ParenthesesHoldAQueryOnlyWhenAQueryFollowsThem) {
  struct Case {
    const char* sql;
    const char* kinds;
  };
  const Case cases[] = {
      {"SELECT (SELECT 1)", "Subquery(1)"},
      {"SELECT ((SELECT 1))", "Subquery(Parens(1))"},
      {"SELECT ((SELECT 1) + 1)", "Nested(Op(Subquery(1), 1))"},
      {"SELECT ((SELECT 1), 2)", "Tuple(Subquery(1), ...)"},
      {"SELECT ((SELECT 1) UNION SELECT 2)", "Subquery(SetOp)"},
      {"SELECT (((SELECT 1)) ORDER BY 1)", "Subquery(Parens(Parens(1)) ORDER BY)"},
      {"SELECT ((1))", "Nested(Nested(1))"},
      // VALUES opens a query only with its rows; alone it is a name.
      {"SELECT (VALUES (1))", "Subquery(Values)"},
      {"SELECT (values)", "Nested(values)"},
      {"SELECT ceil(values)", "CEIL"},
      {"SELECT ceil((SELECT 1), 2)", "CEIL"},
      {"SELECT ceil((SELECT 1), x)", "ceil()"},
      {"SELECT * FROM ((SELECT 1))", "FROM Derived(Parens(1))"},
      {"SELECT * FROM ((SELECT 1) AS a JOIN b ON true)", "FROM Join(Derived(1) JOIN ...)"},
      {"SELECT * FROM ((SELECT 1) UNION (SELECT 2)) AS u", "FROM Derived(SetOp)"},
      {"SELECT * FROM ((a JOIN b ON true))", "FROM Join(Join(a JOIN ...))"},
  };
  for (const auto& c : cases) {
    Statement st = one(c.sql);
    ASSERT_TRUE(st.is<Query>()) << c.sql;
    EXPECT_EQ(kinds(st.as<Query>()), c.kinds) << c.sql;
  }
  // A parenthesised query followed by what is neither an operator nor a
  // clause fails where it stops, as does VALUES with rows that go on.
  EXPECT_EQ(error_of("SELECT ((SELECT 1) x)"), "expected ')', found 'x' at line 1, column 20");
  EXPECT_EQ(error_of("SELECT (VALUES (1) + 1)"), "expected ')', found '+' at line 1, column 20");
}

// Where a parenthesis may open a query or an expression (or a join), and
// where a special form may turn out to be an ordinary call, the parser
// decides from the tokens and never reads a text twice. Reading it again
// at every level made these shapes take three to four times longer per
// level; now no token of these texts is read twice.
TEST(Parser, WorkStaysProportionalToTheTextAtAnyNesting) {
  struct Case {
    const char* what;
    bool generic_only;
    std::string (*make)(int levels);
  };
  const Case cases[] = {
      {"runs of parentheses before SELECT", false,
       [](int n) {
         std::string s = "SELECT";
         for (int i = 0; i < n; ++i) s += i % 4 == 3 ? "(SELECT" : "(";
         return s;
       }},
      {"runs of parentheses before FROM", true,
       [](int n) {
         std::string s = "SELECT";
         for (int i = 0; i < n; ++i) s += i % 3 == 2 ? "(FROM" : "(";
         return s;
       }},
      {"subqueries as operands", false,
       [](int n) { return "SELECT " + repeat("(", n - 1) + "(SELECT 1)" + repeat(" + 1)", n - 1); }},
      {"derived tables in joins", false,
       [](int n) { return "SELECT * FROM " + repeat("(", n - 1) + "(SELECT 1)" + repeat(" AS a JOIN b ON true)", n - 1); }},
      {"CEIL read as a call", false, [](int n) { return "SELECT " + repeat("ceil(", n) + "x, y" + repeat(")", n); }},
      {"POSITION read as a call", false,
       [](int n) { return "SELECT " + repeat("position(", n) + "a = b" + repeat(")", n) + " +"; }},
  };
  for (const auto& c : cases) {
    for (const Dialect* d : {&kestrix_dialect(), &generic_dialect()}) {
      if (c.generic_only && d != &generic_dialect()) continue;
      // Shallow first: a parser that re-reads fails there, long before the
      // deeper texts would take hours.
      for (int levels : {10, 20, 50}) {
        std::string sql = c.make(levels);
        ParseWork work;
        auto parsed = parse_sql(sql, *d, &work);
        if (!parsed) {
          EXPECT_NE(parsed.error().kind, ParseError::Kind::RecursionLimit) << c.what << " at " << levels;
        }
        ASSERT_LE(work.tokens_read, tokenize(sql, *d)->size()) << c.what << " at " << levels << " levels";
      }
    }
  }
}

TEST(Parser, LongChainsBuildWithoutRecursion) {
  struct Case {
    const char* what;
    std::string sql;
  };
  auto chain = [](std::string_view head, std::string_view link, int n) {
    std::string s(head);
    for (int i = 0; i < n; ++i) s += link;
    return s;
  };
  const Case cases[] = {
      {"plus", chain("SELECT a", " + a", 100000)},
      {"or", chain("SELECT 1 WHERE x = 0", " OR x = 1", 50000)},
      {"union", chain("SELECT 1", " UNION ALL SELECT 1", 20000)},
      {"casts", chain("SELECT a", "::INT", 20000)},
      {"subscripts", chain("SELECT a", "[1]", 20000)},
      {"is null", chain("SELECT a", " IS NULL", 20000)},
      {"collate", chain("SELECT a", " COLLATE c", 20000)},
  };
  for (const auto& c : cases) {
    auto first = parse_sql(c.sql, kestrix_dialect());
    ASSERT_TRUE(first) << c.what << ": " << first.error().to_string();
    auto second = parse_sql(c.sql, kestrix_dialect());
    ASSERT_TRUE(second) << c.what;
    EXPECT_TRUE(*first == *second) << c.what;
    // Trees that differ only at the far end of the chain are unequal.
    auto other = parse_sql(c.sql + " AND b", kestrix_dialect());
    if (other) {
      EXPECT_FALSE(*first == *other) << c.what;
    }
  }
}

TEST(Parser, DialectsDifferWhereTheGenericOneIsWider) {
  struct Case {
    const char* sql;
    bool kestrix;
    bool generic;
  };
  const Case cases[] = {
      {"SELECT a, FROM t", false, true},
      {"SELECT `a` FROM t", false, true},
      {"SELECT a FROM t LIMIT 5, 10", false, true},
      {"SELECT TOP 5 a FROM t", false, true},
      {"SELECT a FROM t QUALIFY x = 1", false, true},
      {"REPLACE INTO t VALUES (1)", false, true},
      {"INSERT OR REPLACE INTO t VALUES (1)", false, true},
      {"SELECT * EXCLUDE (a) FROM t", false, true},
      {"SELECT 1 MINUS SELECT 2", false, true},
      {"SELECT * FROM a CROSS APPLY f(a.x)", false, true},
      {"EXPLAIN QUERY PLAN SELECT 1", false, true},
      {"CREATE TRIGGER tr FOR INSERT ON t BEGIN SELECT 1; END", false, true},
      {"TRUNCATE", false, true},
      // Both accept the PostgreSQL forms and the added operators.
      {"SELECT a <#> b, d @@_tz p FROM t FOR UPDATE", true, true},
      {"SELECT * FROM a SEMI JOIN b ON true", true, true},  // SEMI is a's alias here
      {"WITH x AS (SELECT 1) SELECT * FROM x FETCH FIRST 1 ROWS ONLY", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(parse_sql(c.sql, kestrix_dialect())), c.kestrix) << c.sql;
    EXPECT_EQ(static_cast<bool>(parse_sql(c.sql, generic_dialect())), c.generic) << c.sql;
  }
}

// The clause words of other dialects are names where their clause cannot
// follow; in the generic dialect they still open their clause where it can.
TEST(Parser, OtherDialectsClauseWordsAreNamesFirstInASelectList) {
  struct Case {
    const char* sql;
    const Dialect* dialect;
    std::size_t items;  // of the first SELECT
  };
  const Case cases[] = {
      {"SELECT format FROM f", &kestrix_dialect(), 1},
      {"SELECT format FROM f", &generic_dialect(), 1},
      {"SELECT format('%s', 'a')", &generic_dialect(), 1},
      {"SELECT settings, minus, qualify, prewhere FROM f", &kestrix_dialect(), 4},
      {"SELECT minus FROM f", &generic_dialect(), 1},
      {"SELECT qualify, prewhere FROM f", &generic_dialect(), 2},
      {"SELECT settings FROM f", &generic_dialect(), 1},
      {"SELECT SETTINGS a = 1", &generic_dialect(), 0},
      {"SELECT MINUS SELECT 2", &generic_dialect(), 0},
      {"SELECT QUALIFY x = 1", &generic_dialect(), 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sql(c.sql, *c.dialect);
    ASSERT_TRUE(parsed && parsed->size() == 1) << c.sql;
    const Query& query = parsed->front().as<Query>();
    const SetExpr* body = &*query.body;
    while (const auto* set = body->get_if<SetOperation>()) body = &*set->left;
    EXPECT_EQ(body->as<Select>().projection.size(), c.items) << c.sql;
  }
  EXPECT_FALSE(parse_sql("SELECT SETTINGS a = 1", kestrix_dialect()));
}

TEST(Parser, OptimizerHintsAreKeptRightAfterTheirKeyword) {
  using Hint = std::optional<std::string>;
  EXPECT_EQ(one("SELECT /*+ SeqScan(t) */ a FROM t").as<Query>().body->as<Select>().optimizer_hint, Hint(" SeqScan(t) "));
  EXPECT_EQ(one("INSERT /*+APPEND*/ INTO t VALUES (1)").as<Insert>().optimizer_hint, Hint("APPEND"));
  EXPECT_EQ(one("UPDATE /*+ a */ t SET x = 1").as<Update>().optimizer_hint, Hint(" a "));
  EXPECT_EQ(one("DELETE /*+ a /* b */ */ FROM t", generic_dialect()).as<Delete>().optimizer_hint, Hint(" a /* b */ "));
  // Anywhere else, and without the "+", it is a comment.
  EXPECT_EQ(one("SELECT /* plain */ a /*+ late */ FROM t").as<Query>().body->as<Select>().optimizer_hint, Hint());
  EXPECT_EQ(one("SELECT DISTINCT /*+ late */ a").as<Query>().body->as<Select>().optimizer_hint, Hint());
}

TEST(Parser, StatementsKeepTheShapeTheConversionNeeds) {
  // Inside a column definition COLLATE and NOT NULL end the DEFAULT
  // expression; inside parentheses they are operators again.
  auto ct = one("CREATE TABLE t (a TEXT DEFAULT 'x' COLLATE nocase NOT NULL CHECK (a COLLATE nocase = 'y'))");
  const auto& options = ct.as<CreateTable>().columns[0].options;
  ASSERT_EQ(options.size(), 4u);
  EXPECT_TRUE(options[0].expr->is<Literal>());
  EXPECT_EQ(options[1].kind, ColumnOption::Kind::Collate);
  EXPECT_EQ(options[2].kind, ColumnOption::Kind::NotNull);
  EXPECT_TRUE(options[3].expr->as<BinaryOp>().left->is<Collate>());

  auto tr = one("CREATE TRIGGER tr AFTER UPDATE OF Price ON items BEGIN UPDATE log SET n = CASE WHEN 1 THEN 2 END; "
                "DELETE FROM x; END");
  const auto& trigger = tr.as<CreateTrigger>();
  EXPECT_EQ(trigger.period, CreateTrigger::Period::After);
  EXPECT_EQ(trigger.events[0].columns[0].value, "Price");
  EXPECT_EQ(trigger.statements.size(), 2u);
  EXPECT_EQ(one("CREATE TRIGGER tr BEFORE DELETE ON t EXECUTE FUNCTION f()").as<CreateTrigger>().body_kind,
            CreateTrigger::Body::Execute);

  auto ins = one("INSERT INTO t AS x (a) VALUES (1, DEFAULT) ON CONFLICT ON CONSTRAINT s.c DO NOTHING RETURNING *");
  const auto& insert = ins.as<Insert>();
  EXPECT_EQ(insert.table_alias->value, "x");
  EXPECT_EQ(insert.on_conflict->constraint.parts.size(), 2u);
  EXPECT_TRUE(insert.source->body->as<Values>().rows[0][1].is<DefaultExpr>());
  EXPECT_EQ((*insert.returning)[0].kind, SelectItem::Kind::Wildcard);

  // SET values: bare words are identifiers, TRUE stays a literal.
  EXPECT_TRUE(one("SET TIME ZONE DEFAULT").as<SetTimeZone>().value->is<Identifier>());
  EXPECT_TRUE(one("SET TIME ZONE TRUE").as<SetTimeZone>().value->is<Literal>());
  EXPECT_TRUE(one("SET TIME ZONE INTERVAL '-08:00' HOUR TO MINUTE").as<SetTimeZone>().value->is<Interval>());
  EXPECT_EQ(one("SET timezone = 'a', 'b'").as<SetVariable>().values.size(), 2u);

  auto ex = one("EXPLAIN (ANALYZE off, FORMAT JSON) SELECT 1");
  const auto& options2 = *ex.as<Explain>().options;
  EXPECT_TRUE(options2[0].arg->is<Identifier>());
  EXPECT_EQ(options2[1].name.value, "FORMAT");

  // Statements known only by their first words keep their tokens.
  auto grant = one("GRANT SELECT ON t TO u");
  EXPECT_EQ(grant.as<OtherStatement>().tokens.size(), 6u);
  EXPECT_TRUE(one("CREATE FUNCTION f() RETURNS INT AS $$ SELECT 1; $$ LANGUAGE sql").is<OtherStatement>());
  EXPECT_TRUE(one("SET search_path = x").is<SetVariable>());
  EXPECT_TRUE(one("SET NAMES 'utf8'").is<OtherStatement>());
  EXPECT_EQ(one("DROP SCHEMA s").as<Drop>().object_type, Drop::ObjectType::Schema);

  auto mv = one("CREATE MATERIALIZED VIEW m AS SELECT a FROM t GROUP BY a WITH NO DATA");
  EXPECT_EQ(mv.as<CreateView>().with_data, std::optional<bool>(false));
  auto multi = parse_sql("SELECT 1;; SELECT 2;", kestrix_dialect());
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->size(), 2u);
  EXPECT_EQ(parse_sql(" ;; -- only a comment\n", kestrix_dialect())->size(), 0u);
}

}  // namespace
}  // namespace roz::sql::parser
