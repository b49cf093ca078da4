#include "sql/executor/explain/explain.h"

#include <algorithm>
#include <cstdio>

#include "sql/convert/expr_restrictions.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/explain/access_path_description.h"
#include "sql/executor/from/join.h"
#include "sql/executor/from/join_sources.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/frontend/parse_statement.h"
#include "sql/planner/fast_path.h"
#include "sql/planner/single_table_plan.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/recursion_guard.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

using Lines = std::vector<std::string>;

bool is_cte(std::span<const std::string> cte_names, std::string_view lowered) {
  return std::find(cte_names.begin(), cte_names.end(), lowered) != cte_names.end();
}

std::string_view join_line(JoinType type) {
  switch (type) {
    case JoinType::Inner: return "NESTED LOOP";
    case JoinType::Cross: return "CROSS JOIN";
    case JoinType::Left: return "LEFT JOIN";
    case JoinType::Right: return "RIGHT JOIN";
    case JoinType::FullOuter: return "FULL OUTER JOIN";
  }
  return "NESTED LOOP";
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

// The filters the joined sources are read through, when every source is a
// catalog table and the statement has no subquery; else none.
std::vector<std::optional<Expr>> joined_source_filters(const SchemaCache& schema, const SelectStmt& select,
                                                       std::span<const std::string> cte_names) {
  std::vector<std::pair<std::string, const TableSchema*>> sources;
  auto add = [&](const std::string& written, const std::optional<std::string>& alias) {
    const std::string name = ascii_lower(written);
    const TableSchema* table = is_cte(cte_names, name) ? nullptr : schema.get_table(name);
    sources.emplace_back(alias ? ascii_lower(*alias) : name, table);
    return table != nullptr;
  };
  bool tables = add(select.from, select.from_alias);
  for (const JoinClause& join : select.joins) tables = add(join.table.name, join.table.alias) && tables;
  if (!tables || select_contains_subquery(select)) return std::vector<std::optional<Expr>>(sources.size());
  std::vector<std::size_t> widths;
  for (const auto& source : sources) widths.push_back(source.second->columns().size());
  return join_source_filters(select, combined_join_columns(sources), widths).filters;
}

void add_prefixed(Lines& out, const Lines& lines, std::string_view prefix) {
  for (const std::string& line : lines) out.push_back(std::string(prefix) + line);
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
  if (select.from.empty()) return Lines{"CONSTANT ROW"};
  const std::string name = ascii_lower(select.from);
  Lines lines;
  // One line per joined source: a CTE, or a table read through its filter.
  std::vector<std::optional<Expr>> filters;
  if (!select.joins.empty()) filters = joined_source_filters(ctx.schema, select, cte_names);
  auto filter_of = [&](std::size_t source) -> const Expr* {
    return source < filters.size() && filters[source] ? &*filters[source] : nullptr;
  };
  auto add_join_lines = [&]() -> std::expected<void, SqlError> {
    for (std::size_t j = 0; j < select.joins.size(); ++j) {
      const JoinClause& join = select.joins[j];
      const std::string joined = ascii_lower(join.table.name);
      if (is_cte(cte_names, joined)) {
        lines.push_back("SCAN CTE " + joined);
        continue;
      }
      const TableSchema* table = ctx.schema.get_table(joined);
      if (table == nullptr) return std::unexpected(SqlError::table_not_found(join.table.name));
      ROZ_EX_CHECK(add_scan_lines(ctx, *table, joined, join.table.alias, filter_of(j + 1), lines));
    }
    return {};
  };
  if (is_cte(cte_names, name)) {
    lines.push_back("SCAN CTE " + name);
    if (!select.joins.empty()) {
      if (auto ok = add_join_lines(); !ok) return std::unexpected(std::move(ok.error()));
      lines.emplace_back("NESTED LOOP");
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
  if (auto ok = add_scan_lines(ctx, *table, name, select.from_alias, filter_of(0), lines); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = add_join_lines(); !ok) return std::unexpected(std::move(ok.error()));
  lines.emplace_back(join_line(select.joins.back().join_type));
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
