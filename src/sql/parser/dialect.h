// The two SQL dialects the parser speaks, and the binding strengths of the
// expression grammar.
//
// `kestrix_dialect` is the system's own dialect: PostgreSQL's lexical rules
// and binding strengths, the added infix operators <#>, @@_tz and @?_tz,
// COLLATE as an infix operator, and a fixed set of syntax switches.
// `generic_dialect` is the second chance for text that the system's dialect
// rejects: it accepts everything the system's dialect does, and in addition
// back-tick quoted identifiers, trailing commas, LIMIT a, b and the clauses
// other SQL dialects use (SELECT TOP, QUALIFY, INSERT OR ..., and so on), so
// that they parse and can be refused by name.
//
// A dialect is an immutable value; the two instances are shared by all
// parses on all threads.
#pragma once

namespace roz::sql::parser {

struct Dialect {
  enum class Kind { Kestrix, Generic };
  Kind kind;
  bool backtick_identifiers;  // `name` quotes an identifier
  bool trailing_commas;       // SELECT a, FROM t
  bool limit_comma;           // LIMIT offset, count
  bool other_syntax;          // clauses of other dialects (see above)

  bool generic() const { return kind == Kind::Generic; }
};

const Dialect& kestrix_dialect();
const Dialect& generic_dialect();

// Binding strengths: higher binds tighter; equal strengths associate left.
namespace strength {
constexpr int kOr = 10;
constexpr int kAnd = 20;
constexpr int kNot = 30;              // prefix NOT
constexpr int kIs = 40;               // IS, NOTNULL, ISNULL, NOT NULL
constexpr int kComparison = 50;       // = <> < > <= >= <=> ~ ... and <#>
constexpr int kBetweenLike = 60;      // BETWEEN IN LIKE ILIKE SIMILAR ... OPERATOR()
constexpr int kOperator = 70;         // || JSON, geometric and user operators
constexpr int kXor = 75;
constexpr int kAdditive = 80;         // + -
constexpr int kMultiplicative = 90;   // * / % // DIV
constexpr int kExponent = 100;        // ^
// Prefix minus, plus and the other symbolic prefix operators bind tighter
// than every binary operator, and looser than the postfix forms below.
constexpr int kPrefix = 105;
constexpr int kAtTimeZone = 110;
constexpr int kCollate = 120;
constexpr int kSubscript = 130;       // [
constexpr int kCast = 140;            // ::
constexpr int kPeriod = 200;          // .field on a compound expression
}  // namespace strength

}  // namespace roz::sql::parser
