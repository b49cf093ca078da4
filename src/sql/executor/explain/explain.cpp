#include "sql/executor/explain/explain.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/column_references.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/from_clause.h"
#include "sql/executor/explain/access_path_description.h"
#include "sql/executor/from/join.h"
#include "sql/executor/from/join_sources.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/frontend/parse_statement.h"
#include "sql/planner/fast_path.h"
#include "sql/planner/join_order.h"
#include "sql/planner/single_table_plan.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/expr_to_sql.h"
#include "sql/stmt/recursion_guard.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

using Lines = std::vector<std::string>;

std::expected<Lines, SqlError> explain_lateral(ExplainContext& ctx, const SelectStmt& select, std::size_t cut,
                                               std::span<const std::string> cte_names);

void add_prefixed(Lines& out, const Lines& lines, std::string_view prefix) {
  for (const std::string& line : lines) out.push_back(std::string(prefix) + line);
}

bool is_cte(std::span<const std::string> cte_names, std::string_view lowered) {
  return std::find(cte_names.begin(), cte_names.end(), lowered) != cte_names.end();
}

bool has_window_item(const SelectStmt& select) {
  return std::any_of(select.columns.begin(), select.columns.end(), [](const SelectColumn& item) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    return e != nullptr && contains_window_function(e->expr);
  });
}

std::expected<std::optional<std::uint64_t>, SqlError> count_of(ExplainContext& ctx, const TableSchema& table) {
  return ctx.row_counts.row_count(table.name);
}

// A table read in full: the line of a FROM table with joins, or of a joined
// table.
// A joined table's line, read on the path its own filter chooses, and
// "FILTER" after it when that path is the whole table.
std::expected<void, SqlError> add_scan_lines(ExplainContext& ctx, const TableSchema& table, std::string_view name,
                                             const std::optional<std::string>& alias, const Expr* filter,
                                             std::vector<std::string>& lines) {
  auto count = count_of(ctx, table);
  if (!count) return std::unexpected(std::move(count.error()));
  const AccessPath path = plan_table_access(table, filter, false);
  lines.push_back(describe_access_path(name, alias, path, table, *count));
  if (filter != nullptr && path.is<AccessPath::FullScan>()) lines.emplace_back("FILTER");
  return {};
}

// One join step: its kind, the source it brings in, and the keys of its
// ON condition ("ON KEY (a.id = b.a_id)", with "AND FILTER" when other
// conjuncts are tested on each pair, "ON FILTER" when none is a key, as for
// a source whose columns are not known before it runs).
// A FROM item joined whole is named by its sources, "(c, d)".
std::string join_step_line(const JoinClause& clause, std::span<const ColumnDef> joined, std::size_t left_width,
                           std::optional<std::string> item = std::nullopt) {
  std::string line;
  switch (clause.join_type) {
    case JoinType::Inner:
    case JoinType::Cross: line = clause.on_clause ? "JOIN" : "CROSS JOIN"; break;
    case JoinType::Left: line = "LEFT JOIN"; break;
    case JoinType::Right: line = "RIGHT JOIN"; break;
    case JoinType::FullOuter: line = "FULL OUTER JOIN"; break;
  }
  line += " " + (item ? *item : ascii_lower(clause.table.alias ? *clause.table.alias : clause.table.name));
  if (!clause.on_clause) return line;
  const JoinKeySpec keys = joined.empty() ? JoinKeySpec{} : extract_equi_join_keys(clause, joined, left_width);
  if (keys.columns.empty()) return line + " ON FILTER";
  line += " ON KEY (";
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const JoinKeyPair& pair = keys.columns[k];
    std::string left = keys.expression_keys() ? expr_to_sql(*keys.probe_exprs[k]) : joined[pair.probe_position].name;
    std::string right =
        keys.expression_keys() ? expr_to_sql(*keys.build_exprs[k]) : joined[left_width + pair.build_position].name;
    if (!pair.left_first) std::swap(left, right);
    line += (k ? ", " : "") + left + " = " + right;
  }
  line += ")";
  if (split_conjuncts(*clause.on_clause).size() > keys.columns.size()) line += " AND FILTER";
  return line;
}

std::expected<Lines, SqlError> query_layout(ExplainContext& ctx, const SelectQuery& query, std::string_view indent);

