#include "sql/parser/syntax_expr.h"

// Equality and destruction reach into every part of the tree.
#include "sql/parser/syntax_tree.h"

#include <array>
#include <memory>

namespace roz::sql::parser {
namespace {

// The operand slot of an expression node, or null for nodes without one.
OperandBox<Expr>* slot_of(Expr::Node& node) {
  return std::visit(
      [](auto& n) -> OperandBox<Expr>* {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom> ||
                      std::is_same_v<T, Quantified>) {
          return &n.left;
        } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, Factorial> ||
                             std::is_same_v<T, Nested> || std::is_same_v<T, IsTest> ||
                             std::is_same_v<T, IsNormalized> || std::is_same_v<T, InList> ||
                             std::is_same_v<T, InSubquery> || std::is_same_v<T, InUnnest> ||
                             std::is_same_v<T, Between> || std::is_same_v<T, Like> ||
                             std::is_same_v<T, Cast> || std::is_same_v<T, Collate> ||
                             std::is_same_v<T, Subscript> || std::is_same_v<T, FieldAccess>) {
          return &n.expr;
        } else if constexpr (std::is_same_v<T, MemberOf>) {
          return &n.value;
        } else if constexpr (std::is_same_v<T, AtTimeZone>) {
          return &n.timestamp;
        } else {
          return nullptr;
        }
      },
      node);
}

constexpr std::array<std::string_view, 43> kFieldNames = {
    "Year", "Years", "Month", "Months", "Week", "Weeks", "Day", "Days", "DayOfWeek", "DayOfYear",
    "Date", "Datetime", "Hour", "Hours", "Minute", "Minutes", "Second", "Seconds", "Century",
    "Decade", "Dow", "Doy", "Epoch", "Isodow", "IsoWeek", "Isoyear", "Julian", "Microsecond",
    "Microseconds", "Millenium", "Millennium", "Millisecond", "Milliseconds", "Nanosecond",
    "Nanoseconds", "Quarter", "Time", "Timezone", "TimezoneAbbr", "TimezoneHour", "TimezoneMinute",
    "TimezoneRegion", "Custom"};

}  // namespace

std::string date_time_field_debug_name(const DateTimeField& field) {
  if (field.kind == DateTimeField::Kind::Custom) return field.ident.value;
  return std::string(kFieldNames[static_cast<std::size_t>(field.kind)]);
}

std::string binary_operator_text(BinaryOperator op, const std::string& op_text) {
  switch (op) {
    case BinaryOperator::Plus: return "+";
    case BinaryOperator::Minus: return "-";
    case BinaryOperator::Multiply: return "*";
    case BinaryOperator::Divide: return "/";
    case BinaryOperator::IntegerDivide: return "//";
    case BinaryOperator::Div: return "DIV";
    case BinaryOperator::Modulo: return "%";
    case BinaryOperator::Exponent: return "^";
    case BinaryOperator::StringConcat: return "||";
    case BinaryOperator::Eq: return "=";
    case BinaryOperator::DoubleEq: return "==";
    case BinaryOperator::NotEq: return "<>";
    case BinaryOperator::BangNotEq: return "!=";
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::LtEq: return "<=";
    case BinaryOperator::GtEq: return ">=";
    case BinaryOperator::Spaceship: return "<=>";
    case BinaryOperator::Assignment: return ":=";
    case BinaryOperator::And: return "AND";
    case BinaryOperator::Or: return "OR";
    case BinaryOperator::Xor: return "XOR";
    case BinaryOperator::BitwiseAnd: return "&";
    case BinaryOperator::BitwiseOr: return "|";
    case BinaryOperator::BitwiseXor: return "#";
    case BinaryOperator::ShiftLeft: return "<<";
    case BinaryOperator::ShiftRight: return ">>";
    case BinaryOperator::Overlap: return "&&";
    case BinaryOperator::Arrow: return "->";
    case BinaryOperator::LongArrow: return "->>";
    case BinaryOperator::HashArrow: return "#>";
    case BinaryOperator::HashLongArrow: return "#>>";
    case BinaryOperator::HashMinus: return "#-";
    case BinaryOperator::AtArrow: return "@>";
    case BinaryOperator::ArrowAt: return "<@";
    case BinaryOperator::AtQuestion: return "@?";
    case BinaryOperator::AtAt: return "@@";
    case BinaryOperator::Question: return "?";
    case BinaryOperator::QuestionPipe: return "?|";
    case BinaryOperator::QuestionAnd: return "?&";
    case BinaryOperator::Regex: return "~";
    case BinaryOperator::RegexI: return "~*";
    case BinaryOperator::NotRegex: return "!~";
    case BinaryOperator::NotRegexI: return "!~*";
    case BinaryOperator::LikeOp: return "~~";
    case BinaryOperator::ILikeOp: return "~~*";
    case BinaryOperator::NotLikeOp: return "!~~";
    case BinaryOperator::NotILikeOp: return "!~~*";
    case BinaryOperator::StartsWith: return "^@";
    case BinaryOperator::Distance: return "<->";
    case BinaryOperator::Overlaps: return "OVERLAPS";
    case BinaryOperator::Geometric: return op_text;
    case BinaryOperator::Custom: return op_text;
    case BinaryOperator::Operator: return "OPERATOR(" + op_text + ")";
  }
  return op_text;
}

std::string_view unary_operator_text(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus: return "+";
    case UnaryOperator::Minus: return "-";
    case UnaryOperator::Not: return "NOT";
    case UnaryOperator::BitwiseNot: return "~";
    case UnaryOperator::SquareRoot: return "|/";
    case UnaryOperator::CubeRoot: return "||/";
    case UnaryOperator::PrefixFactorial: return "!!";
    case UnaryOperator::Abs: return "@";
    case UnaryOperator::Hash: return "#";
    case UnaryOperator::Prior: return "PRIOR";
  }
  return "";
}

// ------------------------------------------------------------------ Expr --

Expr* Expr::operand() {
  auto* slot = slot_of(node);
  return slot ? slot->get() : nullptr;
}

const Expr* Expr::operand() const { return const_cast<Expr*>(this)->operand(); }

Expr::~Expr() { release_chain(slot_of(node), [](Expr& e) { return slot_of(e.node); }); }

bool operator==(const Expr& a, const Expr& b) { return chains_equal(a, b); }

// ------------------------------------------------- out-of-line equalities --

bool FunctionArgumentClause::operator==(const FunctionArgumentClause& o) const {
  return kind == o.kind && order_by == o.order_by && expr == o.expr && with_count == o.with_count &&
         separator == o.separator && returning == o.returning;
}

bool Function::operator==(const Function& o) const {
  return name == o.name && parameters == o.parameters && args == o.args &&
         within_group == o.within_group && has_within_group == o.has_within_group &&
         filter == o.filter && null_treatment == o.null_treatment && over == o.over;
}

}  // namespace roz::sql::parser
