#include "sql/planner/index_candidates.h"

#include <algorithm>

#include "sql/encoding/key_encoding.h"
#include "sql/eval/collation_rules.h"
#include "sql/json/gin_lookup.h"
#include "sql/schema/index_fill.h"
#include "sql/stmt/expr_key.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"
#include "sql/types/ordering.h"

namespace roz::sql {
namespace {

bool is_plain_btree(const IndexDef& index) { return index.kind.tag() == IndexKind::kBTreeTag; }

bool all_column_keys(const IndexDef& index) {
  return std::all_of(index.keys.begin(), index.keys.end(),
                     [](const IndexKey& k) { return std::holds_alternative<IndexKeyColumn>(k); });
}

// The key value of a constant under an index key: coerced to the column's
// type with the operator, then brought to the key's equality rule. An
// interval under the interval rule is only normalised.
std::optional<std::pair<BinOp, Value>> index_key_constant(const ColumnDef& column, const IndexKeyColumn& key,
                                                          BinOp op, const Value& value) {
  const auto rule = static_cast<std::uint8_t>(key.collation);
  if (key.collation == Collation::IntervalLength && value.kind() == ValueKind::Interval) {
    return std::pair{op, normalize_for_equality(value, rule)};
  }
  auto coerced = coerce_key_constant(column.data_type, op, value);
  if (!coerced) return std::nullopt;
  coerced->second = normalize_for_equality(coerced->second, rule);
  return coerced;
}

std::optional<IndexCandidate> expression_candidate(const TableSchema& table, const IndexDef& index,
                                                   const WhereTerms& w) {
  const auto* key = std::get_if<IndexKeyExpression>(&index.keys.front());
  if (key == nullptr || !key->expr) return std::nullopt;
  const Expr& key_expr = *key->expr;
  bool has_parameter = false;
  contains_parameter(key_expr, has_parameter);
  const auto key_type = simple_result_type(key_expr);
  if (has_parameter || !key_type) return std::nullopt;
  const bool numeric = key_type->kind != ValueKind::Text;
  const ExprKey key_shape = ExprKey::from_expr(key_expr);
  auto matches = [&](const Expr& side) {
    if (numeric || explicit_collation(side) || explicit_collation(key_expr)) return exprs_render_equal(side, key_expr);
    return ExprKey::eq(ExprKey::from_expr(side), key_shape);
  };
  for (const Expr* conjunct : w.conjuncts) {
    const auto* b = conjunct->get_if<Expr::BinaryOp>();
    if (!b || b->op != BinOp::Eq) continue;
    const Expr* constant = nullptr;
    auto fixed = [](const Expr& side) {
      return side.is<Expr::Literal>() || side.is<Expr::Parameter>() || is_foldable_constant(side);
    };
    if (fixed(*b->right) && matches(*b->left)) {
      constant = b->right.get();
    } else if (fixed(*b->left) && matches(*b->right)) {
      constant = b->left.get();
    } else {
      continue;
    }
    auto value = constant_for_column(*constant, *key_type);
    if (!value) return std::nullopt;
    auto coerced = coerce_key_constant(*key_type, BinOp::Eq, *value);
    if (!coerced) return std::nullopt;
    if (coerced->second.kind() == ValueKind::Text && comparison_collation(*b->left, *b->right, *table.resolver())) {
      continue;
    }
    IndexCandidate candidate;
    candidate.scan.index_name = index.name;
    candidate.scan.btree_name = index_tree_name(table.name, index.name);
    encode_key_value(coerced->second, candidate.scan.prefix_key);
    candidate.scan.prefix_len = 1;
    candidate.scan.unique = index.unique;
    candidate.score = IndexScore{1, false, index.unique};
    return candidate;
  }
  return std::nullopt;
}

// A constant that fails to give terms plans no lookup; the filter then
// reports the error on the rows.
std::optional<std::vector<std::vector<std::uint8_t>>> gin_search_terms(const Value& constant, std::uint8_t op_class) {
  auto lookup = json::gin_containment_lookup(constant, op_class, nullptr);
  if (!lookup) return std::nullopt;
  return json::single_term_groups(*lookup);
}

// @@ matches a TEXT column through its english tsvector, whose lexemes only
// an english index holds.
bool fts_index_matches_column(const TableSchema& table, std::uint16_t column, const IndexDef& index) {
  return table.columns()[column].data_type.kind != ValueKind::Text || index.kind.param() == IndexKind::kFtsEnglish;
}

}  // namespace

const IndexDef* index_named(const TableSchema& table, std::string_view name) {
  for (const IndexDef& index : table.indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

std::optional<IndexCandidate> plan_index_scan(const TableSchema& table, const IndexDef& index,
                                              const WhereTerms& w) {
  if (index.keys.empty() || !all_column_keys(index)) return std::nullopt;
  IndexCandidate candidate;
  AccessPath::IndexScan& scan = candidate.scan;
  for (const IndexKey& k : index.keys) scan.key_columns.push_back(std::get<IndexKeyColumn>(k).position);
  std::vector<Value> prefix;
  std::vector<bool> used(w.terms.size(), false);
  for (const IndexKey& k : index.keys) {
    const auto& key = std::get<IndexKeyColumn>(k);
    const ColumnDef& column = table.columns()[key.position];
    if (key.collation != column.collation) break;
    bool fixed = false;
    for (std::size_t i = 0; i < w.terms.size() && !fixed; ++i) {
      const auto& term = w.terms[i];
      if (used[i] || !term || term->op != BinOp::Eq || term->column != key.position) continue;
      auto value = index_key_constant(column, key, BinOp::Eq, term->value);
      if (!value) continue;
      used[i] = true;
      prefix.push_back(std::move(value->second));
      fixed = true;
    }
    if (fixed) continue;
    for (const KeyTerm& term : w.range_terms) {
      if (term.column != key.position) continue;
      auto bound = index_key_constant(column, key, term.op, term.value);
      if (!bound) return std::nullopt;
      scan.bounds.push_back({bound->first, std::move(bound->second)});
    }
    break;
  }
  if (prefix.empty() && scan.bounds.empty()) return std::nullopt;
  scan.index_name = index.name;
  scan.btree_name = index_tree_name(table.name, index.name);
  for (const Value& v : prefix) encode_key_value(v, scan.prefix_key);
  scan.prefix_len = prefix.size();
  scan.unique = index.unique;
  candidate.score = IndexScore{scan.prefix_len, !scan.bounds.empty(), index.unique};
  return candidate;
}

bool partial_predicate_implied(const Expr* predicate, const Expr& where, std::span<const Expr* const> conjuncts) {
  if (predicate == nullptr) return true;
  if (exprs_render_equal(*predicate, where)) return true;
  for (const Expr* conjunct : conjuncts) {
    if (exprs_render_equal(*predicate, *conjunct)) return true;
  }
  const auto* not_null = predicate->get_if<Expr::IsNotNull>();
  const auto* column = not_null ? not_null->expr->get_if<Expr::Column>() : nullptr;
  if (column == nullptr) return false;
  auto names_column = [&](const Expr& e) {
    const auto* c = e.get_if<Expr::Column>();
    return c != nullptr && equals_ignoring_ascii_case(c->name, column->name);
  };
  for (const Expr* conjunct : conjuncts) {
    if (const auto* n = conjunct->get_if<Expr::IsNotNull>(); n && names_column(*n->expr)) return true;
    const auto* b = conjunct->get_if<Expr::BinaryOp>();
    if (b && b->op >= BinOp::Eq && b->op <= BinOp::GtEq && (names_column(*b->left) || names_column(*b->right))) {
      return true;
    }
  }
  return false;
}

std::optional<AccessPath> best_index_candidate(const TableSchema& table, const Expr& where, const WhereTerms& w) {
  std::optional<IndexCandidate> best;
  auto offer = [&](std::optional<IndexCandidate> c) {
    if (c && (!best || c->score > best->score)) best = std::move(c);
  };
  for (const IndexDef& index : table.indexes) {
    if (!is_plain_btree(index) || index.keys.empty()) continue;
    if (!partial_predicate_implied(index.predicate_expr.get(), where, w.conjuncts)) continue;
    if (all_column_keys(index)) offer(plan_index_scan(table, index, w));
    if (std::holds_alternative<IndexKeyExpression>(index.keys.front())) offer(expression_candidate(table, index, w));
  }
  if (!best) return std::nullopt;
  return AccessPath{std::move(best->scan)};
}

std::optional<AccessPath> range_extending_index(const TableSchema& table, const Expr& where, const WhereTerms& w,
                                                const AccessPath::PkRangeScan& range) {
  std::optional<IndexCandidate> best;
  for (const IndexDef& index : table.indexes) {
    if (!is_plain_btree(index)) continue;
    if (!partial_predicate_implied(index.predicate_expr.get(), where, w.conjuncts)) continue;
    auto candidate = plan_index_scan(table, index, w);
    if (!candidate || candidate->scan.prefix_len == 0) continue;
    if (!index_next_key_is_primary_key(table, AccessPath{candidate->scan})) continue;
    const auto& bounds = candidate->scan.bounds;
    if (bounds.size() != range.bounds.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      same = same && bounds[i].op == range.bounds[i].op && bounds[i].value.eq(range.bounds[i].value);
    }
    if (same && (!best || candidate->score > best->score)) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return AccessPath{std::move(best->scan)};
}

bool index_next_key_is_primary_key(const TableSchema& table, const AccessPath& path) {
  const auto* scan = path.get_if<AccessPath::IndexScan>();
  if (scan == nullptr || table.primary_key().size() != 1) return false;
  const IndexDef* index = index_named(table, scan->index_name);
  if (index == nullptr || !is_plain_btree(*index) || !all_column_keys(*index)) return false;
  if (scan->prefix_len >= index->keys.size()) return false;
  const auto& next = std::get<IndexKeyColumn>(index->keys[scan->prefix_len]);
  const std::uint16_t key = table.primary_key().front();
  return next.position == key && next.collation == Collation::Binary &&
         table.columns()[key].collation == Collation::Binary;
}

namespace {

// The inverted scan for one conjunct of the WHERE that is column @>
// constant (GIN) or column @@ tsquery (full text) over an index of the
// column; with `others` the WHERE has more conditions, tested on each row.
std::optional<AccessPath> inverted_for(const TableSchema& table, const Expr& conjunct, const Expr& where,
                                       bool others) {
  const auto* b = conjunct.get_if<Expr::BinaryOp>();
  if (!b || (b->op != BinOp::JsonContains && b->op != BinOp::JsonPathMatch)) return std::nullopt;
  if (!b->left->is<Expr::Column>() && !b->left->is<Expr::QualifiedColumn>()) return std::nullopt;
  const auto column = operand_column(table, *b->left);
  if (!column) return std::nullopt;
  auto constant = constant_for_column(*b->right, table.columns()[*column].data_type);
  if (!constant) return std::nullopt;
  const IndexDef* deciding = nullptr;
  for (const IndexDef& index : table.indexes) {
    if (is_plain_btree(index)) continue;
    const auto first = std::find_if(index.keys.begin(), index.keys.end(), [](const IndexKey& k) {
      return std::holds_alternative<IndexKeyColumn>(k);
    });
    if (first == index.keys.end() || std::get<IndexKeyColumn>(*first).position != *column) continue;
    if (index.predicate_expr) continue;
    deciding = &index;
    break;
  }
  if (deciding == nullptr) return std::nullopt;
  AccessPath::InvertedScan scan;
  const std::uint8_t tag = deciding->kind.tag();
  if (tag == IndexKind::kGinTag && b->op == BinOp::JsonContains) {
    auto terms = gin_search_terms(*constant, deciding->kind.param());
    if (!terms || terms->empty()) return std::nullopt;
    scan.terms = std::move(*terms);
    scan.recheck = true;
  } else if (tag == IndexKind::kFtsTag && b->op == BinOp::JsonPathMatch) {
    if (constant->kind() != ValueKind::TsQuery || !fts_index_matches_column(table, *column, *deciding)) {
      return std::nullopt;
    }
    auto query = fts::decode_tsquery(constant->as_bytes());
    if (!query) return std::nullopt;
    std::set<std::string> lexemes;
    if (!tsquery_required_lexemes(**query, lexemes) || lexemes.empty()) return std::nullopt;
    for (const std::string& lexeme : lexemes) scan.terms.emplace_back(lexeme.begin(), lexeme.end());
    scan.recheck = !tsquery_is_pure_conjunction(**query);
  } else {
    return std::nullopt;
  }
  if (others) scan.recheck = true;
  scan.filter = where.clone();
  scan.btree_name = index_tree_name(table.name, deciding->name);
  scan.kind = tag;
  scan.kind_param = deciding->kind.param();
  scan.column = *column;
  return AccessPath{std::move(scan)};
}

}  // namespace

std::optional<AccessPath> plan_select_inverted(const TableSchema& table, const Expr& where) {
  const std::vector<const Expr*> conjuncts = split_conjuncts(where);
  for (const Expr* conjunct : conjuncts) {
    if (auto path = inverted_for(table, *conjunct, where, conjuncts.size() > 1)) return path;
  }
  return std::nullopt;
}

bool tsquery_required_lexemes(const fts::TsQueryNode& node, std::set<std::string>& out) {
  switch (node.op) {
    case fts::TsQueryOp::Lexeme:
      if (node.prefix) return false;
      out.insert(node.text);
      return true;
    case fts::TsQueryOp::And: {
      const bool left = tsquery_required_lexemes(*node.left, out);
      const bool right = tsquery_required_lexemes(*node.right, out);
      return left || right;
    }
    case fts::TsQueryOp::Phrase: {
      const bool left = tsquery_required_lexemes(*node.left, out);
      const bool right = tsquery_required_lexemes(*node.right, out);
      return left && right;
    }
    case fts::TsQueryOp::Or:
    case fts::TsQueryOp::Not: return false;
  }
  return false;
}

bool tsquery_is_pure_conjunction(const fts::TsQueryNode& node) {
  switch (node.op) {
    case fts::TsQueryOp::Lexeme: return !node.prefix && node.weights == 0;
    case fts::TsQueryOp::And: return tsquery_is_pure_conjunction(*node.left) && tsquery_is_pure_conjunction(*node.right);
    default: return false;
  }
}

}  // namespace roz::sql