// The lines of a FROM source that is not a catalog table: a CTE, a view
// read whole, a table function, or a derived table with its own plan below
// it (a LATERAL one runs for the rows before it). None for a catalog table;
// a name nothing holds is not found.
std::expected<std::optional<Lines>, SqlError> source_lines(ExplainContext& ctx, const std::string& written,
                                                           const DerivedTable* derived, bool function,
                                                           std::span<const std::string> cte_names) {
  ROZ_SQL_RECURSION_GUARD();
  const std::string name = ascii_lower(written);
  if (derived != nullptr) {
    auto body = query_layout(ctx, *derived->query, "");
    if (!body) return std::unexpected(std::move(body.error()));
    Lines lines{std::string(derived->lateral ? "LATERAL SUBQUERY " : "SUBQUERY ") + ascii_lower(derived->alias)};
    add_prefixed(lines, *body, "  ");
    return lines;
  }
  if (function) return Lines{"SCAN FUNCTION " + name};
  if (is_cte(cte_names, name)) return Lines{"SCAN CTE " + name};
  if (ctx.schema.get_table(name) != nullptr) return std::optional<Lines>();
  if (ctx.schema.get_view(name) != nullptr) return Lines{"SCAN VIEW " + name};
  return std::unexpected(SqlError::table_not_found(written));
}

// The sources of a join in the order it meets them (join_order.h), each
// as a table read through its own filter or as the lines of another
// source, then one line per join step. Sources that are all catalog tables
// are planned from their row counts; with another among them the written
// order is shown.
std::expected<void, SqlError> add_join_lines(ExplainContext& ctx, const SelectStmt& select,
                                             std::span<const std::string> cte_names, Lines& lines) {
  struct Source {
    std::string name;
    std::optional<std::string> alias;
    const TableSchema* table;
    Lines lines;
  };
  std::vector<Source> sources;
  auto add = [&](const std::string& written, const std::optional<std::string>& alias, const DerivedTable* derived,
                 bool function) -> std::expected<void, SqlError> {
    ROZ_EX_TRY(other, source_lines(ctx, written, derived, function, cte_names));
    const std::string name = ascii_lower(written);
    const TableSchema* table = other ? nullptr : ctx.schema.get_table(name);
    sources.push_back({name, alias, table, other ? std::move(*other) : Lines()});
    return {};
  };
  ROZ_EX_CHECK(add(select.from, select.from_alias, select.from_subquery.get(),
                   select.from_args.has_value() || select.from_json_table));
  for (const JoinClause& join : select.joins) {
    ROZ_EX_CHECK(add(join.table.name, join.table.alias, join.subquery.get(), join.table.args.has_value()));
  }
  const bool tables = std::all_of(sources.begin(), sources.end(), [](const Source& s) { return s.table != nullptr; });
  auto combined_in = [&](std::span<const std::size_t> order) {
    std::vector<std::pair<std::string, const TableSchema*>> named;
    for (std::size_t s : order) {
      named.emplace_back(ascii_lower(sources[s].alias ? *sources[s].alias : sources[s].name), sources[s].table);
    }
    return combined_join_columns(named);
  };
  std::vector<std::size_t> order(sources.size());
  std::iota(order.begin(), order.end(), 0);
  std::optional<JoinOrderPlan> plan;
  std::vector<ColumnDef> combined;
  std::vector<std::size_t> widths;
  if (tables) {
    combined = combined_in(order);
    std::vector<JoinOrderSource> planned;
    for (std::size_t s = 0, offset = 0; s < sources.size(); ++s) {
      ROZ_EX_TRY(count, count_of(ctx, *sources[s].table));
      const std::size_t width = sources[s].table->columns().size();
      planned.push_back({std::span<const ColumnDef>(combined).subspan(offset, width), sources[s].table, count});
      offset += width;
    }
    plan = plan_join_order(select, combined, planned);
    if (plan) {
      order = plan->order;
      combined = combined_in(order);
    }
    for (std::size_t s : order) widths.push_back(sources[s].table->columns().size());
  }
  const SelectStmt& joined = plan ? plan->stmt : select;
  std::vector<std::optional<Expr>> filters(sources.size());
  if (tables && !select_contains_subquery(joined)) filters = join_source_filters(joined, combined, widths).filters;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Source& source = sources[order[k]];
    if (source.table == nullptr) {
      lines.insert(lines.end(), source.lines.begin(), source.lines.end());
      continue;
    }
    const Expr* filter = filters[k] ? &*filters[k] : nullptr;
    ROZ_EX_CHECK(add_scan_lines(ctx, *source.table, source.name, source.alias, filter, lines));
  }
  std::size_t left_width = widths.empty() ? 0 : widths[0];
  const auto width_of = [&](std::size_t s) -> std::size_t { return tables ? widths[s] : 0; };
  const auto binding_of = [](const JoinClause& clause) {
    return ascii_lower(clause.table.alias ? *clause.table.alias : clause.table.name);
  };
  const std::vector<JoinItem> items = join_items(joined.joins);
  for (std::size_t j = 0; j < joined.joins.size(); ++j) {
    const auto item = std::find_if(items.begin(), items.end(), [&](const JoinItem& it) { return it.first == j + 1; });
    if (item != items.end() && item->whole) {
      // Its own joins first, over its own columns, then the step that brings it in.
      std::size_t unit = width_of(item->first);
      std::string names = "(" + binding_of(joined.joins[j]);
      for (std::size_t t = item->first + 1; t < item->end; ++t) {
        const std::span<const ColumnDef> columns =
            tables ? std::span<const ColumnDef>(combined).subspan(left_width, unit + width_of(t))
                   : std::span<const ColumnDef>();
        lines.push_back(join_step_line(joined.joins[t - 1], columns, unit));
        names += ", " + binding_of(joined.joins[t - 1]);
        unit += width_of(t);
      }
      const std::span<const ColumnDef> columns =
          tables ? std::span<const ColumnDef>(combined).first(left_width + unit) : std::span<const ColumnDef>();
      lines.push_back(join_step_line(joined.joins[j], columns, left_width, names + ")"));
      left_width += unit;
      j = item->end - 2;
      continue;
    }
    const std::size_t right_width = tables ? widths[j + 1] : 0;
    const std::span<const ColumnDef> columns =
        tables ? std::span<const ColumnDef>(combined).first(left_width + right_width) : std::span<const ColumnDef>();
    lines.push_back(join_step_line(joined.joins[j], columns, left_width));
    left_width += right_width;
  }
  return {};
}

