#include "sql/executor/from/from_clause.h"

#include <algorithm>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/column_references.h"
#include "sql/eval/volatility.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/join.h"
#include "sql/executor/from/join_sources.h"
#include "sql/executor/query/cte.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/query/select.h"
#include "sql/executor/query/select_pipeline.h"
#include "sql/executor/subquery/expr_rewriter.h"
#include "sql/executor/subquery/keyed_lateral.h"
#include "sql/executor/subquery/outer_binder.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/executor/subquery/subquery_pipeline.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/planner/access_path.h"
#include "sql/planner/join_order.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/derived_column_names.h"

namespace roz::sql {

namespace {

struct SourceList {
  std::vector<FromSource> sources;

  ScopeChain chain() const {
    std::vector<ScopeSource> inputs;
    inputs.reserve(sources.size());
    for (const FromSource& s : sources) inputs.push_back({s.binding_name, s.table_name, s.schema.columns()});
    return scope_inputs_for_sources(inputs);
  }
  std::vector<ColumnDef> combined() const {
    std::vector<ColumnDef> out;
    for (const FromSource& s : sources) append_qualified_columns(out, s.binding_name, s.schema);
    return out;
  }
  std::size_t width() const {
    std::size_t n = 0;
    for (const FromSource& s : sources) n += s.schema.columns().size();
    return n;
  }
};

std::expected<FromSource, SqlError> derived_source(QueryContext& context, const CteBindings& ctes,
                                                   const DerivedTable& derived, std::span<const std::string> result) {
  const std::vector<std::uint8_t> collations =
      select_output_collations(context.schema(), ctes, *derived.query, result.size());
  std::vector<std::string> names(result.begin(), result.end());
  name_derived_columns(derived.query->body, names);
  const std::string alias = ascii_lower(derived.alias);
  ROZ_EX_TRY(schema, table_schema_from_result_columns(alias, names, collations));
  return FromSource{alias, alias, std::move(schema)};
}

// The ON condition with its subqueries made ready, and the slots of those
// left for the candidate rows.
struct PreparedCondition {
  std::optional<Expr> condition;
  std::unique_ptr<SubquerySlots> slots;
};

std::expected<PreparedCondition, SqlError> prepare_condition(const std::optional<Expr>& on, const ScopeChain& chain,
                                                             const SelectExecutor& executor) {
  PreparedCondition out;
  if (!on) return out;
  ROZ_EX_TRY(condition, prepare_join_condition(*on, chain, executor));
  out.condition = std::move(condition);
  if (has_subquery_in_conditional(*out.condition)) {
    out.slots = std::make_unique<SubquerySlots>(executor, chain);
    ROZ_EX_CHECK(out.slots->hoist(*out.condition));
  }
  return out;
}

// Joins `right`, whose sources `with` holds, to the rows of `into` under
// `clause` with the ON condition `on` and the kind `type`.
std::expected<std::vector<Row>, SqlError> join_with(SourceList& into, std::vector<Row> left, const JoinClause& clause,
                                                    const std::optional<Expr>& on, JoinType type, SourceList with,
                                                    std::span<const Row> right, const SelectExecutor& executor) {
  const std::size_t left_width = into.width();
  const std::size_t right_width = with.width();
  for (FromSource& source : with.sources) into.sources.push_back(std::move(source));
  const std::vector<ColumnDef> combined = into.combined();
  ROZ_EX_TRY(prepared, prepare_condition(on, into.chain(), executor));
  JoinClause prepared_clause;
  prepared_clause.join_type = type;
  prepared_clause.table = deep_copy(clause.table);
  prepared_clause.on_clause = std::move(prepared.condition);
  const JoinKeySpec keys = extract_equi_join_keys(prepared_clause, combined, left_width);
  return join_pair(std::move(left), right, prepared_clause, combined, left_width, right_width, keys,
                   executor.context().cancel(), prepared.slots.get());
}

class LateralJoin {
 public:
  LateralJoin(QueryContext& context, const CteBindings& ctes, const SelectExecutor& executor, SourceList& list)
      : context_(context), ctes_(ctes), executor_(executor), list_(list) {}

