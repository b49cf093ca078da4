#include "sql/executor/subquery/keyed_subquery.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/column_references.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/predicates.h"
#include "sql/eval/volatility.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/group_by.h"
#include "sql/executor/grouping/running_aggregate.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/subquery/correlation_keys.h"
#include "sql/executor/subquery/key_index_seek.h"
#include "sql/executor/subquery/outer_binder.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

using Declined = std::optional<KeyedSubqueryShape>;

// Group numbers hashed and compared by their key values, so that a key can
// be looked up as a span of values.
struct GroupHash {
  using is_transparent = void;
  const std::vector<Row>* keys;
  std::size_t operator()(std::size_t g) const noexcept { return RowHash{}((*keys)[g]); }
  std::size_t operator()(std::span<const Value> key) const noexcept { return RowHash{}(key); }
};
struct GroupEq {
  using is_transparent = void;
  const std::vector<Row>* keys;
  std::span<const Value> of(std::size_t g) const { return (*keys)[g]; }
  std::span<const Value> of(std::span<const Value> key) const { return key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return RowEq{}(of(a), of(b));
  }
};

// Free of anything that would make one read differ from the per-row runs.
bool plain_expression(const Expr& e) {
  return !contains_subquery(e) && !find_volatile_call(e) && !contains_aggregate(e, true);
}

const Expr& without_collate(const Expr& e) {
  const Expr* x = &e;
  while (const auto* c = x->get_if<Expr::Collate>()) x = c->expr.get();
  return *x;
}

// The table columns a scalar item reads (the table's, in order, are
// `columns`); none when a reference is not one of them.
std::optional<std::vector<std::size_t>> item_columns(const Expr& item, std::span<const ColumnDef> columns) {
  const ColumnResolver resolver(columns);
  std::vector<std::size_t> out;
  std::size_t references = 0;
  for_each_column_reference(item, [&](const Expr& e) {
    ++references;
    if (auto p = resolve_column_ref(e, resolver)) out.push_back(*p);
  });
  if (out.size() != references) return std::nullopt;
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Offers index seeks to a shape of one key and nothing else to test over a
// stored table; `wanted` are the columns a seek decodes of the rows it
// finds (none: it reads no row).
std::expected<void, SqlError> offer_key_seek(KeyedSubqueryShape& shape, const CorrelationSplit& split,
                                             const std::vector<std::size_t>* wanted) {
  if (split.view_columns || shape.keys.columns.size() != 1) return {};
  auto index = key_seek_index(*split.table, shape.keys.columns[0].build_position);
  if (!index) return {};
  if (wanted != nullptr) {
    ROZ_EX_TRY(plan, RowDecodePlan::create(*split.table, *wanted));
    shape.seek_plan = std::make_shared<const RowDecodePlan>(std::move(plan));
  }
  shape.key_seek = std::move(index);
  return {};
}

}  // namespace

void InValues::add(Value v) {
  if (v.is_null()) {
    has_null = true;
  } else {
    values.insert(std::move(v));
  }
}

std::expected<bool, SqlError> InValues::holds(const Value& x, std::optional<Collation> x_collation) const {
  ROZ_EX_TRY(member, eval_in_set(x, values, families, false, false, x_collation));
  return member.kind() == ValueKind::Boolean && member.as_boolean();
}

Value in_verdict(bool any_row, bool x_null, bool member, bool any_null, bool negated) {
  if (!any_row) return Value::boolean(negated);
  if (x_null) return Value::null();
  if (member) return Value::boolean(!negated);
  return any_null ? Value::null() : Value::boolean(negated);
}

std::optional<Collation> in_operand_collation(const Expr& left, const Value& x, const ColumnResolver& resolver,
                                              Collation column) {
  // Only a TEXT operand is compared under a collation.
  if (x.kind() != ValueKind::Text) return std::nullopt;
  std::optional<Collation> collation = expression_collation(left, resolver);
  if (!collation) collation = column;
  if (collation != Collation::NoCase && collation != Collation::Rtrim) collation.reset();
  return collation;
}