void add_full_tail(const SelectStmt& select, Lines& lines) {
  explain_subquery_lines(select, lines);
  if (has_window_item(select)) lines.emplace_back("WINDOW");
  if (!select.group_by.empty()) lines.emplace_back("GROUP BY");
  if (select.distinct) lines.emplace_back("DISTINCT");
  if (!select.order_by.empty()) lines.emplace_back("SORT");
  if (select.offset) {
    auto offset = eval_limit_value(*select.offset, nullptr);
    lines.push_back(offset ? "OFFSET " + std::to_string(*offset) : "OFFSET");
  }
  if (select.limit) {
    auto limit = eval_limit_value(*select.limit, nullptr);
    lines.push_back(limit ? "LIMIT " + std::to_string(*limit) : "LIMIT");
  }
}

// The lines of the statement's WITH list and body; WITH headers and their
// bodies are indented by `indent` and two more spaces.
std::expected<Lines, SqlError> query_layout(ExplainContext& ctx, const SelectQuery& query, std::string_view indent) {
  std::vector<std::string> names;
  for (const CteDefinition& cte : query.ctes) names.push_back(ascii_lower(cte.name));
  Lines lines;
  const std::string body_indent = std::string(indent) + "  ";
  for (const CteDefinition& cte : query.ctes) {
    lines.push_back(std::string(indent) + "WITH " + cte.name + " AS");
    auto body = explain_query_body(ctx, cte.body, names);
    if (!body) return std::unexpected(std::move(body.error()));
    add_prefixed(lines, *body, body_indent);
  }
  auto body = explain_query_body(ctx, query.body, names);
  if (!body) return std::unexpected(std::move(body.error()));
  lines.insert(lines.end(), body->begin(), body->end());
  return lines;
}

std::expected<std::string, SqlError> target_access_line(ExplainContext& ctx, std::string_view table_name,
                                                        const std::optional<Expr>& where) {
  const std::string lowered = ascii_lower(table_name);
  const TableSchema* table = ctx.schema.get_table(lowered);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(std::string(table_name)));
  const AccessPath path = plan_table_access(*table, where ? &*where : nullptr, false);
  auto count = count_of(ctx, *table);
  if (!count) return std::unexpected(std::move(count.error()));
  return describe_access_path(lowered, std::nullopt, path, *table, *count);
}

