#include "sql-json-path/parser/path_tree.h"

namespace roz::jsonpath {

char unary_op_symbol(UnaryOp op) { return op == UnaryOp::Plus ? '+' : '-'; }

char arith_op_symbol(ArithOp op) {
  switch (op) {
    case ArithOp::Add: return '+';
    case ArithOp::Sub: return '-';
    case ArithOp::Mul: return '*';
    case ArithOp::Div: return '/';
    case ArithOp::Mod: return '%';
  }
  return '?';
}

const char* method_name(MethodKind kind) {
  static constexpr const char* kNames[] = {
      "type",   "size",    "double", "ceiling", "floor",  "abs",  "keyvalue", "datetime", "bigint",      "integer",
      "number", "decimal", "string", "boolean", "date",   "time", "time_tz",  "timestamp", "timestamp_tz",
  };
  return kNames[static_cast<int>(kind)];
}

namespace {

constexpr const char* kCurrentAtRoot = "@ is not allowed in root expressions";
constexpr const char* kLastOutsideSubscript = "LAST is allowed only in array subscripts";

std::optional<std::string> validate_nested(bool current_allowed, bool last_allowed, const ExprOrPredicate& n) {
  return n.is_predicate() ? validate_predicate(current_allowed, last_allowed, n.predicate())
                          : validate_expr(current_allowed, last_allowed, n.expr());
}

}  // namespace

std::optional<std::string> validate_expr(bool current_allowed, bool last_allowed, const Expr& expr) {
  if (const auto* p = std::get_if<Primary>(&expr.node)) {
    switch (p->kind) {
      case Primary::Kind::Current:
        if (!current_allowed) return kCurrentAtRoot;
        return std::nullopt;
      case Primary::Kind::Last:
        if (!last_allowed) return kLastOutsideSubscript;
        return std::nullopt;
      case Primary::Kind::Nested: return validate_nested(current_allowed, last_allowed, *p->nested);
      default: return std::nullopt;
    }
  }
  if (const auto* a = std::get_if<AccessorExpr>(&expr.node)) {
    if (auto m = validate_expr(current_allowed, last_allowed, *a->base)) return m;
    if (a->op.kind == AccessorOp::Kind::Elements) {
      for (const Subscript& s : a->op.subscripts) {
        if (auto m = validate_expr(true, true, *s.from)) return m;
        if (s.to) {
          if (auto m = validate_expr(true, true, **s.to)) return m;
        }
      }
    } else if (a->op.kind == AccessorOp::Kind::Filter) {
      return validate_predicate(true, last_allowed, *a->op.filter);
    }
    return std::nullopt;
  }
  if (const auto* u = std::get_if<UnaryExpr>(&expr.node)) return validate_expr(current_allowed, last_allowed, *u->operand);
  const auto& b = std::get<ArithmeticExpr>(expr.node);
  if (auto m = validate_expr(current_allowed, last_allowed, *b.left)) return m;
  return validate_expr(current_allowed, last_allowed, *b.right);
}

std::optional<std::string> validate_predicate(bool current_allowed, bool last_allowed, const Predicate& predicate) {
  return std::visit(
      [&](const auto& p) -> std::optional<std::string> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ComparePredicate>) {
          if (auto m = validate_expr(current_allowed, last_allowed, *p.left)) return m;
          return validate_expr(current_allowed, last_allowed, *p.right);
        } else if constexpr (std::is_same_v<T, AndPredicate> || std::is_same_v<T, OrPredicate>) {
          if (auto m = validate_predicate(current_allowed, last_allowed, *p.left)) return m;
          return validate_predicate(current_allowed, last_allowed, *p.right);
        } else if constexpr (std::is_same_v<T, NotPredicate> || std::is_same_v<T, IsUnknownPredicate>) {
          return validate_predicate(current_allowed, last_allowed, *p.inner);
        } else {
          return validate_expr(current_allowed, last_allowed, *p.expr);
        }
      },
      predicate.node);
}

bool walk_path_expr(const Expr& expr) {
  if (const auto* p = std::get_if<Primary>(&expr.node)) {
    if (p->kind != Primary::Kind::Nested) return false;
    return p->nested->is_predicate() ? walk_path_predicate(p->nested->predicate()) : walk_path_expr(p->nested->expr());
  }
  if (const auto* a = std::get_if<AccessorExpr>(&expr.node)) {
    if (walk_path_expr(*a->base)) return true;
    switch (a->op.kind) {
      case AccessorOp::Kind::Elements: return walk_path_expr_list(a->op.subscripts);
      case AccessorOp::Kind::Filter: return walk_path_predicate(*a->op.filter);
      case AccessorOp::Kind::Method: return a->op.method.kind == MethodKind::TimeTz;
      default: return false;
    }
  }
  if (const auto* u = std::get_if<UnaryExpr>(&expr.node)) return walk_path_expr(*u->operand);
  const auto& b = std::get<ArithmeticExpr>(expr.node);
  return walk_path_expr(*b.left) || walk_path_expr(*b.right);
}

bool walk_path_expr_list(const std::vector<Subscript>& subscripts) {
  for (const Subscript& s : subscripts) {
    if (walk_path_expr(*s.from)) return true;
    if (s.to && walk_path_expr(**s.to)) return true;
  }
  return false;
}

bool walk_path_predicate(const Predicate& predicate) {
  return std::visit(
      [](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ComparePredicate>) {
          return walk_path_expr(*p.left) || walk_path_expr(*p.right);
        } else if constexpr (std::is_same_v<T, AndPredicate> || std::is_same_v<T, OrPredicate>) {
          return walk_path_predicate(*p.left) || walk_path_predicate(*p.right);
        } else if constexpr (std::is_same_v<T, NotPredicate> || std::is_same_v<T, IsUnknownPredicate>) {
          return walk_path_predicate(*p.inner);
        } else {
          return walk_path_expr(*p.expr);
        }
      },
      predicate.node);
}

}  // namespace roz::jsonpath