  std::expected<std::vector<Row>, SqlError> run(const JoinClause& clause, std::vector<Row> left) {
    const DerivedTable& derived = *clause.subquery;
    const json::CancelFlag* cancel = context_.cancel();
    const ScopeChain outer = list_.chain();
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_TRY(keyed, try_keyed_lateral_join(context_, ctes_, clause, outer, left));
    if (keyed) return finish(derived, std::move(keyed->rows), keyed->names);

    SelectQuery probe = deep_copy(*derived.query);
    ROZ_EX_TRY(positions, bind_outer_references(probe, context_.schema(), ctes_, outer, std::nullopt, cancel));
    std::optional<QueryResult> once;
    if (!positions) {
      ROZ_EX_TRY(result, run_query_body(context_, *derived.query, ctes_));
      once = std::move(result);
    }
    std::vector<Row> out;
    std::size_t candidates = 0;
    for (std::size_t l = 0; l < left.size(); ++l) {
      ROZ_EX_CHECK(check_cancel_at(cancel, l));
      std::optional<QueryResult> fresh;
      if (!once) {
        SelectQuery bound = deep_copy(*derived.query);
        ROZ_EX_TRY(read, bind_outer_references(bound, context_.schema(), ctes_, outer, left[l], cancel));
        (void)read;
        ROZ_EX_TRY(result, run_query_body(context_, bound, ctes_));
        fresh = std::move(result);
      }
      const QueryResult& inner = once ? *once : *fresh;
      if (!names_) ROZ_EX_CHECK(first_result(clause, inner));
      bool emitted = false;
      for (const Row& r : inner.rows) {
        ROZ_EX_CHECK(check_cancel_at(cancel, candidates++));
        Row candidate = left[l];
        candidate.insert(candidate.end(), r.begin(), r.end());
        if (condition_.condition) {
          const EvalContext eval = row_context(*resolver_, candidate, cancel);
          ROZ_EX_TRY(verdict, evaluate(*condition_.condition, EvalFrame(eval, condition_.slots.get())));
          if (!condition_is_true(verdict)) continue;
        }
        out.push_back(std::move(candidate));
        emitted = true;
      }
      if (!emitted && clause.join_type == JoinType::Left) {
        Row padded = std::move(left[l]);
        padded.resize(padded.size() + inner.columns.size());
        out.push_back(std::move(padded));
      }
    }
    if (!names_ && once) names_ = once->columns;
    if (!names_) {
      // No row ran the query: its names are those its select list gives,
      // so that the statement reads them as it would over any row.
      OuterRefBinder binder(context_.schema(), ctes_, outer, std::nullopt, cancel);
      ROZ_EX_TRY(named, binder.bind_query(probe, false));
      names_ = std::move(named).value_or(std::vector<std::string>());
    }
    return finish(derived, std::move(out), *names_);
  }

 private:
  // Names and, with an ON condition, the condition over the joined row.
  std::expected<void, SqlError> first_result(const JoinClause& clause, const QueryResult& inner) {
    names_ = inner.columns;
    if (!clause.on_clause) return {};
    SourceList with = list_;
    ROZ_EX_TRY(source, derived_source(context_, ctes_, *clause.subquery, *names_));
    with.sources.push_back(std::move(source));
    ROZ_EX_TRY(prepared, prepare_condition(clause.on_clause, with.chain(), executor_));
    condition_ = std::move(prepared);
    combined_ = with.combined();
    resolver_.emplace(combined_);
    return {};
  }

  std::expected<std::vector<Row>, SqlError> finish(const DerivedTable& derived, std::vector<Row> rows,
                                                   const std::vector<std::string>& names) {
    ROZ_EX_TRY(source, derived_source(context_, ctes_, derived, names));
    list_.sources.push_back(std::move(source));
    ROZ_EX_CHECK(check_cancel(context_.cancel()));
    return rows;
  }