std::string alter_line(const AlterTableStmt& alter) {
  const std::string head = "ALTER TABLE " + alter.table;
  const AlterTableOp& op = alter.op;
  if (const auto* add = op.get_if<AlterTableOp::AddColumn>()) return head + " ADD COLUMN " + add->column.name;
  if (const auto* drop = op.get_if<AlterTableOp::DropColumn>()) return head + " DROP COLUMN " + drop->name;
  if (const auto* r = op.get_if<AlterTableOp::RenameColumn>()) {
    return head + " RENAME COLUMN " + r->old_name + " TO " + r->new_name;
  }
  if (const auto* r = op.get_if<AlterTableOp::RenameTable>()) return head + " RENAME TO " + r->new_name;
  if (const auto* d = op.get_if<AlterTableOp::DisableTrigger>()) return head + " DISABLE TRIGGER " + d->name;
  if (const auto* e = op.get_if<AlterTableOp::EnableTrigger>()) return head + " ENABLE TRIGGER " + e->name;
  if (op.is<AlterTableOp::DisableAllTriggers>()) return head + " DISABLE TRIGGER ALL";
  return head + " ENABLE TRIGGER ALL";
}

bool body_contains_dml(const SelectBody& body) {
  const SelectBody* arm = &body;
  while (const auto* compound = arm->get_if<CompoundSelect>()) {
    if (body_contains_dml(*compound->right)) return true;
    arm = compound->left.get();
  }
  return arm->is_data_modifying();
}

// The arms of a chain of one set operation, left to right: `a UNION b UNION
// c` nests as ((a UNION b) UNION c) and is shown as one level of three arms,
// so that the plan grows with the statement, not with its square. A left
// operand with another operator, or with an ORDER BY, LIMIT or OFFSET of its
// own, is an arm of its own.
std::vector<const SelectBody*> chain_arms(const CompoundSelect& top) {
  std::vector<const SelectBody*> arms;
  const CompoundSelect* level = &top;
  while (true) {
    arms.push_back(level->right.get());
    const auto* below = level->left->get_if<CompoundSelect>();
    if (below == nullptr || below->op != top.op || below->all != top.all || !below->order_by.empty() ||
        below->limit || below->offset) {
      arms.push_back(level->left.get());
      break;
    }
    level = below;
  }
  std::reverse(arms.begin(), arms.end());
  return arms;
}

// A statement with a LATERAL source as it runs (from_clause.h): the items
// before the first LATERAL one as one planned FROM list with the WHERE
// conjuncts that read them alone, then the later sources and their join
// steps in the order written.
std::expected<Lines, SqlError> explain_lateral(ExplainContext& ctx, const SelectStmt& select, std::size_t cut,
                                               std::span<const std::string> cte_names) {
  SelectStmt prefix = lateral_prefix_select(select, cut);
  std::vector<std::pair<std::string, const TableSchema*>> named;
  const auto table_of = [&](const std::string& written, const std::optional<std::string>& alias) {
    const std::string lower = ascii_lower(written);
    const TableSchema* table = is_cte(cte_names, lower) ? nullptr : ctx.schema.get_table(lower);
    named.emplace_back(ascii_lower(alias ? *alias : written), table);
    return table != nullptr;
  };
  bool tables = table_of(select.from, select.from_alias);
  for (std::size_t j = 0; j < cut; ++j) tables = table_of(select.joins[j].table.name, select.joins[j].table.alias) && tables;
  const bool pads = std::any_of(select.joins.begin() + static_cast<std::ptrdiff_t>(cut), select.joins.end(),
                                [](const JoinClause& j) {
                                  return j.join_type == JoinType::Right || j.join_type == JoinType::FullOuter;
                                });
  if (tables && !pads && select.where_clause) {
    const std::vector<ColumnDef> combined = combined_join_columns(named);
    const ColumnResolver resolver(combined);
    std::vector<Expr> early;
    for (const Expr* conjunct : split_conjuncts(*select.where_clause)) {
      if (testable_early(*conjunct) && reads_only_layout(*conjunct, resolver)) early.push_back(deep_copy(*conjunct));
    }
    prefix.where_clause = join_conjuncts(std::move(early));
  }
  ROZ_EX_TRY(lines, explain_plan_tree(ctx, prefix, cte_names));
  for (std::size_t j = cut; j < select.joins.size(); ++j) {
    const JoinClause& clause = select.joins[j];
    ROZ_EX_TRY(other, source_lines(ctx, clause.table.name, clause.subquery.get(), clause.table.args.has_value(),
                                   cte_names));
    if (other) {
      lines.insert(lines.end(), other->begin(), other->end());
    } else {
      ROZ_EX_CHECK(add_scan_lines(ctx, *ctx.schema.get_table(ascii_lower(clause.table.name)), ascii_lower(clause.table.name),
                                  clause.table.alias, nullptr, lines));
    }
  }
  for (std::size_t j = cut; j < select.joins.size(); ++j) lines.push_back(join_step_line(select.joins[j], {}, 0));
  add_full_tail(select, lines);
  return lines;
}