std::expected<Value, SqlError> ScalarOverRows::operator()(std::span<const Row> rows, const KeyedSubqueryShape& shape,
                                                          const ColumnResolver& resolver,
                                                          const json::CancelFlag* cancel) {
  const Expr& item = shape.scalar->columns[0].as<SelectColumn::ExprItem>().expr;
  if (shape.aggregate) {
    // An item that is one aggregate call is folded over the group's rows
    // directly, to the value the grouping stage gives; on an error the
    // grouping stage runs, since its error is the one to report. The fresh
    // state points into the item, so it is made again for another one.
    if (made_for_ != &item) {
      fresh_ = RunningAggregate::for_call(item, resolver);
      made_for_ = &item;
    }
    if (fresh_) {
      RunningAggregate running = *fresh_;
      bool added = true;
      for (const Row& row : rows) {
        auto step = running.add(row, resolver, cancel);
        if (!step && step.error().is_interrupted()) return std::unexpected(std::move(step.error()));
        if (!step) {
          added = false;
          break;
        }
      }
      if (added) {
        auto value = running.finish(cancel);
        if (value || value.error().is_interrupted()) return value;
      }
    }
    ROZ_EX_TRY(result, execute_group_by(rows, shape.columns, *shape.scalar, cancel, nullptr));
    if (result.rows.size() > 1) return std::unexpected(SqlError::subquery_multiple_rows());
    return result.rows.empty() ? Value::null() : std::move(result.rows[0][0]);
  }
  if (rows.empty()) return Value::null();
  if (rows.size() > 1) return std::unexpected(SqlError::subquery_multiple_rows());
  return evaluate(item, row_context(resolver, rows[0], cancel));
}

