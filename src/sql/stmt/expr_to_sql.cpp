#include "sql/stmt/expr_to_sql.h"

#include <vector>

#include "sql/types/display.h"

namespace roz::sql {
namespace {

void render(const Expr& e, std::string& out);

void render_args(const std::vector<Expr>& args, std::string& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    render(args[i], out);
  }
}

// Every kind but the binary operator, whose chains the caller unrolls.
void render_node(const Expr& e, std::string& out) {
  if (auto* n = e.get_if<Expr::Literal>()) {
    format_value(n->value, out);
  } else if (auto* n = e.get_if<Expr::Column>()) {
    out += n->name;
  } else if (auto* n = e.get_if<Expr::QualifiedColumn>()) {
    out += n->table;
    out += '.';
    out += n->column;
  } else if (auto* n = e.get_if<Expr::Function>()) {
    out += n->name;
    if (n->args.empty() && !n->distinct && n->name == "COUNT") {
      out += "(*)";
    } else {
      out += n->distinct ? "(DISTINCT " : "(";
      render_args(n->args, out);
      out += ')';
    }
    if (n->filter) {
      out += " FILTER (WHERE ";
      render(*n->filter, out);
      out += ')';
    }
  } else if (e.is<Expr::CountStar>()) {
    out += "COUNT(*)";
  } else if (auto* n = e.get_if<Expr::WindowFunction>()) {
    out += n->name;
    out += '(';
    render_args(n->args, out);
    out += ')';
  } else {
    out += '?';
  }
}

void render(const Expr& root, std::string& out) {
  // a + b + c nests to the left: collect the chain, render its innermost
  // left operand, then each operator and right operand on the way out.
  std::vector<const Expr::BinaryOp*> chain;
  const Expr* cur = &root;
  while (auto* b = cur->get_if<Expr::BinaryOp>()) {
    chain.push_back(b);
    cur = b->left.get();
  }
  render_node(*cur, out);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += ' ';
    out += sql_form((*it)->op);
    out += ' ';
    render(*(*it)->right, out);
  }
}

}  // namespace

std::string expr_to_sql(const Expr& expr) {
  std::string out;
  render(expr, out);
  return out;
}

}  // namespace roz::sql