  QueryContext& context_;
  const CteBindings& ctes_;
  const SelectExecutor& executor_;
  SourceList& list_;
  std::optional<std::vector<std::string>> names_;
  PreparedCondition condition_;
  std::vector<ColumnDef> combined_;
  std::optional<ColumnResolver> resolver_;
};

}  // namespace

std::expected<Expr, SqlError> prepare_join_condition(const Expr& on, const ScopeChain& chain,
                                                     const SelectExecutor& executor) {
  if (!contains_subquery(on)) return deep_copy(on);
  ROZ_EX_TRY(reads, subquery_reads_scope(executor.context().schema(), executor.ctes(), on, chain,
                                         executor.context().cancel()));
  if (reads) return std::unexpected(SqlError::unsupported("a subquery in a JOIN condition that reads a joined row"));
  if (has_subquery_in_conditional(on)) return deep_copy(on);
  return rewrite_expr(on, run_every_subquery(executor));
}

void copy_post_source_clauses(const SelectStmt& from, SelectStmt& to) {
  to.distinct = from.distinct;
  to.order_by = deep_copy(from.order_by);
  to.limit = deep_copy(from.limit);
  to.offset = deep_copy(from.offset);
  to.group_by = deep_copy(from.group_by);
  to.having = deep_copy(from.having);
}

std::expected<std::pair<FromSource, std::vector<Row>>, SqlError> resolve_from_source(
    QueryContext& context, const CteBindings& ctes, const DerivedTable* derived, const std::string& name,
    const std::optional<std::string>& alias) {
  if (derived != nullptr) {
    ROZ_EX_TRY(result, run_query_body(context, *derived->query, ctes));
    ROZ_EX_TRY(source, derived_source(context, ctes, *derived, result.columns));
    return std::pair{std::move(source), std::move(result.rows)};
  }
  const std::string lower = ascii_lower(name);
  const std::string binding = ascii_lower(alias ? *alias : name);
  if (const SharedRowSet* bound = ctes.get(lower)) {
    ROZ_EX_TRY(schema, table_schema_from_result_columns(name, (*bound)->columns, (*bound)->collations));
    ROZ_EX_TRY(rows, clone_rows_checked((*bound)->rows, context.cancel()));
    return std::pair{FromSource{binding, lower, std::move(schema)}, std::move(rows)};
  }
  ROZ_EX_TRY(relation, resolve_named_source(context, lower));
  return std::pair{FromSource{binding, lower, std::move(relation.table)}, std::move(relation.rows)};
}

bool testable_early(const Expr& conjunct) {
  return !contains_subquery(conjunct) && !contains_aggregate(conjunct, true) && !find_volatile_call(conjunct);
}

std::optional<bool> reads_only_layout(const Expr& e, const ColumnResolver& resolver,
                                      std::optional<std::size_t> from) {
  bool all = true;
  bool reaches = !from.has_value();
  for_each_column_reference(e, [&](const Expr& reference) {
    if (!all) return;
    std::expected<std::size_t, SqlError> position = std::unexpected(SqlError::plan(""));
    if (const auto* column = reference.get_if<Expr::Column>()) {
      position = resolver.resolve(ascii_lower(column->name));
    } else {
      const auto& qualified = reference.as<Expr::QualifiedColumn>();
      position = resolver.resolve(ascii_lower(qualified.table) + "." + ascii_lower(qualified.column));
    }
    if (!position) all = false;
    else if (from && *position >= *from) reaches = true;
  });
  if (!all) return std::nullopt;
  return reaches;
}

std::optional<std::size_t> lateral_prefix_joins(const SelectStmt& stmt) {
  if (stmt.from.empty() || stmt.from_subquery || stmt.from_args || stmt.from_json_table) return std::nullopt;
  const auto lateral = std::find_if(stmt.joins.begin(), stmt.joins.end(),
                                    [](const JoinClause& j) { return j.subquery && j.subquery->lateral; });
  if (lateral == stmt.joins.end()) return std::nullopt;
  const std::size_t cut = static_cast<std::size_t>(lateral - stmt.joins.begin());
  // Cut inside an item, the item must not be one joined whole.
  if (!lateral->from_item) {
    for (const JoinItem& item : join_items(stmt.joins)) {
      if (item.first <= cut && cut + 1 < item.end && item.whole) return std::nullopt;
    }
  }
  for (std::size_t j = 0; j < cut; ++j) {
    if (stmt.joins[j].subquery || stmt.joins[j].table.args) return std::nullopt;
  }
  return cut;
}

SelectStmt lateral_prefix_select(const SelectStmt& stmt, std::size_t joins) {
  SelectStmt out;
  out.columns.push_back(SelectColumn(SelectColumn::AllColumns{}));
  out.from = stmt.from;
  out.from_alias = stmt.from_alias;
  for (std::size_t j = 0; j < joins; ++j) out.joins.push_back(deep_copy(stmt.joins[j]));
  return out;
}

namespace {

// WHERE conjuncts tested as soon as the sources they read are joined, so
// that a LATERAL subquery runs only for the rows that can reach the result
// and a condition between two sources joins them by its keys. A conjunct
// with a subquery, an aggregate or a volatile call waits for the WHERE, as
// does every conjunct while a later RIGHT or FULL join may still pad the
// rows it would test. A bare name is read where the sources so far provide
// it; the WHERE tests such a conjunct once more, so that a later source
// with the same name still makes it ambiguous.
class EarlyConjuncts {
 public:
  explicit EarlyConjuncts(const SelectStmt& stmt) {
    if (!stmt.where_clause) return;
    for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
      conjuncts_.push_back({conjunct, testable_early(*conjunct), false, false});
    }
  }

