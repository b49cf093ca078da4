#include "sql/parser/syntax_tree.h"

#include <array>

namespace roz::sql::parser {
namespace {

// The operand slot of an expression node, or null for nodes without one.
template <class NodeVariant, class Slot>
Slot* slot_of(NodeVariant& node) {
  return std::visit(
      [](auto& n) -> Slot* {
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
        } else if constexpr (std::is_same_v<T, SetOperation>) {
          return &n.left;
        } else {
          return nullptr;
        }
      },
      node);
}

bool same_token(const Token& a, const Token& b) {
  return a.kind == b.kind && a.sym == b.sym && a.text == b.text && a.quote == b.quote &&
         a.string_kind == b.string_kind && a.tag == b.tag;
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
  auto* slot = slot_of<Node, OperandBox<Expr>>(node);
  return slot ? slot->get() : nullptr;
}

const Expr* Expr::operand() const { return const_cast<Expr*>(this)->operand(); }

Expr::~Expr() {
  // Free the operand chain node by node; each node is released with its
  // operand already detached, so no destructor recurses down the chain.
  auto* slot = slot_of<Node, OperandBox<Expr>>(node);
  if (!slot || !*slot) return;
  std::unique_ptr<Expr> next = slot->release();
  while (next) {
    auto* s = slot_of<Node, OperandBox<Expr>>(next->node);
    std::unique_ptr<Expr> after = s ? s->release() : nullptr;
    next.reset();
    next = std::move(after);
  }
}

bool operator==(const Expr& a0, const Expr& b0) {
  const Expr* a = &a0;
  const Expr* b = &b0;
  while (true) {
    // Operand slots compare equal here; the loop compares them.
    if (!(a->node == b->node)) return false;
    const Expr* na = a->operand();
    const Expr* nb = b->operand();
    if (!na || !nb) return na == nb;
    a = na;
    b = nb;
  }
}

// --------------------------------------------------------------- SetExpr --

SetExpr* SetExpr::operand() {
  auto* slot = slot_of<Node, OperandBox<SetExpr>>(node);
  return slot ? slot->get() : nullptr;
}

const SetExpr* SetExpr::operand() const { return const_cast<SetExpr*>(this)->operand(); }

SetExpr::~SetExpr() {
  auto* slot = slot_of<Node, OperandBox<SetExpr>>(node);
  if (!slot || !*slot) return;
  std::unique_ptr<SetExpr> next = slot->release();
  while (next) {
    auto* s = slot_of<Node, OperandBox<SetExpr>>(next->node);
    std::unique_ptr<SetExpr> after = s ? s->release() : nullptr;
    next.reset();
    next = std::move(after);
  }
}

bool operator==(const SetExpr& a0, const SetExpr& b0) {
  const SetExpr* a = &a0;
  const SetExpr* b = &b0;
  while (true) {
    if (!(a->node == b->node)) return false;
    const SetExpr* na = a->operand();
    const SetExpr* nb = b->operand();
    if (!na || !nb) return na == nb;
    a = na;
    b = nb;
  }
}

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

bool ColumnOption::operator==(const ColumnOption& o) const {
  return kind == o.kind && constraint_name == o.constraint_name && expr == o.expr &&
         nulls_distinct == o.nulls_distinct && ascending == o.ascending &&
         references == o.references && characteristics == o.characteristics && name == o.name &&
         comment == o.comment && generated_keyword == o.generated_keyword &&
         by_default == o.by_default && identity == o.identity &&
         same_tokens(identity_options, o.identity_options) && storage == o.storage &&
         auto_increment == o.auto_increment;
}

bool CreateTrigger::operator==(const CreateTrigger& o) const {
  return or_replace == o.or_replace && constraint_trigger == o.constraint_trigger &&
         name == o.name && period == o.period && events == o.events && table == o.table &&
         referenced_table == o.referenced_table && characteristics == o.characteristics &&
         referencing == o.referencing && for_each == o.for_each && each_keyword == o.each_keyword &&
         condition == o.condition && body_kind == o.body_kind && begin_end == o.begin_end &&
         statements == o.statements && procedure_keyword == o.procedure_keyword &&
         exec_name == o.exec_name && exec_args == o.exec_args;
}

bool TokenClause::operator==(const TokenClause& o) const {
  return kind == o.kind && same_tokens(tokens, o.tokens);
}

bool OtherStatement::operator==(const OtherStatement& o) const { return same_tokens(tokens, o.tokens); }

bool same_tokens(const std::vector<Token>& a, const std::vector<Token>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_token(a[i], b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------- debug texts --

std::string_view join_operator_debug_name(Join::Operator op) {
  switch (op) {
    case Join::Operator::Inner: return "Inner";
    case Join::Operator::Left: return "Left";
    case Join::Operator::Right: return "Right";
    case Join::Operator::FullOuter: return "FullOuter";
    case Join::Operator::Cross: return "CrossJoin";
    case Join::Operator::Semi: return "Semi";
    case Join::Operator::LeftSemi: return "LeftSemi";
    case Join::Operator::RightSemi: return "RightSemi";
    case Join::Operator::Anti: return "Anti";
    case Join::Operator::LeftAnti: return "LeftAnti";
    case Join::Operator::RightAnti: return "RightAnti";
    case Join::Operator::CrossApply: return "CrossApply";
    case Join::Operator::OuterApply: return "OuterApply";
    case Join::Operator::AsOf: return "AsOf";
    case Join::Operator::StraightJoin: return "StraightJoin";
  }
  return "";
}

std::string join_constraint_debug_text(const Join::Constraint& constraint) {
  switch (constraint.kind) {
    case Join::Constraint::Kind::None: return "None";
    case Join::Constraint::Kind::On: return "On";
    case Join::Constraint::Kind::Natural: return "Natural";
    case Join::Constraint::Kind::Using: {
      std::string out = "Using(";
      for (std::size_t i = 0; i < constraint.using_columns.size(); ++i) {
        if (i) out += ", ";
        const auto& parts = constraint.using_columns[i].parts;
        for (std::size_t k = 0; k < parts.size(); ++k) {
          if (k) out += '.';
          out += parts[k].value;
        }
      }
      return out + ")";
    }
  }
  return "";
}

std::string index_method_text(const Ident& method) {
  if (method.quote == 0) {
    static constexpr std::array<std::string_view, 7> kKnown = {"BTREE", "HASH", "GIN", "GIST",
                                                               "SPGIST", "BRIN", "BLOOM"};
    std::string upper;
    for (char c : method.value) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (auto known : kKnown) {
      if (upper == known) return upper;
    }
  }
  return method.value;
}

std::string explain_format_text(const Explain& explain) {
  if (!explain.format) return {};
  return std::string("FORMAT") + (explain.format_assignment ? "=" : " ") + explain.format->value;
}

}  // namespace roz::sql::parser
