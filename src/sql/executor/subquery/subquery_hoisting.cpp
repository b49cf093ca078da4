#include "sql/executor/subquery/subquery_hoisting.h"

#include <algorithm>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/volatility.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/subquery/expr_rewriter.h"
#include "sql/executor/subquery/outer_binder.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/walkers.h"

namespace roz::sql {

namespace {

bool is_subquery_node(const Expr& e) {
  if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) return true;
  const auto* q = e.get_if<Expr::Quantified>();
  return q != nullptr && std::holds_alternative<Box<SelectStmt>>(q->right.node);
}

// The outer values a result depends on, each with its kind, so that 1 and
// 1.0 do not share a result.
Row cache_key(std::span<const Value> row, std::span<const std::size_t> positions) {
  Row key;
  key.reserve(positions.size() * 2);
  for (std::size_t p : positions) {
    key.push_back(row[p]);
    key.push_back(Value::integer(static_cast<std::int64_t>(row[p].kind())));
  }
  return key;
}

thread_local bool keyed_enabled = true;
thread_local std::uint64_t subquery_runs = 0;

}  // namespace

void set_keyed_subqueries(bool enabled) { keyed_enabled = enabled; }
bool keyed_subqueries_enabled() { return keyed_enabled; }
std::uint64_t subquery_run_count() { return subquery_runs; }
void note_subquery_run() { ++subquery_runs; }

void has_subquery_in_conditional(const Expr& expr, bool& flag) {
  if (flag) return;
  walk_exprs(expr, [&](const Expr& e) {
    if ((e.is<Expr::Case>() || e.is<Expr::Coalesce>()) && contains_subquery(e)) {
      flag = true;
      return WalkAction::Stop;
    }
    return WalkAction::Continue;
  });
}

bool has_subquery_in_conditional(const Expr& expr) {
  bool flag = false;
  has_subquery_in_conditional(expr, flag);
  return flag;
}

std::expected<bool, SqlError> subquery_reads_scope(const SchemaCache& schema, const CteBindings& ctes, const Expr& expr,
                                                   std::span<const BindingScope> chain, const json::CancelFlag* cancel) {
  if (!contains_subquery(expr)) return false;
  ROZ_EX_TRY(positions, subquery_outer_positions(schema, ctes, expr, chain, cancel));
  return positions.has_value();
}

std::expected<bool, SqlError> needs_correlated_evaluation(const SchemaCache& schema, const CteBindings& ctes,
                                                          const SelectStmt& stmt, std::span<const BindingScope> chain,
                                                          const json::CancelFlag* cancel) {
  std::vector<const Expr*> exprs;
  for (const SelectColumn& item : stmt.columns) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) exprs.push_back(&e->expr);
  }
  if (stmt.where_clause) exprs.push_back(&*stmt.where_clause);
  if (stmt.having) exprs.push_back(&*stmt.having);
  for (const OrderByItem& item : stmt.order_by) exprs.push_back(&item.expr);
  for (const Expr& g : stmt.group_by) exprs.push_back(&g);
  for (const JoinClause& join : stmt.joins) {
    if (join.on_clause) exprs.push_back(&*join.on_clause);
  }
  for (const Expr* e : exprs) {
    if (has_subquery_in_conditional(*e)) return true;
    ROZ_EX_TRY(reads, subquery_reads_scope(schema, ctes, *e, chain, cancel));
    if (reads) return true;
  }
  return false;
}

std::optional<Expr> join_conjuncts(std::vector<Expr> predicates) {
  if (predicates.empty()) return std::nullopt;
  Expr out = std::move(predicates[0]);
  for (std::size_t i = 1; i < predicates.size(); ++i) out = Expr::binary(std::move(out), BinOp::And, std::move(predicates[i]));
  return out;
}

std::expected<void, SqlError> SubquerySlots::hoist(Expr& expr) {
  if (!contains_subquery(expr)) return {};
  return hoist_node(expr);
}