  // The conjuncts not yet placed that read only `columns`; with `from`, only
  // those that also read a column at or past it. They count as placed.
  std::vector<Expr> take(std::span<const ColumnDef> columns, std::optional<std::size_t> from = std::nullopt) {
    std::vector<Expr> out;
    const ColumnResolver resolver(columns);
    for (Conjunct& c : conjuncts_) {
      if (!c.movable || c.placed) continue;
      std::optional<bool> reads = reads_only_layout(*c.conjunct, resolver, from);
      if (!reads || !*reads) continue;
      c.placed = true;
      c.bare = has_bare_name(*c.conjunct);
      out.push_back(deep_copy(*c.conjunct));
    }
    return out;
  }

  // What the WHERE still tests, in written order.
  std::optional<Expr> rest() const {
    std::vector<Expr> out;
    for (const Conjunct& c : conjuncts_) {
      if (!c.placed || c.bare) out.push_back(deep_copy(*c.conjunct));
    }
    return join_conjuncts(std::move(out));
  }

 private:
  struct Conjunct {
    const Expr* conjunct;
    bool movable;
    bool placed;
    bool bare;
  };

  static bool has_bare_name(const Expr& e) {
    bool bare = false;
    for_each_column_reference(e, [&](const Expr& reference) { bare = bare || reference.is<Expr::Column>(); });
    return bare;
  }

  std::vector<Conjunct> conjuncts_;
};

std::expected<std::vector<Row>, SqlError> filter_rows(std::vector<Row> rows, std::span<const ColumnDef> columns,
                                                      const std::vector<Expr>& conjuncts,
                                                      const json::CancelFlag* cancel) {
  if (conjuncts.empty()) return rows;
  const ColumnResolver resolver(columns);
  std::vector<Row> kept;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(cancel, r));
    bool pass = true;
    for (const Expr& conjunct : conjuncts) {
      ROZ_EX_TRY(verdict, evaluate(conjunct, row_context(resolver, rows[r], cancel)));
      if (!condition_is_true(verdict)) {
        pass = false;
        break;
      }
    }
    if (pass) kept.push_back(std::move(rows[r]));
  }
  return kept;
}

bool pads_left(JoinType type) { return type == JoinType::Right || type == JoinType::FullOuter; }

// Whether a LATERAL source of a FROM item, among the joins in
// [first, last), reads a source of the rows before the item (`outer`).
std::expected<bool, SqlError> item_reads_outer(QueryContext& context, const CteBindings& ctes,
                                               const SourceList& outer, std::span<const JoinClause> joins) {
  if (outer.sources.empty()) return false;
  for (const JoinClause& clause : joins) {
    if (!clause.subquery || !clause.subquery->lateral) continue;
    SelectQuery probe = deep_copy(*clause.subquery->query);
    // The item's own sources are not known yet: only what `outer` holds
    // can be found, and any position found is outside the item.
    ROZ_EX_TRY(positions, bind_outer_references(probe, context.schema(), ctes, outer.chain(), std::nullopt,
                                                context.cancel()));
    if (positions) return true;
  }
  return false;
}

// The items before the first LATERAL one as one planned `SELECT *`, its
// rows holding every column of its sources in the order written, as the
// source list does.
struct LateralPrefix {
  SelectStmt stmt;
  std::vector<FromSource> sources;
  std::size_t joins = 0;  // the JOIN clauses it holds
};