QueryResult plan_result(Lines lines) {
  QueryResult result;
  result.columns = {"plan"};
  for (std::string& line : lines) result.rows.push_back({Value::text(line)});
  return result;
}

}  // namespace

std::expected<std::optional<SelectStmt>, SqlError> inline_simple_view(const SelectStmt& outer, const ViewDef& view,
                                                                      const SchemaCache& schema,
                                                                      std::span<const std::string> cte_names) {
  using Result = std::optional<SelectStmt>;
  if (!view.column_aliases.empty()) return Result();
  auto parsed = parse_statement(view.sql, true);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto* query = parsed->get_if<SelectQuery>();
  if (query == nullptr || !query->ctes.empty() || query->recursive || !query->body.is<SelectStmt>()) return Result();
  const SelectStmt& inner = query->body.as<SelectStmt>();
  if (!inner.joins.empty() || !inner.group_by.empty() || inner.distinct || inner.having || inner.limit ||
      inner.offset || !inner.order_by.empty() || inner.from_subquery || select_contains_subquery(inner)) {
    return Result();
  }
  if (inner.columns.size() != 1 || !inner.columns.front().is<SelectColumn::AllColumns>()) return Result();
  if (!outer.joins.empty()) return Result();
  if (schema.get_table(inner.from) == nullptr || is_cte(cte_names, ascii_lower(inner.from))) return Result();
  SelectStmt merged = deep_copy(outer);
  merged.from = inner.from;
  merged.from_alias = outer.from_alias ? outer.from_alias : std::optional<std::string>(ascii_lower(outer.from));
  if (inner.where_clause && outer.where_clause) {
    merged.where_clause = Expr::binary(inner.where_clause->clone(), BinOp::And, outer.where_clause->clone());
  } else if (inner.where_clause) {
    merged.where_clause = inner.where_clause->clone();
  }
  return Result(std::move(merged));
}