std::expected<void, SqlError> SubquerySlots::hoist_node(Expr& e) {
  auto child = [&](Expr& c) { return hoist(c); };
  auto each = [&](std::vector<Expr>& list) -> std::expected<void, SqlError> {
    for (Expr& item : list) ROZ_EX_CHECK(child(item));
    return {};
  };
  switch (e.kind()) {
    case ExprKind::BinaryOp: {
      auto& n = e.as<Expr::BinaryOp>();
      ROZ_EX_CHECK(child(*n.left));
      ROZ_EX_CHECK(child(*n.right));
      break;
    }
    case ExprKind::UnaryOp: ROZ_EX_CHECK(child(*e.as<Expr::UnaryOp>().expr)); break;
    case ExprKind::IsNull: ROZ_EX_CHECK(child(*e.as<Expr::IsNull>().expr)); break;
    case ExprKind::IsNotNull: ROZ_EX_CHECK(child(*e.as<Expr::IsNotNull>().expr)); break;
    case ExprKind::Cast: ROZ_EX_CHECK(child(*e.as<Expr::Cast>().expr)); break;
    case ExprKind::Collate: ROZ_EX_CHECK(child(*e.as<Expr::Collate>().expr)); break;
    case ExprKind::InSet: ROZ_EX_CHECK(child(*e.as<Expr::InSet>().expr)); break;
    case ExprKind::IsDistinctFrom: {
      auto& n = e.as<Expr::IsDistinctFrom>();
      ROZ_EX_CHECK(child(*n.left));
      ROZ_EX_CHECK(child(*n.right));
      break;
    }
    case ExprKind::Function: {
      auto& f = e.as<Expr::Function>();
      ROZ_EX_CHECK(each(f.args));
      if (f.filter) ROZ_EX_CHECK(child(*f.filter));
      break;
    }
    case ExprKind::InList: {
      auto& n = e.as<Expr::InList>();
      ROZ_EX_CHECK(child(*n.expr));
      ROZ_EX_CHECK(each(n.list));
      break;
    }
    case ExprKind::Between: {
      auto& n = e.as<Expr::Between>();
      ROZ_EX_CHECK(child(*n.expr));
      ROZ_EX_CHECK(child(*n.low));
      ROZ_EX_CHECK(child(*n.high));
      break;
    }
    case ExprKind::Like: {
      auto& n = e.as<Expr::Like>();
      ROZ_EX_CHECK(child(*n.expr));
      ROZ_EX_CHECK(child(*n.pattern));
      if (n.escape) ROZ_EX_CHECK(child(*n.escape));
      break;
    }
    case ExprKind::Case: {
      auto& n = e.as<Expr::Case>();
      if (n.operand) ROZ_EX_CHECK(child(*n.operand));
      for (Expr::CaseBranch& b : n.conditions) {
        ROZ_EX_CHECK(child(b.when));
        ROZ_EX_CHECK(child(b.then));
      }
      if (n.else_result) ROZ_EX_CHECK(child(*n.else_result));
      break;
    }
    case ExprKind::Coalesce: ROZ_EX_CHECK(each(e.as<Expr::Coalesce>().items)); break;
    case ExprKind::ArrayLiteral: ROZ_EX_CHECK(each(e.as<Expr::ArrayLiteral>().items)); break;
    case ExprKind::InSubquery: ROZ_EX_CHECK(child(*e.as<Expr::InSubquery>().expr)); break;
    case ExprKind::Quantified: {
      auto& q = e.as<Expr::Quantified>();
      ROZ_EX_CHECK(child(*q.left));
      if (auto* array = std::get_if<Box<Expr>>(&q.right.node)) ROZ_EX_CHECK(child(**array));
      break;
    }
    // The window stage evaluates arguments and keys per input row through
    // the slots; a frame offset that waits for a row is refused there.
    case ExprKind::WindowFunction: ROZ_EX_CHECK(for_each_window_expr(e.as<Expr::WindowFunction>(), child)); break;
    default: break;
  }
  if (!is_subquery_node(e)) return {};
  HoistedSubquery h;
  ROZ_EX_TRY(positions, subquery_outer_positions(executor_.context().schema(), executor_.ctes(), e, chain_,
                                                 executor_.context().cancel()));
  if (positions) h.outer_positions = std::move(*positions);
  h.cacheable = h.outer_positions.empty() || !find_volatile_call(e).has_value();
  if (keyed_enabled && !h.outer_positions.empty()) {
    ROZ_EX_TRY(shape, keyed_subquery_shape(executor_, chain_, e));
    h.keyed = std::move(shape);
  }
  h.subquery = std::move(e);
  e = Expr::InputRef{kHoistedSlotBase + hoisted_.size(), std::nullopt};
  hoisted_.push_back(std::move(h));
  cache_.emplace_back();
  keyed_.emplace_back();
  seeks_.emplace_back();
  return {};
}