std::expected<std::optional<LateralPrefix>, SqlError> lateral_prefix(QueryContext& context, const SelectStmt& stmt,
                                                                     const CteBindings& ctes) {
  using Result = std::optional<LateralPrefix>;
  const std::optional<std::size_t> cut_at = lateral_prefix_joins(stmt);
  if (!cut_at) return Result();
  const std::size_t cut = *cut_at;
  LateralPrefix prefix;
  auto add = [&](const std::string& name, const std::optional<std::string>& alias) -> std::expected<bool, SqlError> {
    const std::string lower = ascii_lower(name);
    const std::string binding = ascii_lower(alias ? *alias : name);
    if (const SharedRowSet* bound = ctes.get(lower)) {
      ROZ_EX_TRY(schema, table_schema_from_result_columns(name, (*bound)->columns, (*bound)->collations));
      prefix.sources.push_back({binding, lower, std::move(schema)});
      return true;
    }
    const TableSchema* table = context.schema().get_table(resolve_alias(context.schema(), lower));
    if (table == nullptr) return false;
    prefix.sources.push_back({binding, lower, *table});
    return true;
  };
  ROZ_EX_TRY(first, add(stmt.from, stmt.from_alias));
  if (!first) return Result();
  for (std::size_t j = 0; j < cut; ++j) {
    const JoinClause& join = stmt.joins[j];
    ROZ_EX_TRY(known, add(join.table.name, join.table.alias));
    if (!known) return Result();
  }
  prefix.stmt = lateral_prefix_select(stmt, cut);
  prefix.joins = cut;
  return Result(std::move(prefix));
}

// A FROM item whose LATERAL source, before the item's last RIGHT or FULL
// join, reads the rows before the item: the item is joined for each of
// those rows in turn, as it depends on it, and its RIGHT and FULL joins pad
// the item's sources alone, keeping that row's values. The clauses of the
// item up to that join are joins[first - 1, apart - 1); the sources that
// are not LATERAL are read once.
std::expected<std::vector<Row>, SqlError> join_item_per_row(QueryContext& context, const CteBindings& ctes,
                                                            const SelectExecutor& executor, SourceList& list,
                                                            std::vector<Row> rows, std::span<const JoinClause> joins,
                                                            std::size_t first, std::size_t apart) {
  const json::CancelFlag* cancel = context.cancel();
  std::vector<std::optional<std::pair<SourceList, std::vector<Row>>>> read;
  for (std::size_t c = first - 1; c + 1 < apart; ++c) {
    const JoinClause& clause = joins[c];
    if (clause.subquery && clause.subquery->lateral) {
      read.emplace_back();
      continue;
    }
    ROZ_EX_TRY(source, resolve_from_source(context, ctes, clause.subquery.get(), clause.table.name, clause.table.alias));
    SourceList one;
    one.sources.push_back(std::move(source.first));
    read.emplace_back(std::pair{std::move(one), std::move(source.second)});
  }
  const std::size_t outer_width = list.width();
  std::vector<Row> out;
  std::optional<SourceList> joined_list;
  // With no row before the item, one pass over none still names its sources.
  const std::size_t passes = std::max<std::size_t>(rows.size(), 1);
  for (std::size_t r = 0; r < passes; ++r) {
    ROZ_EX_CHECK(check_cancel_at(cancel, r));
    SourceList unit = list;
    const auto& head = *read.front();
    unit.sources.push_back(head.first.sources.front());
    std::vector<Row> unit_rows;
    if (!rows.empty()) {
      for (const Row& h : head.second) {
        Row row = rows[r];
        row.insert(row.end(), h.begin(), h.end());
        unit_rows.push_back(std::move(row));
      }
    }
    for (std::size_t k = 1; k < read.size(); ++k) {
      const JoinClause& clause = joins[first - 1 + k];
      if (!read[k]) {
        LateralJoin lateral(context, ctes, executor, unit);
        ROZ_EX_TRY(joined, lateral.run(clause, std::move(unit_rows)));
        unit_rows = std::move(joined);
        continue;
      }
      ROZ_EX_TRY(joined, join_with(unit, std::move(unit_rows), clause, clause.on_clause, clause.join_type,
                                   read[k]->first, read[k]->second, executor));
      unit_rows = std::move(joined);
      if (pads_left(clause.join_type) && !rows.empty()) {
        for (Row& row : unit_rows) std::copy_n(rows[r].begin(), outer_width, row.begin());
      }
    }
    // Without a row before the item, the item meets nothing, its padded rows
    // included.
    if (!rows.empty()) {
      for (Row& row : unit_rows) out.push_back(std::move(row));
    }
    if (!joined_list) joined_list = std::move(unit);
  }
  list = std::move(*joined_list);
  return out;
}

}  // namespace

