#include "sql/schema/untyped_reading.h"

#include <optional>
#include <variant>

#include "sql/eval/predicates.h"
#include "sql/stmt/walkers.h"

namespace roz::sql {

namespace {

// The kind the node's value has whatever the row, when the node alone says.
std::optional<ValueKind> fixed_kind(const Expr& e, const TableSchema& table) {
  if (const auto* literal = e.get_if<Expr::Literal>()) {
    return literal->untyped ? ValueKind::Text : literal->value.kind();
  }
  std::optional<std::uint16_t> column;
  if (const auto* c = e.get_if<Expr::Column>()) column = table.find_column(c->name);
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) column = table.find_column(q->column);
  if (column) return table.columns()[*column].data_type.kind;
  if (const auto* cast = e.get_if<Expr::Cast>()) return cast->data_type.kind;
  if (const auto* b = e.get_if<Expr::BinaryOp>()) {
    switch (b->op) {
      case BinOp::Concat:
      case BinOp::JsonGetText:
      case BinOp::JsonPathText: return ValueKind::Text;
      default: return std::nullopt;
    }
  }
  if (auto simple = simple_result_type(e)) return simple->kind;
  return std::nullopt;
}

bool may_be(const Expr& e, const TableSchema& table, bool boolean_only) {
  const auto kind = fixed_kind(e, table);
  if (!kind) return true;
  return boolean_only ? *kind == ValueKind::Boolean : reads_untyped_text(*kind);
}

// One side untyped, the other possibly of a kind that takes it now.
bool pair_changed(const Expr& a, const Expr& b, const TableSchema& table, bool boolean_only) {
  if (untyped_text_literal(a) && !untyped_text_literal(b)) return may_be(b, table, boolean_only);
  if (untyped_text_literal(b) && !untyped_text_literal(a)) return may_be(a, table, boolean_only);
  return false;
}

bool node_changed(const Expr& e, const TableSchema& table) {
  if (const auto* b = e.get_if<Expr::BinaryOp>()) {
    return b->op >= BinOp::Eq && b->op <= BinOp::GtEq && pair_changed(*b->left, *b->right, table, true);
  }
  if (const auto* in = e.get_if<Expr::InList>()) {
    for (const Expr& item : in->list) {
      if (pair_changed(*in->expr, item, table, true)) return true;
    }
    return false;
  }
  if (const auto* between = e.get_if<Expr::Between>()) {
    return pair_changed(*between->expr, *between->low, table, true) ||
           pair_changed(*between->expr, *between->high, table, true);
  }
  if (const auto* distinct = e.get_if<Expr::IsDistinctFrom>()) {
    return pair_changed(*distinct->left, *distinct->right, table, false);
  }
  if (const auto* c = e.get_if<Expr::Case>(); c != nullptr && c->operand) {
    for (const Expr::CaseBranch& arm : c->conditions) {
      if (pair_changed(*c->operand, arm.when, table, false)) return true;
    }
    return false;
  }
  if (const auto* q = e.get_if<Expr::Quantified>()) {
    const auto* right = q->right.get_if<Expr>();
    const auto* array = right != nullptr ? right->get_if<Expr::ArrayLiteral>() : nullptr;
    if (array == nullptr) return false;
    for (const Expr& item : array->items) {
      if (pair_changed(*q->left, item, table, false)) return true;
    }
  }
  return false;
}

}  // namespace

bool reads_untyped_text_anew(const Expr& expr, const TableSchema& table) {
  bool found = false;
  walk_exprs(expr, [&](const Expr& e) {
    if (!node_changed(e, table)) return WalkAction::Continue;
    found = true;
    return WalkAction::Stop;
  });
  return found;
}

bool index_reads_untyped_text_anew(const TableSchema& table, const IndexDef& index) {
  if (index.predicate_expr && reads_untyped_text_anew(*index.predicate_expr, table)) return true;
  for (const IndexKey& key : index.keys) {
    const auto* e = std::get_if<IndexKeyExpression>(&key);
    if (e != nullptr && e->expr && reads_untyped_text_anew(*e->expr, table)) return true;
  }
  return false;
}

}  // namespace roz::sql