std::expected<std::optional<KeyedSubqueryShape>, SqlError> keyed_subquery_shape(const SelectExecutor& executor,
                                                                               const ScopeChain& chain,
                                                                               const Expr& node) {
  const SelectStmt* inner = nullptr;
  KeyedSubqueryShape shape;
  if (const auto* exists = node.get_if<Expr::Exists>()) {
    inner = exists->subquery.get();
    shape.negated = exists->negated;
  } else if (const auto* in = node.get_if<Expr::InSubquery>()) {
    inner = in->subquery.get();
    shape.negated = in->negated;
    shape.in = true;
  } else if (const auto* scalar = node.get_if<Expr::ScalarSubquery>()) {
    inner = scalar->subquery.get();
  } else {
    return Declined();
  }
  const bool is_scalar = node.is<Expr::ScalarSubquery>();
  if (is_scalar) {
    const auto* item = inner->columns.size() == 1 ? inner->columns[0].get_if<SelectColumn::ExprItem>() : nullptr;
    if (item == nullptr || inner->distinct || contains_subquery(item->expr) || find_volatile_call(item->expr)) {
      return Declined();
    }
    shape.aggregate = contains_aggregate(item->expr, false);
    // Window calls are left to the per-row path.
    if (!shape.aggregate && contains_aggregate(item->expr, true)) return Declined();
  }
  if (!inner->group_by.empty() || inner->having || !inner->order_by.empty() || inner->limit || inner->offset ||
      !inner->where_clause || !plain_expression(*inner->where_clause) || inner->columns.empty()) {
    return Declined();
  }
  if (shape.in && inner->columns.size() != 1) return Declined();
  ROZ_EX_TRY(split, split_correlation(executor.context(), executor.ctes(), *inner, chain, true));
  if (!split || split->keys.columns.empty()) return Declined();
  if (!split->correlated_residual.empty()) {
    if (shape.in || is_scalar) return Declined();
    std::vector<Expr> residual;
    for (const Expr* conjunct : split->correlated_residual) residual.push_back(deep_copy(*conjunct));
    shape.residual = star_query(*inner, join_conjuncts(std::move(residual)));
    append_qualified_columns(shape.columns, split->binding, *split->table);
  }
  if (is_scalar) {
    SelectStmt item;
    item.columns.push_back(deep_copy(inner->columns[0]));
    item.from = split->binding;
    shape.scalar = std::move(item);
    append_qualified_columns(shape.columns, split->binding, *split->table);
    const bool filtered = !split->inner_filter.empty();
    shape.read = star_query(*inner, join_conjuncts(std::move(split->inner_filter)));
    shape.keys = std::move(split->keys);
    // Rows are decoded with the columns the item reads, else whole, but not
    // with VIRTUAL columns the item may not read: computing one could fail
    // where the per-row run never computes it.
    auto wanted = item_columns(shape.scalar->columns[0].as<SelectColumn::ExprItem>().expr, shape.columns);
    if (!wanted && !split->table->has_virtual_columns()) {
      wanted.emplace(split->table->columns().size());
      std::iota(wanted->begin(), wanted->end(), std::size_t{0});
    }
    if (!filtered && wanted) ROZ_EX_CHECK(offer_key_seek(shape, *split, &*wanted));
    return std::optional<KeyedSubqueryShape>(std::move(shape));
  }
  // Items that could fail or differ when evaluated are left to the per-row
  // path: EXISTS takes *, literals and columns of the table; IN one column.
  std::optional<Expr> in_column;
  for (const SelectColumn& item : inner->columns) {
    if (item.is<SelectColumn::AllColumns>() && !shape.in) continue;
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr || !plain_expression(e->expr)) return Declined();
    if (!shape.in && e->expr.is<Expr::Literal>()) continue;
    const auto position = inner_column_operand(without_collate(e->expr), *split->table, split->binding);
    if (!position) return Declined();
    if (shape.in) {
      in_column = deep_copy(e->expr);
      shape.in_position = *position;
    }
  }
  const bool filtered = !split->inner_filter.empty();
  shape.read = star_query(*inner, join_conjuncts(std::move(split->inner_filter)));
  shape.keys = std::move(split->keys);
  if (!shape.residual && !filtered) {
    const std::vector<std::size_t> in_column_only{shape.in_position};
    ROZ_EX_CHECK(offer_key_seek(shape, *split, shape.in ? &in_column_only : nullptr));
  }
  if (!shape.residual) {
    // Only the keys (and IN's column) are read; they lead the rows.
    auto& columns = shape.read.body.get_if<SelectStmt>()->columns;
    columns.clear();
    for (std::size_t k = 0; k < shape.keys.columns.size(); ++k) {
      JoinKeyPair& pair = shape.keys.columns[k];
      columns.push_back(SelectColumn::ExprItem{
          Expr::QualifiedColumn{split->binding, split->table->columns()[pair.build_position].name}, std::nullopt});
      pair.build_position = k;
    }
  }
  if (in_column) {
    SelectStmt& read = *shape.read.body.get_if<SelectStmt>();
    read.columns.push_back(SelectColumn::ExprItem{std::move(*in_column), std::nullopt});
    const std::vector<std::uint8_t> collations =
        query_output_collations(read, executor.context().schema(), executor.ctes(), read.columns.size());
    shape.in_collation = collation_from_byte(collations.back()).value_or(Collation::Binary);
  }
  return std::optional<KeyedSubqueryShape>(std::move(shape));
}