std::expected<Lines, SqlError> explain_plan_tree(ExplainContext& ctx, const SelectStmt& select,
                                                 std::span<const std::string> cte_names) {
  if (select.from.empty() && !select.from_subquery) return Lines{"CONSTANT ROW"};
  const std::string name = ascii_lower(select.from);
  Lines lines;
  if (const std::optional<std::size_t> cut = lateral_prefix_joins(select)) {
    return explain_lateral(ctx, select, *cut, cte_names);
  }
  if (!select.joins.empty() && (select.from_subquery || select.from_args || select.from_json_table)) {
    ROZ_EX_CHECK(add_join_lines(ctx, select, cte_names, lines));
    add_full_tail(select, lines);
    return lines;
  }
  if (select.from_subquery || select.from_args || select.from_json_table) {
    ROZ_EX_TRY(source, source_lines(ctx, select.from, select.from_subquery.get(), true, cte_names));
    if (source) lines = std::move(*source);
    if (select.from_subquery) lines.push_back("SCAN SUBQUERY " + ascii_lower(select.from_subquery->alias));
    if (select.where_clause) lines.emplace_back("FILTER");
    add_full_tail(select, lines);
    return lines;
  }
  if (is_cte(cte_names, name)) {
    if (select.joins.empty()) {
      lines.push_back("SCAN CTE " + name);
    } else {
      ROZ_EX_CHECK(add_join_lines(ctx, select, cte_names, lines));
    }
    if (has_window_item(select)) lines.emplace_back("WINDOW");
    if (!select.group_by.empty()) lines.emplace_back("GROUP BY");
    if (select.distinct) lines.emplace_back("DISTINCT");
    if (!select.order_by.empty()) lines.emplace_back("SORT");
    if (select.limit) lines.emplace_back("LIMIT");
    return lines;
  }
  if (const ViewDef* view = ctx.schema.get_view(name)) {
    auto merged = inline_simple_view(select, *view, ctx.schema, cte_names);
    if (merged && *merged) return explain_plan_tree(ctx, **merged, cte_names);
    lines.push_back("SCAN VIEW " + name);
    if (!select.order_by.empty()) lines.emplace_back("SORT");
    if (select.limit) lines.emplace_back("LIMIT");
    return lines;
  }
  const TableSchema* table = ctx.schema.get_table(name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(select.from));
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  if (select.joins.empty()) {
    auto fast = plan_fast_path(select, *table, nullptr);
    if (!fast) return std::unexpected(std::move(fast.error()));
    // The path the SELECT runs on, an inverted scan included; an ordered
    // index walk reads its own index.
    const auto* ordered = std::get_if<std::unique_ptr<IndexOrderPlan>>(&fast->node);
    const AccessPath path =
        ordered != nullptr ? AccessPath{(*ordered)->scan} : plan_table_access(*table, where, ctx.read_snapshot);
    auto count = count_of(ctx, *table);
    if (!count) return std::unexpected(std::move(count.error()));
    std::string access = describe_access_path(name, select.from_alias, path, *table, *count);
    if (explain_is_covering(ctx.schema, select) || (ordered != nullptr && (*ordered)->covering)) access += " COVERING";
    const std::string_view label = fast_path_label(*fast);
    if (!label.empty()) {
      lines.push_back(std::string(label) + " over " + access);
      if (select.limit) lines.emplace_back("LIMIT");
      return lines;
    }
    lines.push_back(std::move(access));
    if (where != nullptr && path.is<AccessPath::FullScan>()) lines.emplace_back("FILTER");
    add_full_tail(select, lines);
    return lines;
  }
  // A conjunct that reads no table is tested once, before any is read
  // (join_sources.h).
  if (where != nullptr) {
    for (const Expr* conjunct : split_conjuncts(*where)) {
      bool reads = contains_subquery(*conjunct);
      for_each_column_reference(*conjunct, [&](const Expr&) { reads = true; });
      if (!reads && testable_early(*conjunct)) {
        lines.emplace_back("FILTER ONCE");
        break;
      }
    }
  }
  ROZ_EX_CHECK(add_join_lines(ctx, select, cte_names, lines));
  if (where != nullptr && contains_subquery(*where)) lines.emplace_back("SUBQUERY");
  add_full_tail(select, lines);
  return lines;
}

std::expected<Lines, SqlError> explain_query_body(ExplainContext& ctx, const SelectBody& body,
                                                  std::span<const std::string> cte_names) {
  if (const auto* select = body.get_if<SelectStmt>()) return explain_plan_tree(ctx, *select, cte_names);
  if (const auto* compound = body.get_if<CompoundSelect>()) {
    ROZ_SQL_RECURSION_GUARD();
    std::string op = compound->op == SetOperator::Union ? "UNION"
                     : compound->op == SetOperator::Intersect ? "INTERSECT"
                                                              : "EXCEPT";
    if (compound->all) op += " ALL";
    Lines lines{std::move(op)};
    for (const SelectBody* arm : chain_arms(*compound)) {
      auto arm_lines = explain_query_body(ctx, *arm, cte_names);
      if (!arm_lines) return std::unexpected(std::move(arm_lines.error()));
      add_prefixed(lines, *arm_lines, "  ");
    }
    return lines;
  }
  if (const auto* insert = body.get_if<InsertStmt>()) return Lines{"INSERT INTO " + insert->table};
  if (const auto* update = body.get_if<UpdateStmt>()) return Lines{"UPDATE " + update->table};
  return Lines{"DELETE FROM " + body.as<DeleteStmt>().table};
}

