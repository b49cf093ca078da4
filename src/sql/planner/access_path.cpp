#include "sql/planner/access_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sql/convert/expr_tree_walk.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/predicates.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/planner/index_candidates.h"
#include "sql/types/cast.h"

namespace roz::sql {
namespace {

// 2^63 as a double: the first real past the INTEGER range.
constexpr double kTwoPow63 = 9223372036854775808.0;
// From 2^53 on, neighbouring integers share a double, and an INTEGER is
// compared with a REAL as its nearest double: a bound moved to an exact
// integer there would keep or drop rows the WHERE does not.
constexpr double kTwoPow53 = 9007199254740992.0;

std::optional<std::int64_t> real_to_integer(double r) {
  if (!(r >= -kTwoPow63 && r < kTwoPow63)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

std::optional<std::pair<BinOp, Value>> coerce_to_integer_key(BinOp op, double r) {
  if (!std::isfinite(r)) return std::nullopt;
  switch (op) {
    case BinOp::Eq: {
      // Only a real that stands for exactly one integer can match a key.
      auto b = real_to_integer(r);
      if (!b || static_cast<double>(*b) != r) return std::nullopt;
      if (*b > std::numeric_limits<std::int64_t>::min() && static_cast<double>(*b - 1) == r) return std::nullopt;
      if (*b < std::numeric_limits<std::int64_t>::max() && static_cast<double>(*b + 1) == r) return std::nullopt;
      return std::pair{BinOp::Eq, Value::integer(*b)};
    }
    case BinOp::Lt:
    case BinOp::GtEq: {
      if (std::fabs(r) >= kTwoPow53) return std::nullopt;
      auto c = real_to_integer(std::ceil(r));
      if (!c) return std::nullopt;
      return std::pair{op, Value::integer(*c)};
    }
    case BinOp::Gt:
    case BinOp::LtEq: {
      if (std::fabs(r) >= kTwoPow53) return std::nullopt;
      auto f = real_to_integer(std::floor(r));
      if (!f || *f == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
      return std::pair{op == BinOp::Gt ? BinOp::GtEq : BinOp::Lt, Value::integer(*f + 1)};
    }
    default: return std::nullopt;
  }
}

std::optional<std::pair<BinOp, Value>> coerce_to_real_key(BinOp op, double r) {
  if (std::isnan(r)) return std::nullopt;
  if (r != 0.0) return std::pair{op, Value::real(r)};
  // Both zeros must fall on the right side of the bound in key order.
  switch (op) {
    case BinOp::Lt:
    case BinOp::GtEq: return std::pair{op, Value::real(-0.0)};
    case BinOp::Gt:
    case BinOp::LtEq: return std::pair{op, Value::real(0.0)};
    default: return std::nullopt;
  }
}

std::vector<std::uint8_t> encode_keys(std::span<const Value> values) {
  std::vector<std::uint8_t> out;
  for (const Value& v : values) encode_key_value(v, out);
  return out;
}

const Expr* column_operand(const Expr& e) {
  return e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>() ? &e : nullptr;
}

bool is_literal_or_parameter(const Expr& e) { return e.is<Expr::Literal>() || e.is<Expr::Parameter>(); }

// Step 3: every primary-key column fixed by an equality.
std::optional<AccessPath> pk_lookup(const TableSchema& table, const WhereTerms& w) {
  const auto& key = table.primary_key();
  std::vector<std::optional<Value>> slots(key.size());
  for (const auto& term : w.terms) {
    if (!term || term->op != BinOp::Eq) continue;
    for (std::size_t k = 0; k < key.size(); ++k) {
      if (key[k] != term->column) continue;
      auto coerced = coerce_key_constant(table.columns()[term->column].data_type, BinOp::Eq, term->value);
      slots[k] = coerced ? std::optional<Value>(std::move(coerced->second)) : std::nullopt;
    }
  }
  AccessPath::PkLookup lookup;
  for (auto& slot : slots) {
    if (!slot) return std::nullopt;
    lookup.key_values.push_back(std::move(*slot));
  }
  bool every_conjunct_keyed = w.conjuncts.size() == key.size();
  for (const auto& term : w.terms) {
    const bool on_key = term && term->op == BinOp::Eq &&
                        std::find(key.begin(), key.end(), term->column) != key.end();
    every_conjunct_keyed = every_conjunct_keyed && on_key;
  }
  lookup.covers_where = every_conjunct_keyed;
  return AccessPath{std::move(lookup)};
}

bool prefix_key_type(const ColumnDef& column);

// A one-column key in a non-negated list of constants, tried before the
// range; or, with `prefixes`, the first column of a longer key, each value a
// prefix walked. NULLs match no key and are left out; an element the key
// cannot hold exactly leaves the choice to the other paths.
std::optional<AccessPath> pk_in_list(const TableSchema& table, const WhereTerms& w, bool prefixes) {
  const std::uint16_t key = table.primary_key().front();
  const DataType& type = table.columns()[key].data_type;
  if (prefixes && !prefix_key_type(table.columns()[key])) return std::nullopt;
  for (const Expr* conjunct : w.conjuncts) {
    const auto* in = conjunct->get_if<Expr::InList>();
    if (in == nullptr || in->negated || !column_operand(*in->expr)) continue;
    const auto column = operand_column(table, *in->expr);
    if (!column || *column != key) continue;
    AccessPath::PkLookupSet set;
    set.prefixes = prefixes;
    bool usable = true;
    for (const Expr& element : in->list) {
      auto value = constant_for_column(element, type);
      if (!value) {
        usable = false;
        break;
      }
      if (value->is_null()) continue;
      auto coerced = coerce_key_constant(type, BinOp::Eq, *value);
      if (!coerced || (prefixes && coerced->second.data_type() != type)) {
        usable = false;
        break;
      }
      std::vector<std::uint8_t> encoded;
      encode_key_value(coerced->second, encoded);
      set.keys.push_back(std::move(encoded));
    }
    if (!usable) continue;
    std::sort(set.keys.begin(), set.keys.end());
    set.keys.erase(std::unique(set.keys.begin(), set.keys.end()), set.keys.end());
    // Long lists would otherwise be compared item by item on every row.
    for (const Expr* other : w.conjuncts) {
      if (other == conjunct) continue;
      set.residual = set.residual ? Expr::binary(std::move(*set.residual), BinOp::And, other->clone()) : other->clone();
    }
    return AccessPath{std::move(set)};
  }
  return std::nullopt;
}

bool is_between_on(const TableSchema& table, const Expr& conjunct, std::uint16_t column) {
  const auto* between = conjunct.get_if<Expr::Between>();
  if (!between || between->negated) return false;
  const auto c = operand_column(table, *between->expr);
  if (!c || *c != column) return false;
  const DataType type = table.columns()[column].data_type;
  return constant_for_column(*between->low, type) && constant_for_column(*between->high, type);
}

// Step 5: a range of a one-column primary key; a result ends the planning.
std::optional<AccessPath> pk_range(const TableSchema& table, const Expr& where, const WhereTerms& w) {
  const std::uint16_t key = table.primary_key().front();
  bool covers = true;
  for (std::size_t i = 0; i < w.conjuncts.size(); ++i) {
    const auto& term = w.terms[i];
    const bool range_on_key = term && term->op != BinOp::Eq && term->column == key;
    covers = covers && (range_on_key || is_between_on(table, *w.conjuncts[i], key));
  }
  const ColumnDef& column = table.columns()[key];
  if (!is_plain_key_column(column)) return std::nullopt;
  AccessPath::PkRangeScan range;
  range.covers_where = covers;
  for (const KeyTerm& term : w.range_terms) {
    if (term.column != key) continue;
    auto coerced = coerce_key_constant(column.data_type, term.op, term.value);
    if (!coerced) return std::nullopt;
    range.bounds.push_back({coerced->first, std::move(coerced->second)});
  }
  if (range.bounds.empty()) return std::nullopt;
  for (const RangeBound& bound : range.bounds) {
    if (bound.op != BinOp::Gt && bound.op != BinOp::GtEq) continue;
    std::vector<std::uint8_t> encoded;
    encode_key_value(bound.value, encoded);
    if (encoded > range.start_key) range.start_key = std::move(encoded);
  }
  if (!range.covers_where) {
    if (auto index = range_extending_index(table, where, w, range)) return index;
  }
  return AccessPath{std::move(range)};
}

bool prefix_key_type(const ColumnDef& column) {
  switch (column.data_type.kind) {
    case ValueKind::Integer:
    case ValueKind::Blob:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp: return true;
    case ValueKind::Text: return column.collation == Collation::Binary;
    default: return false;
  }
}

// Step 7: the leading primary-key columns fixed by plain equalities.
std::optional<AccessPath::PkPrefixScan> pk_prefix(const TableSchema& table, const WhereTerms& w) {
  AccessPath::PkPrefixScan prefix;
  for (std::uint16_t key : table.primary_key()) {
    const KeyTerm* found = nullptr;
    for (std::size_t i = 0; i < w.conjuncts.size() && !found; ++i) {
      const auto& term = w.terms[i];
      if (!term || term->op != BinOp::Eq || term->column != key) continue;
      const auto& b = w.conjuncts[i]->as<Expr::BinaryOp>();
      const bool plain = (column_operand(*b.left) && is_literal_or_parameter(*b.right)) ||
                         (column_operand(*b.right) && is_literal_or_parameter(*b.left));
      if (plain) found = &*term;
    }
    const ColumnDef& column = table.columns()[key];
    if (!found || !prefix_key_type(column) || found->value.data_type() != column.data_type) break;
    prefix.prefix_values.push_back(found->value);
  }
  if (prefix.prefix_values.empty() || prefix.prefix_values.size() == table.primary_key().size()) return std::nullopt;
  prefix.prefix_key = encode_keys(prefix.prefix_values);
  return prefix;
}

}  // namespace

std::vector<const Expr*> split_conjuncts(const Expr& expr) {
  std::vector<const Expr*> out;
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    const auto* b = e->get_if<Expr::BinaryOp>();
    if (b && b->op == BinOp::And) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// The nodes a folded expression may hold: parameters change between runs
// of a cached plan, and a bound value carries a collation the folded value
// would lose.
bool foldable_node(const Expr& node) {
  switch (node.kind()) {
    case ExprKind::Literal:
    case ExprKind::BinaryOp:
    case ExprKind::UnaryOp:
    case ExprKind::IsNull:
    case ExprKind::IsNotNull:
    case ExprKind::Function:
    case ExprKind::InList:
    case ExprKind::Between:
    case ExprKind::IsDistinctFrom:
    case ExprKind::Like:
    case ExprKind::Case:
    case ExprKind::Coalesce:
    case ExprKind::Cast: return true;
    default: return false;
  }
}

bool is_foldable_constant(const Expr& e) {
  if (e.is<Expr::Literal>() || !foldable_node(e) || !is_bound_deterministic(e) || explicit_collation(e)) {
    return false;
  }
  bool foldable = true;
  walk_expr_tree(
      e,
      [&](const Expr& node) {
        if (foldable_node(node)) return WalkAction::Continue;
        foldable = false;
        return WalkAction::Stop;
      },
      [&](const SelectStmt&) {
        foldable = false;
        return WalkAction::Stop;
      });
  return foldable;
}

std::optional<Value> constant_value(const Expr& operand) {
  if (const auto* literal = operand.get_if<Expr::Literal>()) return literal->value;
  if (const auto* parameter = operand.get_if<Expr::Parameter>()) {
    const auto params = statement_parameters();
    if (parameter->number == 0 || parameter->number > params.size()) return std::nullopt;
    return params[parameter->number - 1];
  }
  if (((operand.is<Expr::Function>() || operand.is<Expr::Cast>()) && is_bound_deterministic(operand)) ||
      is_foldable_constant(operand)) {
    EvalContext context;
    auto value = evaluate(operand, context);
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

std::optional<Value> constant_for_column(const Expr& operand, DataType type) {
  if (const Value* text = untyped_text_literal(operand); text && reads_untyped_text(type.kind)) {
    auto typed = cast_untyped_text(*text, type);
    if (!typed) return std::nullopt;
    return std::move(*typed);
  }
  return constant_value(operand);
}

std::optional<std::pair<BinOp, Value>> coerce_key_constant(DataType column_type, BinOp op, const Value& value) {
  if (value.contains_interval()) return std::nullopt;
  switch (column_type.kind) {
    case ValueKind::Integer:
      if (value.kind() == ValueKind::Integer) return std::pair{op, value};
      if (value.kind() == ValueKind::Real) return coerce_to_integer_key(op, value.as_real());
      return std::nullopt;
    case ValueKind::Real:
      if (value.kind() == ValueKind::Integer) return coerce_to_real_key(op, static_cast<double>(value.as_integer()));
      if (value.kind() == ValueKind::Real) return coerce_to_real_key(op, value.as_real());
      return std::nullopt;
    default:
      if (value.data_type() != column_type) return std::nullopt;
      return std::pair{op, value};
  }
}

bool is_plain_key_column(const ColumnDef& column) {
  switch (column.data_type.kind) {
    case ValueKind::Text: return column.collation == Collation::Binary;
    case ValueKind::Interval: return column.collation != Collation::IntervalLength;
    default: return true;
  }
}

std::optional<std::uint16_t> operand_column(const TableSchema& table, const Expr& operand) {
  if (const auto* c = operand.get_if<Expr::Column>()) return table.find_column(c->name);
  if (const auto* q = operand.get_if<Expr::QualifiedColumn>()) return table.find_column(q->column);
  return std::nullopt;
}

AccessPath plan_table_access(const TableSchema& table, const Expr* where, bool allow_inverted) {
  if (where == nullptr) return AccessPath{AccessPath::FullScan{}};
  const WhereTerms w = collect_where_terms(table, *where);
  const auto& key = table.primary_key();
  const bool plain_key = !key.empty() && std::all_of(key.begin(), key.end(), [&](std::uint16_t k) {
    return is_plain_key_column(table.columns()[k]);
  });
  if (plain_key) {
    if (auto lookup = pk_lookup(table, w)) return std::move(*lookup);
  }
  if (key.size() == 1 && plain_key) {
    if (auto set = pk_in_list(table, w, false)) return std::move(*set);
  }
  if (key.size() == 1) {
    if (auto range = pk_range(table, *where, w)) return std::move(*range);
  }
  if (allow_inverted) {
    if (auto inverted = plan_select_inverted(table, *where)) return std::move(*inverted);
  }
  std::optional<AccessPath::PkPrefixScan> prefix;
  if (!key.empty()) {
    prefix = pk_prefix(table, w);
    if (prefix && prefix->prefix_values.size() == w.conjuncts.size()) return AccessPath{std::move(*prefix)};
  }
  if (auto index = best_index_candidate(table, *where, w)) return std::move(*index);
  if (prefix) return AccessPath{std::move(*prefix)};
  if (key.size() > 1 && plain_key) {
    if (auto set = pk_in_list(table, w, true)) return std::move(*set);
  }
  return AccessPath{AccessPath::FullScan{}};
}

WhereTerms collect_where_terms(const TableSchema& table, const Expr& where) {
  WhereTerms w;
  w.conjuncts = split_conjuncts(where);
  for (const Expr* conjunct : w.conjuncts) {
    std::optional<KeyTerm> term;
    const auto* b = conjunct->get_if<Expr::BinaryOp>();
    if (b && b->op >= BinOp::Eq && b->op <= BinOp::GtEq && b->op != BinOp::NotEq) {
      if (column_operand(*b->left)) {
        if (auto column = operand_column(table, *b->left)) {
          if (auto value = constant_for_column(*b->right, table.columns()[*column].data_type)) {
            term = KeyTerm{std::move(*value), *column, b->op};
          }
        }
      } else if (column_operand(*b->right)) {
        if (auto column = operand_column(table, *b->right)) {
          if (auto value = constant_for_column(*b->left, table.columns()[*column].data_type)) {
            BinOp mirrored = b->op;
            switch (b->op) {
              case BinOp::Lt: mirrored = BinOp::Gt; break;
              case BinOp::Gt: mirrored = BinOp::Lt; break;
              case BinOp::LtEq: mirrored = BinOp::GtEq; break;
              case BinOp::GtEq: mirrored = BinOp::LtEq; break;
              default: break;
            }
            term = KeyTerm{std::move(*value), *column, mirrored};
          }
        }
      }
    }
    if (term && term->op != BinOp::Eq) w.range_terms.push_back(*term);
    w.terms.push_back(std::move(term));
  }
  // The conjuncts are the AND tree's leaves left first, so its BETWEENs come
  // in the same order.
  for (const Expr* conjunct : w.conjuncts) {
    const auto* between = conjunct->get_if<Expr::Between>();
    if (!between || between->negated) continue;
    const auto column = operand_column(table, *between->expr);
    if (!column) continue;
    const DataType type = table.columns()[*column].data_type;
    auto low = constant_for_column(*between->low, type);
    auto high = constant_for_column(*between->high, type);
    if (!low || !high) continue;
    w.range_terms.push_back(KeyTerm{std::move(*low), *column, BinOp::GtEq});
    w.range_terms.push_back(KeyTerm{std::move(*high), *column, BinOp::LtEq});
  }
  return w;
}

}  // namespace roz::sql