std::expected<QueryResult, SqlError> evaluate_from_clause(QueryContext& context, const SelectStmt& stmt,
                                                          const CteBindings& ctes) {
  const json::CancelFlag* cancel = context.cancel();
  ROZ_EX_CHECK(check_cancel(cancel));
  if (stmt.from_subquery && stmt.from_subquery->lateral) {
    return std::unexpected(SqlError::unsupported("LATERAL is not allowed as the first FROM item"));
  }
  const SelectExecutor executor(context, ctes);
  const std::vector<JoinItem> items = join_items(stmt.joins);
  // The last join step that NULL-extends the rows before it: no conjunct is
  // tested before it. Items joined whole pad only their own rows.
  std::size_t padding_end = 0;
  for (std::size_t j = 0; j < stmt.joins.size(); ++j) {
    const auto item = std::find_if(items.begin(), items.end(), [&](const JoinItem& it) { return it.first == j + 1; });
    if (item != items.end() && item->whole) {
      j = item->end - 2;
      continue;
    }
    if (pads_left(stmt.joins[j].join_type)) padding_end = j + 1;
  }
  EarlyConjuncts early(stmt);
  SourceList list;
  std::vector<Row> rows;
  std::size_t next = 0;
  ROZ_EX_TRY(prefix, lateral_prefix(context, stmt, ctes));
  if (prefix) {
    // The items before the first LATERAL one, planned as any FROM list,
    // with the WHERE conjuncts they alone read.
    list.sources = std::move(prefix->sources);
    SelectStmt planned = std::move(prefix->stmt);
    if (padding_end <= prefix->joins) {
      std::vector<Expr> filters = early.take(list.combined());
      planned.where_clause = join_conjuncts(std::move(filters));
    }
    ROZ_EX_TRY(result, execute_select(context, planned, ctes));
    rows = std::move(result.rows);
    next = prefix->joins;
  } else {
    ROZ_EX_TRY(first, resolve_from_source(context, ctes, stmt.from_subquery.get(), stmt.from, stmt.from_alias));
    list.sources.push_back(std::move(first.first));
    rows = std::move(first.second);
  }
  // Filters `rows`, joined up to step `step`, by the conjuncts they can test.
  auto test_early = [&](std::size_t step) -> std::expected<void, SqlError> {
    if (step < padding_end) return {};
    const std::vector<ColumnDef> combined = list.combined();
    ROZ_EX_TRY(kept, filter_rows(std::move(rows), combined, early.take(combined), cancel));
    rows = std::move(kept);
    return {};
  };
  ROZ_EX_CHECK(test_early(next));
  // Joins `right` (whose sources `with` holds) to the rows of `into` under
  // `clause`; `step`, for a join onto the whole list the count of joins done
  // with it, places there the conjuncts that read the sources it brings in.
  auto join_into = [&](SourceList& into, std::vector<Row> left, const JoinClause& clause, SourceList with,
                       std::span<const Row> right,
                       std::optional<std::size_t> step) -> std::expected<std::vector<Row>, SqlError> {
    std::optional<Expr> merged;
    JoinType type = clause.join_type;
    if (step && *step >= padding_end && (type == JoinType::Inner || type == JoinType::Cross)) {
      std::vector<ColumnDef> combined = into.combined();
      const std::size_t left_width = combined.size();
      for (const FromSource& source : with.sources) append_qualified_columns(combined, source.binding_name, source.schema);
      std::vector<Expr> placed = early.take(combined, left_width);
      if (!placed.empty()) {
        if (clause.on_clause) placed.insert(placed.begin(), deep_copy(*clause.on_clause));
        merged = join_conjuncts(std::move(placed));
        type = JoinType::Inner;
      }
    }
    return join_with(into, std::move(left), clause, merged ? merged : clause.on_clause, type, std::move(with), right,
                     executor);
  };
  auto source_of = [&](const JoinClause& clause) -> std::expected<std::pair<SourceList, std::vector<Row>>, SqlError> {
    ROZ_EX_TRY(right, resolve_from_source(context, ctes, clause.subquery.get(), clause.table.name, clause.table.alias));
    SourceList one;
    one.sources.push_back(std::move(right.first));
    return std::pair{std::move(one), std::move(right.second)};
  };
  // One source after `into`'s: a LATERAL subquery reads `into`'s sources.
  auto join_next = [&](SourceList& into, std::vector<Row> left, const JoinClause& clause,
                       std::optional<std::size_t> step) -> std::expected<std::vector<Row>, SqlError> {
    if (clause.subquery && clause.subquery->lateral) {
      LateralJoin lateral(context, ctes, executor, into);
      return lateral.run(clause, std::move(left));
    }
    ROZ_EX_TRY(right, source_of(clause));
    return join_into(into, std::move(left), clause, std::move(right.first), right.second, step);
  };
  for (std::size_t j = next; j < stmt.joins.size(); ++j) {
    const JoinClause& clause = stmt.joins[j];
    const auto item = std::find_if(items.begin(), items.end(), [&](const JoinItem& it) { return it.first == j + 1; });
    if (item != items.end() && item->whole) {
      // The item's own joins over its own rows first (join_order.h), up to
      // its last RIGHT or FULL join: those pad the item's rows alone. The
      // joins after it meet the rows before the item too, so a LATERAL
      // source there reads every source before it.
      if (clause.subquery && clause.subquery->lateral) {
        return std::unexpected(
            SqlError::unsupported("LATERAL heading a later FROM item that holds a RIGHT or FULL JOIN"));
      }
      std::size_t apart = item->first + 1;
      for (std::size_t t = item->first + 1; t < item->end; ++t) {
        if (pads_left(stmt.joins[t - 1].join_type)) apart = t + 1;
      }
      const std::span<const JoinClause> own(stmt.joins.begin() + static_cast<std::ptrdiff_t>(item->first),
                                            stmt.joins.begin() + static_cast<std::ptrdiff_t>(apart - 1));
      ROZ_EX_TRY(reads_outer, item_reads_outer(context, ctes, list, own));
      if (reads_outer) {
        ROZ_EX_TRY(joined, join_item_per_row(context, ctes, executor, list, std::move(rows), stmt.joins, item->first,
                                             apart));
        rows = std::move(joined);
      } else {
        ROZ_EX_TRY(head, source_of(clause));
        SourceList unit = std::move(head.first);
        std::vector<Row> unit_rows = std::move(head.second);
        for (std::size_t t = item->first + 1; t < apart; ++t) {
          ROZ_EX_TRY(joined, join_next(unit, std::move(unit_rows), stmt.joins[t - 1], std::nullopt));
          unit_rows = std::move(joined);
        }
        ROZ_EX_TRY(joined, join_into(list, std::move(rows), clause, std::move(unit), unit_rows, j + 1));
        rows = std::move(joined);
      }
      for (std::size_t t = apart; t < item->end; ++t) {
        ROZ_EX_CHECK(test_early(t - 1));
        ROZ_EX_TRY(joined, join_next(list, std::move(rows), stmt.joins[t - 1], t));
        rows = std::move(joined);
      }
      j = item->end - 2;
      ROZ_EX_CHECK(test_early(j + 1));
      continue;
    }
    ROZ_EX_TRY(joined, join_next(list, std::move(rows), clause, j + 1));
    rows = std::move(joined);
    ROZ_EX_CHECK(test_early(j + 1));
  }

  SelectStmt post;
  post.columns = deep_copy(stmt.columns);
  post.from = list.sources.back().binding_name;
  post.where_clause = early.rest();
  copy_post_source_clauses(stmt, post);
  const std::vector<ColumnDef> combined = list.combined();
  if (select_contains_subquery(post)) {
    return run_pipeline_with_subqueries(post, list.chain(), std::move(rows), combined, executor);
  }
  const PipelineContext pipeline{combined, post, combined.size(), cancel, nullptr, nullptr, false};
  return run_select_pipeline(std::move(rows), pipeline);
}

}  // namespace roz::sql