std::expected<KeyedSubquery, SqlError> KeyedSubquery::build(const SelectExecutor& executor,
                                                           const KeyedSubqueryShape& shape) {
  note_subquery_run();
  const json::CancelFlag* cancel = executor.context().cancel();
  ROZ_EX_TRY(set, executor(*shape.read.body.get_if<SelectStmt>()));
  KeyedSubquery out;
  out.in_ = shape.in;
  out.negated_ = shape.negated;
  out.cancel_ = cancel;
  if (shape.in) {
    out.column_collation_ =
        collation_from_byte(collation_at(set.collations, set.columns.size() - 1)).value_or(Collation::Binary);
  }
  // The groups are keyed by their values as stored: keys equal only under a
  // collation or a cast stay apart and are all offered to a probe.
  out.keys_ = shape.keys;
  for (std::size_t k = 0; k < out.keys_.columns.size(); ++k) out.keys_.columns[k].build_position = k;
  const bool keep_rows = shape.scalar || shape.residual;
  bool integer_keys = shape.keys.columns.size() == 1;
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  for (std::size_t r = 0; r < set.rows.size() && integer_keys; ++r) {
    const Value& v = set.rows[r][shape.keys.columns[0].build_position];
    integer_keys = v.is_null() || v.kind() == ValueKind::Integer;
    if (integer_keys && !v.is_null()) {
      low = std::min(low, v.as_integer());
      high = std::max(high, v.as_integer());
    }
  }
  if (integer_keys) out.integer_groups_.emplace(set.rows.size(), low, high);
  // The groups by their key values, found without copying a row's key.
  const GroupHash hash{&out.group_keys_};
  std::unordered_set<std::size_t, GroupHash, GroupEq> group_of(16, hash, GroupEq{&out.group_keys_});
  Row key(shape.keys.columns.size());
  // Kept rows stay where they are until they are laid out group by group;
  // each one's group, kNoGroup for a row with a NULL key.
  constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> group_of_row;
  if (keep_rows) group_of_row.assign(set.rows.size(), kNoGroup);
  for (std::size_t r = 0; r < set.rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(cancel, r));
    Row& row = set.rows[r];
    bool null_key = false;
    for (std::size_t k = 0; k < key.size(); ++k) {
      Value& v = row[shape.keys.columns[k].build_position];
      null_key = null_key || v.is_null();
      key[k] = std::move(v);
    }
    if (null_key) continue;
    std::size_t g = 0;
    bool added = false;
    if (out.integer_groups_) {
      const std::int64_t i = key[0].as_integer();
      const auto next = static_cast<std::uint32_t>(out.integer_keys_.size());
      g = out.integer_groups_->find_or_add(i, next);
      added = g == next;
      if (added) out.integer_keys_.push_back(i);
    } else if (auto it = group_of.find(std::span<const Value>(key)); it != group_of.end()) {
      g = *it;
    } else {
      g = out.group_keys_.size();
      added = true;
      out.group_keys_.push_back(key);
      group_of.insert(g);
    }
    if (added) {
      if (keep_rows) out.row_groups_.emplace_back();
      if (shape.in) out.in_groups_.emplace_back();
    }
    if (keep_rows) {
      // The key values go back where the group's rows are read.
      for (std::size_t k = 0; k < key.size(); ++k) row[shape.keys.columns[k].build_position] = std::move(key[k]);
      group_of_row[r] = static_cast<std::uint32_t>(g);
      ++out.row_groups_[g].count;
      continue;
    }
    if (!shape.in) continue;
    out.in_groups_[g].add(std::move(row.back()));
  }
  if (keep_rows) {
    // One vector of rows, each group's rows side by side in their read
    // order, instead of a vector per group.
    std::size_t next = 0;
    for (RowGroup& group : out.row_groups_) {
      group.first = next;
      next += group.count;
    }
    out.rows_.resize(next);
    std::vector<std::size_t> placed(out.row_groups_.size(), 0);
    for (std::size_t r = 0; r < set.rows.size(); ++r) {
      const std::uint32_t g = group_of_row[r];
      if (g == kNoGroup) continue;
      out.rows_[out.row_groups_[g].first + placed[g]++] = std::move(set.rows[r]);
    }
  }
  for (InValues& group : out.in_groups_) group.finish();
  if (shape.residual || shape.scalar) out.resolver_.emplace(shape.columns);
  if (!out.integer_groups_) {
    ROZ_EX_TRY(index, JoinKeyIndex::build(out.group_keys_, out.keys_, cancel));
    out.index_ = std::move(index);
  }
  return out;
}

std::expected<KeyedSubquery::Candidates, SqlError> KeyedSubquery::probe(std::span<const Value> row,
                                                                       std::vector<std::size_t>& scratch) const {
  for (const JoinKeyPair& pair : keys_.columns) {
    if (pair.probe_position >= row.size()) {
      return std::unexpected(SqlError::invalid_value("outer correlation row does not match its schema"));
    }
  }
  if (integer_groups_) {
    const Value& v = row[keys_.columns[0].probe_position];
    if (v.kind() == ValueKind::Integer) {
      const std::optional<std::uint32_t> g = integer_groups_->find(v.as_integer());
      if (!g) return Candidates{{}, true};
      found_group_ = *g;
      return Candidates{std::span<const std::size_t>(&found_group_, 1), true};
    }
    if (!index_) {
      group_keys_.reserve(integer_keys_.size());
      for (std::int64_t i : integer_keys_) group_keys_.push_back(Row{Value::integer(i)});
      ROZ_EX_TRY(index, JoinKeyIndex::build(group_keys_, keys_, cancel_));
      index_ = std::move(index);
    }
  }
  // The lazy cast and column tables a probe may build poll the token too.
  ROZ_EX_TRY(groups, index_->candidates(row, group_keys_, keys_, scratch, cancel_));
  return Candidates{groups, false};
}

