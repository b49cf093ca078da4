#include "sql/executor/subquery/expr_rewriter.h"

#include <utility>
#include <vector>

#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

using Status = std::expected<void, SqlError>;

Collation result_collation(const RowSet& rows) {
  return collation_from_byte(collation_at(rows.collations, 0)).value_or(Collation::Binary);
}

Status require_one_column(const RowSet& rows) {
  if (rows.columns.size() != 1) return std::unexpected(SqlError::subquery_multiple_columns());
  return {};
}

class Rewriter {
 public:
  explicit Rewriter(const SubqueryHandler& handler) : handler_(handler) {}

  Status rewrite(Expr& e) {
    // A left-deep chain of binary operators is walked with a loop: the
    // left operands down the spine first, then the right operands upwards.
    std::vector<Expr::BinaryOp*> spine;
    Expr* bottom = &e;
    while (auto* op = bottom->get_if<Expr::BinaryOp>()) {
      spine.push_back(op);
      bottom = op->left.get();
    }
    if (auto done = rewrite_node(*bottom); !done) return done;
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
      if (auto done = rewrite((*it)->right.operator*()); !done) return done;
    }
    return {};
  }

 private:
  Status each(std::vector<Expr>& list) {
    for (Expr& item : list) {
      if (auto done = rewrite(item); !done) return done;
    }
    return {};
  }
  Status optional(OptBox<Expr>& item) {
    if (!item) return {};
    return rewrite(*item);
  }

  std::expected<std::optional<RowSet>, SqlError> ask(const SelectStmt& query) { return handler_(query); }

  Status rewrite_node(Expr& e) {
    switch (e.kind()) {
      case ExprKind::UnaryOp: return rewrite(*e.as<Expr::UnaryOp>().expr);
      case ExprKind::IsNull: return rewrite(*e.as<Expr::IsNull>().expr);
      case ExprKind::IsNotNull: return rewrite(*e.as<Expr::IsNotNull>().expr);
      case ExprKind::Function: {
        auto& f = e.as<Expr::Function>();
        if (auto done = each(f.args); !done) return done;
        return optional(f.filter);
      }
      case ExprKind::InList: {
        auto& n = e.as<Expr::InList>();
        if (auto done = rewrite(*n.expr); !done) return done;
        return each(n.list);
      }
      case ExprKind::Between: {
        auto& n = e.as<Expr::Between>();
        if (auto done = rewrite(*n.expr); !done) return done;
        if (auto done = rewrite(*n.low); !done) return done;
        return rewrite(*n.high);
      }
      case ExprKind::IsDistinctFrom: {
        auto& n = e.as<Expr::IsDistinctFrom>();
        if (auto done = rewrite(*n.left); !done) return done;
        return rewrite(*n.right);
      }
      case ExprKind::Like: {
        auto& n = e.as<Expr::Like>();
        if (auto done = optional(n.escape); !done) return done;
        if (auto done = rewrite(*n.expr); !done) return done;
        return rewrite(*n.pattern);
      }
      case ExprKind::Case: {
        auto& n = e.as<Expr::Case>();
        if (auto done = optional(n.operand); !done) return done;
        for (Expr::CaseBranch& branch : n.conditions) {
          if (auto done = rewrite(branch.when); !done) return done;
          if (auto done = rewrite(branch.then); !done) return done;
        }
        return optional(n.else_result);
      }
      case ExprKind::Coalesce: return each(e.as<Expr::Coalesce>().items);
      case ExprKind::ArrayLiteral: return each(e.as<Expr::ArrayLiteral>().items);
      case ExprKind::Cast: return rewrite(*e.as<Expr::Cast>().expr);
      case ExprKind::Collate: return rewrite(*e.as<Expr::Collate>().expr);
      case ExprKind::InSet: return rewrite(*e.as<Expr::InSet>().expr);
      case ExprKind::InSubquery: return in_subquery(e);
      case ExprKind::Exists: {
        auto& n = e.as<Expr::Exists>();
        auto rows = ask(*n.subquery);
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (!*rows) return {};
        e = Expr::literal(Value::boolean((*rows)->rows.empty() == n.negated));
        return {};
      }
      case ExprKind::ScalarSubquery: {
        auto rows = ask(*e.as<Expr::ScalarSubquery>().subquery);
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (!*rows) return {};
        RowSet& set = **rows;
        if (auto one = require_one_column(set); !one) return one;
        if (set.rows.size() > 1) return std::unexpected(SqlError::subquery_multiple_rows());
        e = Expr::literal(set.rows.empty() || set.rows[0].empty() ? Value::null() : std::move(set.rows[0][0]));
        return {};
      }
      case ExprKind::Quantified: return quantified(e.as<Expr::Quantified>());
      case ExprKind::WindowFunction:
        return for_each_window_expr(e.as<Expr::WindowFunction>(), [&](Expr& part) { return rewrite(part); });
      default: return {};
    }
  }

  Status in_subquery(Expr& e) {
    auto& n = e.as<Expr::InSubquery>();
    if (auto done = rewrite(*n.expr); !done) return done;
    auto rows = ask(*n.subquery);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!*rows) return {};
    RowSet& set = **rows;
    if (auto one = require_one_column(set); !one) return one;
    Expr::InSet in_set;
    in_set.negated = n.negated;
    in_set.collation = result_collation(set);
    for (Row& row : set.rows) {
      Value& v = row[0];
      if (v.is_null()) {
        in_set.has_null = true;
        continue;
      }
      in_set.values.insert(std::move(v));
    }
    in_set.families = conversion_families(in_set.values);
    in_set.expr = std::move(n.expr);
    e = Expr(std::move(in_set));
    return {};
  }

  Status quantified(Expr::Quantified& q) {
    if (auto* array = std::get_if<Box<Expr>>(&q.right.node)) {
      if (auto done = rewrite(**array); !done) return done;
    } else {
      auto rows = ask(*std::get<Box<SelectStmt>>(q.right.node));
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (*rows) {
        RowSet& set = **rows;
        if (auto one = require_one_column(set); !one) return one;
        std::vector<Value> values;
        values.reserve(set.rows.size());
        for (Row& row : set.rows) values.push_back(std::move(row[0]));
        Expr bound = Expr::BoundColumn{Value::array(std::move(values)), result_collation(set)};
        q.right.node = Box<Expr>(std::move(bound));
      }
    }
    return rewrite(*q.left);
  }

  const SubqueryHandler& handler_;
};

}  // namespace

std::expected<void, SqlError> rewrite_expr_in_place(Expr& expr, const SubqueryHandler& handler) {
  return Rewriter(handler).rewrite(expr);
}

std::expected<Expr, SqlError> rewrite_expr(const Expr& expr, const SubqueryHandler& handler) {
  Expr copy = deep_copy(expr);
  if (auto done = rewrite_expr_in_place(copy, handler); !done) return std::unexpected(std::move(done.error()));
  return copy;
}

}  // namespace roz::sql
