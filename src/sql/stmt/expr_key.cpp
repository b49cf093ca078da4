#include "sql/stmt/expr_key.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sql/stmt/debug_text.h"
#include "sql/stmt/render.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

bool is_commutative(BinOp op) {
  return op == BinOp::Add || op == BinOp::Mul || op == BinOp::And || op == BinOp::Or;
}

// The expression children that take part in the key, in order.
template <class F>
void for_each_key_child(const Expr& e, F&& f) {
  switch (e.kind()) {
    case ExprKind::Function:
      for (const Expr& arg : e.as<Expr::Function>().args) f(arg);
      return;
    case ExprKind::BinaryOp: {
      const auto& b = e.as<Expr::BinaryOp>();
      f(*b.left);
      f(*b.right);
      return;
    }
    case ExprKind::UnaryOp: f(*e.as<Expr::UnaryOp>().expr); return;
    case ExprKind::Cast: f(*e.as<Expr::Cast>().expr); return;
    case ExprKind::Collate: f(*e.as<Expr::Collate>().expr); return;
    default: return;
  }
}

// The start of a key's rendering: its kind name and what follows it.
std::string_view rendering_head(const ExprKey& key) {
  static constexpr std::array<std::string_view, 8> kHeads = {
      "Literal(", "Column(", "Function {", "BinaryOp {", "UnaryOp {", "Cast {", "Collate {", "Other("};
  return kHeads[key.index()];
}

// Keys of different kinds already differ within their heads, which no head
// is a prefix of; only keys of one kind need their renderings compared.
bool renders_before(const ExprKey& a, const ExprKey& b) {
  if (a.index() != b.index()) return rendering_head(a) < rendering_head(b);
  return compare_renderings(a, b) < 0;
}

}  // namespace

ExprKey ExprKey::from_expr(const Expr& expr) {
  // Visiting children in reverse order and reversing the visit list gives
  // post-order: every node comes after all of its children.
  std::vector<const Expr*> order;
  std::vector<const Expr*> pending{&expr};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    order.push_back(e);
    for_each_key_child(*e, [&pending](const Expr& child) { pending.push_back(&child); });
  }
  std::reverse(order.begin(), order.end());

  std::vector<ExprKey> built;
  auto take = [&built] {
    ExprKey k = std::move(built.back());
    built.pop_back();
    return k;
  };
  for (const Expr* e : order) {
    switch (e->kind()) {
      case ExprKind::Literal: built.emplace_back(Literal{debug_string(e->as<Expr::Literal>().value)}); break;
      case ExprKind::Column: built.emplace_back(Column{ascii_lower(e->as<Expr::Column>().name)}); break;
      case ExprKind::QualifiedColumn:
        built.emplace_back(Column{ascii_lower(e->as<Expr::QualifiedColumn>().column)});
        break;
      case ExprKind::Function: {
        const auto& call = e->as<Expr::Function>();
        std::vector<ExprKey> args(call.args.size());
        for (std::size_t i = args.size(); i-- > 0;) args[i] = take();
        built.emplace_back(Function{ascii_lower(call.name), std::move(args)});
        break;
      }
      case ExprKind::BinaryOp: {
        const BinOp op = e->as<Expr::BinaryOp>().op;
        ExprKey right = take();
        ExprKey left = take();
        if (is_commutative(op) && renders_before(right, left)) std::swap(left, right);
        built.emplace_back(BinaryOp{op, {Box<ExprKey>(std::move(left)), Box<ExprKey>(std::move(right))}});
        break;
      }
      case ExprKind::UnaryOp:
        built.emplace_back(UnaryOp{e->as<Expr::UnaryOp>().op, Box<ExprKey>(take())});
        break;
      case ExprKind::Cast: built.emplace_back(Cast{Box<ExprKey>(take()), e->as<Expr::Cast>().data_type}); break;
      case ExprKind::Collate:
        built.emplace_back(Collate{Box<ExprKey>(take()), e->as<Expr::Collate>().collation});
        break;
      default: built.emplace_back(Other{render(*e)}); break;
    }
  }
  platform::check(built.size() == 1, "ExprKey::from_expr: one key per tree");
  return take();
}

bool ExprKey::eq(const ExprKey& a, const ExprKey& b) {
  std::vector<std::pair<const ExprKey*, const ExprKey*>> pending{{&a, &b}};
  auto both = [&pending](const Box<ExprKey>& x, const Box<ExprKey>& y) {
    if (!x || !y) return !x && !y;
    pending.emplace_back(x.get(), y.get());
    return true;
  };
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->index() != y->index()) return false;
    if (const auto* l = x->get_if<Literal>()) {
      if (l->text != y->as<Literal>().text) return false;
    } else if (const auto* c = x->get_if<Column>()) {
      if (c->name != y->as<Column>().name) return false;
    } else if (const auto* o = x->get_if<Other>()) {
      if (o->text != y->as<Other>().text) return false;
    } else if (const auto* f = x->get_if<Function>()) {
      const auto& g = y->as<Function>();
      if (f->name != g.name || f->args.size() != g.args.size()) return false;
      for (std::size_t i = 0; i < f->args.size(); ++i) pending.emplace_back(&f->args[i], &g.args[i]);
    } else if (const auto* bin = x->get_if<BinaryOp>()) {
      const auto& other = y->as<BinaryOp>();
      if (bin->op != other.op) return false;
      if (!both(bin->operands[0], other.operands[0]) || !both(bin->operands[1], other.operands[1])) return false;
    } else if (const auto* u = x->get_if<UnaryOp>()) {
      const auto& other = y->as<UnaryOp>();
      if (u->op != other.op || !both(u->operand, other.operand)) return false;
    } else if (const auto* cast = x->get_if<Cast>()) {
      const auto& other = y->as<Cast>();
      if (!(cast->data_type == other.data_type) || !both(cast->expr, other.expr)) return false;
    } else if (const auto* coll = x->get_if<Collate>()) {
      const auto& other = y->as<Collate>();
      if (coll->collation != other.collation || !both(coll->expr, other.expr)) return false;
    }
  }
  return true;
}

}  // namespace roz::sql
