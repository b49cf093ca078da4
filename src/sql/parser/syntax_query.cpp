#include "sql/parser/syntax_query.h"

// Equality and destruction reach into every part of the tree.
#include "sql/parser/syntax_tree.h"

#include <memory>

namespace roz::sql::parser {
namespace {

// The left operand of a set operation, the one chains grow through.
OperandBox<SetExpr>* slot_of(SetExpr::Node& node) {
  auto* operation = std::get_if<SetOperation>(&node);
  return operation ? &operation->left : nullptr;
}

}  // namespace

// --------------------------------------------------------------- SetExpr --

SetExpr* SetExpr::operand() {
  auto* slot = slot_of(node);
  return slot ? slot->get() : nullptr;
}

const SetExpr* SetExpr::operand() const { return const_cast<SetExpr*>(this)->operand(); }

SetExpr::~SetExpr() { release_chain(slot_of(node), [](SetExpr& e) { return slot_of(e.node); }); }

bool operator==(const SetExpr& a, const SetExpr& b) { return chains_equal(a, b); }

bool TokenClause::operator==(const TokenClause& o) const {
  return kind == o.kind && same_tokens(tokens, o.tokens);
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

}  // namespace roz::sql::parser