std::expected<bool, SqlError> KeyedSubquery::matches(std::span<const Value> row, const Candidates& c,
                                                     std::size_t g) const {
  if (c.exact) return true;
  return keys_equal(row, group_keys_[g], keys_);
}

std::expected<Value, SqlError> KeyedSubquery::answer(std::span<const Value> row, const Value& x,
                                                     std::optional<Collation> x_collation) const {
  std::vector<std::size_t> scratch;
  ROZ_EX_TRY(candidates, probe(row, scratch));
  bool any_group = false;
  bool member = false;
  bool any_null = false;
  for (std::size_t i = 0; i < candidates.groups.size() && !member; ++i) {
    ROZ_EX_CHECK(check_cancel_at(cancel_, i));
    const std::size_t g = candidates.groups[i];
    ROZ_EX_TRY(equal, matches(row, candidates, g));
    if (!equal) continue;
    if (!in_) return Value::boolean(!negated_);
    any_group = true;
    if (x.is_null()) break;
    const InValues& group = in_groups_[g];
    ROZ_EX_TRY(holds, group.holds(x, x_collation));
    member = holds;
    any_null = any_null || group.has_null;
  }
  return in_verdict(any_group, x.is_null(), member, any_null, negated_);
}

std::expected<Value, SqlError> KeyedSubquery::in_answer(std::span<const Value> row, const Expr& left, Value x,
                                                        const ColumnResolver& resolver) const {
  const std::optional<Collation> collation = in_operand_collation(left, x, resolver, column_collation_);
  return answer(row, x, collation);
}

std::expected<Value, SqlError> KeyedSubquery::exists_with_residual(std::span<const Value> row,
                                                                   const KeyedSubqueryShape& shape,
                                                                   const SelectExecutor& executor,
                                                                   const ScopeChain& chain) const {
  std::vector<std::size_t> scratch;
  ROZ_EX_TRY(candidates, probe(row, scratch));
  std::optional<Expr> bound;
  std::size_t visited = 0;
  for (std::size_t g : candidates.groups) {
    ROZ_EX_CHECK(check_cancel_at(cancel_, visited++));
    ROZ_EX_TRY(equal, matches(row, candidates, g));
    if (!equal) continue;
    if (!bound) {
      SelectQuery query = deep_copy(*shape.residual);
      ROZ_EX_CHECK(bind_outer_references(query, executor.context().schema(), executor.ctes(), chain, row, cancel_));
      bound = std::move(query.body.get_if<SelectStmt>()->where_clause);
      if (!bound) return std::unexpected(SqlError::internal_fault("a residual without its condition"));
    }
    for (const Row& inner : rows_of(g)) {
      ROZ_EX_CHECK(check_cancel_at(cancel_, visited++));
      ROZ_EX_TRY(verdict, evaluate(*bound, row_context(*resolver_, inner, cancel_)));
      if (condition_is_true(verdict)) return Value::boolean(!negated_);
    }
  }
  return Value::boolean(negated_);
}

std::expected<std::optional<Value>, SqlError> KeyedSubquery::scalar_answer(std::span<const Value> row,
                                                                          const KeyedSubqueryShape& shape) const {
  std::vector<std::size_t> scratch;
  ROZ_EX_TRY(candidates, probe(row, scratch));
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < candidates.groups.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(cancel_, i));
    ROZ_EX_TRY(equal, matches(row, candidates, candidates.groups[i]));
    if (!equal) continue;
    if (found) return std::optional<Value>();
    found = candidates.groups[i];
  }
  std::optional<Value>& cached = found ? row_groups_[*found].answer : empty_answer_;
  if (!cached) {
    ROZ_EX_TRY(value,
               scalar_over_(found ? rows_of(*found) : std::span<const Row>(), shape,
                            *resolver_, cancel_));
    cached = std::move(value);
  }
  return std::optional<Value>(*cached);
}

}  // namespace roz::sql