std::expected<QueryResult, SqlError> explain_statement(ExplainContext& ctx, const Statement& statement) {
  if (const auto* view = statement.get_if<CreateViewStmt>()) return plan_result({"CREATE VIEW " + ascii_lower(view->name)});
  if (const auto* view = statement.get_if<DropViewStmt>()) return plan_result({"DROP VIEW " + ascii_lower(view->name)});
  if (const auto* alter = statement.get_if<AlterTableStmt>()) return plan_result({alter_line(*alter)});
  if (const auto* insert = statement.get_if<InsertStmt>()) {
    const std::string table = ascii_lower(insert->table);
    if (const auto* values = insert->source.get_if<InsertSource::Values>()) {
      return plan_result({"INSERT INTO " + table + " (" + std::to_string(values->rows.size()) + " rows)"});
    }
    auto source = query_layout(ctx, insert->source.as<SelectQuery>(), "  ");
    if (!source) return std::unexpected(std::move(source.error()));
    Lines lines{"INSERT INTO " + table + " ... SELECT"};
    lines.insert(lines.end(), source->begin(), source->end());
    return plan_result(std::move(lines));
  }
  if (const auto* query = statement.get_if<SelectQuery>()) {
    auto lines = query_layout(ctx, *query, "");
    if (!lines) return std::unexpected(std::move(lines.error()));
    return plan_result(std::move(*lines));
  }
  if (const auto* update = statement.get_if<UpdateStmt>()) {
    auto line = target_access_line(ctx, update->table, update->where_clause);
    if (!line) return std::unexpected(std::move(line.error()));
    return plan_result({"UPDATE " + *line});
  }
  if (const auto* del = statement.get_if<DeleteStmt>()) {
    auto line = target_access_line(ctx, del->table, del->where_clause);
    if (!line) return std::unexpected(std::move(line.error()));
    return plan_result({"DELETE FROM " + *line});
  }
  if (statement.is<Statement::Explain>()) return std::unexpected(SqlError::unsupported("EXPLAIN EXPLAIN"));
  return std::unexpected(SqlError::unsupported("EXPLAIN for this statement type"));
}

bool statement_modifies_data(const Statement& statement) {
  const auto kind = statement.kind();
  if (kind <= StatementKind::AlterTable) return true;
  switch (kind) {
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Truncate: return true;
    case StatementKind::Select: {
      const auto& query = statement.as<SelectQuery>();
      return body_contains_dml(query.body) || std::any_of(query.ctes.begin(), query.ctes.end(), [](const CteDefinition& c) {
               return body_contains_dml(c.body);
             });
    }
    case StatementKind::Explain: {
      const auto& explain = statement.as<Statement::Explain>();
      return explain.analyze && statement_modifies_data(*explain.inner);
    }
    default: return false;
  }
}

AnalyzeTimer analyze_start(txn::read_counters::Guard scope) {
  return AnalyzeTimer{std::move(scope), std::chrono::steady_clock::now()};
}

AnalyzeStats analyze_finish(AnalyzeTimer timer, std::uint64_t emitted) {
  const auto end = std::chrono::steady_clock::now();
  AnalyzeStats stats;
  if (end > timer.start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - timer.start).count();
    stats.seconds = static_cast<std::uint64_t>(elapsed / 1'000'000'000);
    stats.nanos = static_cast<std::uint32_t>(elapsed % 1'000'000'000);
  }
  const std::uint64_t scanned = timer.scope.value();
  if (scanned != 0) stats.scanned = scanned;
  stats.emitted = emitted;
  return stats;
}

void append_analyze_suffix(QueryResult& explained, const AnalyzeStats& stats) {
  if (explained.rows.empty() || explained.rows.front().empty() ||
      explained.rows.front().front().kind() != ValueKind::Text) {
    return;
  }
  const double millis = (static_cast<double>(stats.nanos) / 1e9 + static_cast<double>(stats.seconds)) * 1000.0;
  char time[64];
  std::snprintf(time, sizeof time, "%.3f", millis);
  std::string line(explained.rows.front().front().as_text());
  line += " (actual time=" + std::string(time) + "ms";
  if (stats.scanned) line += " scanned=" + std::to_string(*stats.scanned);
  line += " emitted=" + std::to_string(stats.emitted) + ")";
  explained.rows.front().front() = Value::text(line);
}

}  // namespace roz::sql