std::optional<std::vector<std::size_t>> SubquerySlots::keyed_outer_positions(std::size_t first) const {
  std::vector<std::size_t> out;
  for (std::size_t k = first; k < hoisted_.size(); ++k) {
    if (!hoisted_[k].keyed) return std::nullopt;
    out.insert(out.end(), hoisted_[k].outer_positions.begin(), hoisted_[k].outer_positions.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::optional<Value>, SqlError> SubquerySlots::slot_value(std::uint64_t slot,
                                                                        const EvalContext& context) const {
  if (slot < kHoistedSlotBase || slot - kHoistedSlotBase >= hoisted_.size()) return std::optional<Value>();
  const std::size_t k = slot - kHoistedSlotBase;
  const HoistedSubquery& h = hoisted_[k];
  for (std::size_t p : h.outer_positions) {
    if (p >= context.row.size()) {
      return std::unexpected(SqlError::invalid_value("outer correlation row does not match its schema"));
    }
  }
  if (h.keyed) {
    ROZ_EX_TRY(keyed, keyed_value(k, context));
    if (keyed) return keyed;
  }
  Row key = cache_key(context.row, h.outer_positions);
  const Expr* resolved = nullptr;
  Expr fresh;
  if (auto it = cache_[k].find(key); h.cacheable && it != cache_[k].end()) {
    resolved = &it->second;
  } else {
    note_subquery_run();
    Expr bound = deep_copy(h.subquery);
    if (!h.outer_positions.empty()) {
      OuterRefBinder binder(executor_.context().schema(), executor_.ctes(), chain_, context.row, context.cancel);
      ROZ_EX_CHECK(binder.bind_expr(bound));
    }
    ROZ_EX_TRY(rewritten, rewrite_expr(bound, run_every_subquery(executor_)));
    if (h.cacheable) {
      resolved = &cache_[k].insert_or_assign(std::move(key), std::move(rewritten)).first->second;
    } else {
      fresh = std::move(rewritten);
      resolved = &fresh;
    }
  }
  ROZ_EX_TRY(value, evaluate(*resolved, EvalFrame(context, this)));
  return std::optional<Value>(std::move(value));
}

std::expected<std::optional<Value>, SqlError> SubquerySlots::keyed_value(std::size_t k,
                                                                        const EvalContext& context) const {
  const HoistedSubquery& h = hoisted_[k];
  if (!keyed_[k] && h.keyed->key_seek) {
    ROZ_EX_TRY(sought, seek_value(k, context));
    if (sought) return sought;
  }
  if (!keyed_[k]) {
    ROZ_EX_TRY(built, KeyedSubquery::build(executor_, *h.keyed));
    keyed_[k] = std::move(built);
  }
  const KeyedSubquery& lookup = *keyed_[k];
  if (h.keyed->scalar) return lookup.scalar_answer(context.row, *h.keyed);
  if (h.keyed->residual) {
    ROZ_EX_TRY(answer, lookup.exists_with_residual(context.row, *h.keyed, executor_, chain_));
    return std::optional<Value>(std::move(answer));
  }
  if (const auto* in = h.subquery.get_if<Expr::InSubquery>()) {
    ROZ_EX_TRY(x, evaluate(*in->expr, EvalFrame(context, this)));
    ROZ_EX_TRY(answer, lookup.in_answer(context.row, *in->expr, std::move(x), *context.resolver));
    return std::optional<Value>(std::move(answer));
  }
  ROZ_EX_TRY(answer, lookup.answer(context.row, Value(), std::nullopt));
  return std::optional<Value>(std::move(answer));
}

std::expected<std::optional<Value>, SqlError> SubquerySlots::seek_value(std::size_t k,
                                                                       const EvalContext& context) const {
  txn::ReadTxn* read = executor_.context().read_txn();
  if (read == nullptr) return std::optional<Value>();
  const HoistedSubquery& h = hoisted_[k];
  std::optional<KeyedSeek>& seek = seeks_[k];
  if (!seek) {
    ROZ_EX_TRY(started, KeyedSeek::start(*read, *h.keyed));
    seek = std::move(started);
  }
  const auto key = seek->take(*h.keyed, context.row);
  if (!key) return std::optional<Value>();
  if (h.keyed->scalar) {
    ROZ_EX_TRY(value, seek->scalar(*h.keyed, *key, context.cancel));
    return std::optional<Value>(std::move(value));
  }
  if (const auto* in = h.subquery.get_if<Expr::InSubquery>()) {
    ROZ_EX_TRY(x, evaluate(*in->expr, EvalFrame(context, this)));
    const auto collation = in_operand_collation(*in->expr, x, *context.resolver, h.keyed->in_collation);
    ROZ_EX_TRY(value, seek->in(*h.keyed, *key, x, collation));
    return std::optional<Value>(std::move(value));
  }
  ROZ_EX_TRY(value, seek->exists(*h.keyed, *key));
  return std::optional<Value>(std::move(value));
}

}  // namespace roz::sql
