// The printer's writers of FROM sources and joins, select items, SELECT
// blocks, set operations (chains with loops) and queries.
#include "sql/parser/printer_internal.h"

namespace roz::sql::parser {
namespace {

std::string_view join_op_text(Join::Operator op) {
  using O = Join::Operator;
  switch (op) {
    case O::Inner: return "JOIN";
    case O::Left: return "LEFT JOIN";
    case O::Right: return "RIGHT JOIN";
    case O::FullOuter: return "FULL JOIN";
    case O::Cross: return "CROSS JOIN";
    case O::Semi: return "SEMI JOIN";
    case O::LeftSemi: return "LEFT SEMI JOIN";
    case O::RightSemi: return "RIGHT SEMI JOIN";
    case O::Anti: return "ANTI JOIN";
    case O::LeftAnti: return "LEFT ANTI JOIN";
    case O::RightAnti: return "RIGHT ANTI JOIN";
    case O::CrossApply: return "CROSS APPLY";
    case O::OuterApply: return "OUTER APPLY";
    case O::AsOf: return "ASOF JOIN";
    case O::StraightJoin: return "STRAIGHT_JOIN";
  }
  return "JOIN";
}

}  // namespace

// After SELECT, INSERT, UPDATE, DELETE: " /*+text*/".
void Printer::hint(const std::optional<std::string>& text) {
  if (!text) return;
  put(" /*+");
  put(*text);
  put("*/");
}

void Printer::wildcard_options(const WildcardOptions& o) {
  if (o.ilike) {
    put(" ILIKE ");
    value(*o.ilike);
  }
  if (o.exclude) {
    put(" EXCLUDE ");
    if (o.exclude_parenthesized) put("(");
    idents(*o.exclude);
    if (o.exclude_parenthesized) put(")");
  }
  if (o.except) {
    put(" EXCEPT (");
    idents(*o.except);
    put(")");
  }
  if (o.replace) {
    put(" REPLACE (");
    for (std::size_t i = 0; i < o.replace->size(); ++i) {
      if (i) put(", ");
      expr(*(*o.replace)[i].expr);
      put(" AS ");
      ident((*o.replace)[i].column);
    }
    put(")");
  }
  if (o.rename) {
    put(" RENAME ");
    if (o.rename_parenthesized) put("(");
    for (std::size_t i = 0; i < o.rename->size(); ++i) {
      if (i) put(", ");
      ident((*o.rename)[i].from);
      put(" AS ");
      ident((*o.rename)[i].to);
    }
    if (o.rename_parenthesized) put(")");
  }
}

void Printer::select_item(const SelectItem& item) {
  switch (item.kind) {
    case SelectItem::Kind::Expr:
      expr(*item.expr);
      if (item.alias) {
        put(" AS ");
        ident(*item.alias);
      }
      return;
    case SelectItem::Kind::Wildcard:
      put("*");
      break;
    case SelectItem::Kind::QualifiedWildcard:
      name(item.qualifier);
      put(".*");
      break;
    case SelectItem::Kind::ExprWildcard:
      expr(*item.expr);
      put(after_number() ? " .*" : ".*");
      break;
  }
  wildcard_options(item.options);
}

void Printer::select_items(const std::vector<SelectItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) put(", ");
    select_item(items[i]);
  }
}

void Printer::table_alias(const std::optional<TableAlias>& alias) {
  if (!alias) return;
  put(" AS ");
  ident(alias->name);
  if (!alias->columns.empty()) {
    put(" (");
    for (std::size_t i = 0; i < alias->columns.size(); ++i) {
      if (i) put(", ");
      ident(alias->columns[i].name);
      if (alias->columns[i].data_type) {
        put(" ");
        data_type(*alias->columns[i].data_type);
      }
    }
    put(")");
  }
}

void Printer::settings(const std::vector<Setting>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) put(", ");
    ident(list[i].key);
    put(" = ");
    expr(*list[i].value);
  }
}

void Printer::json_on_clause(const JsonTableColumn::OnClause& c) {
  switch (c.kind) {
    case JsonTableColumn::OnClause::Kind::Null: put("NULL"); break;
    case JsonTableColumn::OnClause::Kind::Error: put("ERROR"); break;
    case JsonTableColumn::OnClause::Kind::Default:
      put("DEFAULT ");
      value(c.value);
      break;
  }
}

void Printer::json_columns(const std::vector<JsonTableColumn>& columns) {
  put("COLUMNS (");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) put(", ");
    const auto& c = columns[i];
    switch (c.kind) {
      case JsonTableColumn::Kind::Named:
        ident(c.name);
        put(" ");
        data_type(*c.data_type);
        if (c.exists) put(" EXISTS");
        put(" PATH ");
        value(c.path);
        if (c.on_empty) {
          put(" ");
          json_on_clause(*c.on_empty);
          put(" ON EMPTY");
        }
        if (c.on_error) {
          put(" ");
          json_on_clause(*c.on_error);
          put(" ON ERROR");
        }
        break;
      case JsonTableColumn::Kind::ForOrdinality:
        ident(c.name);
        put(" FOR ORDINALITY");
        break;
      case JsonTableColumn::Kind::Nested:
        put("NESTED PATH ");
        value(c.path);
        put(" ");
        json_columns(c.columns);
        break;
    }
  }
  put(")");
}

void Printer::table_sample(const std::optional<TableSample>& sample) {
  if (!sample) return;
  put(" TABLESAMPLE ");
  ident(sample->method);
  put(" (");
  expr_list(sample->args);
  put(")");
  if (sample->repeatable) {
    put(" REPEATABLE (");
    expr(*sample->repeatable);
    put(")");
  }
}

void Printer::table_factor(const TableFactor& f) {
  using K = TableFactor::Kind;
  switch (f.kind) {
    case K::Table:
      if (f.only) put("ONLY ");
      name(f.name);
      if (f.has_args) {
        put("(");
        function_args(f.args);
        if (!f.arg_settings.empty()) {
          if (!f.args.empty()) put(", ");
          put("SETTINGS ");
          settings(f.arg_settings);
        }
        put(")");
      }
      clause(" FOR SYSTEM_TIME AS OF ", f.version);
      if (!f.partitions.empty()) {
        put(" PARTITION (");
        idents(f.partitions);
        put(")");
      }
      if (f.with_ordinality) put(" WITH ORDINALITY");
      table_alias(f.alias);
      if (!f.with_hints.empty()) {
        put(" WITH (");
        expr_list(f.with_hints);
        put(")");
      }
      table_sample(f.sample);
      for (const auto& hint : f.index_hints) {
        put(hint.kind == IndexHint::Kind::Use ? " USE" : hint.kind == IndexHint::Kind::Ignore ? " IGNORE" : " FORCE");
        put(hint.key_keyword ? " KEY" : " INDEX");
        switch (hint.for_clause) {
          case IndexHint::For::None: break;
          case IndexHint::For::Join: put(" FOR JOIN"); break;
          case IndexHint::For::OrderBy: put(" FOR ORDER BY"); break;
          case IndexHint::For::GroupBy: put(" FOR GROUP BY"); break;
        }
        put(" (");
        idents(hint.names);
        put(")");
      }
      return;
    case K::Derived:
      if (f.lateral) put("LATERAL ");
      put("(");
      query(*f.subquery);
      put(")");
      table_alias(f.alias);
      table_sample(f.sample);
      return;
    case K::TableFunction:
      put("TABLE(");
      expr(*f.expr);
      put(")");
      table_alias(f.alias);
      return;
    case K::Function:
      put("LATERAL ");
      name(f.name);
      put("(");
      function_args(f.args);
      put(")");
      table_alias(f.alias);
      return;
    case K::Unnest:
      put("UNNEST(");
      expr_list(f.array_exprs);
      put(")");
      if (f.with_ordinality) put(" WITH ORDINALITY");
      table_alias(f.alias);
      if (f.with_offset) {
        put(" WITH OFFSET");
        if (f.offset_alias) {
          put(" AS ");
          ident(*f.offset_alias);
        }
      }
      return;
    case K::JsonTable:
      put("JSON_TABLE(");
      expr(*f.expr);
      put(", ");
      value(f.json_path);
      put(" ");
      json_columns(f.json_columns);
      put(")");
      table_alias(f.alias);
      return;
    case K::NestedJoin:
      put("(");
      table_with_joins(*f.nested);
      put(")");
      table_alias(f.alias);
      return;
  }
}

void Printer::table_with_joins(const TableWithJoins& t) {
  table_factor(t.relation);
  for (const auto& j : t.joins) {
    put(" ");
    if (j.global) put("GLOBAL ");
    if (j.constraint.kind == Join::Constraint::Kind::Natural) put("NATURAL ");
    put(join_op_text(j.op));
    put(" ");
    table_factor(j.relation);
    if (j.match_condition) {
      put(" MATCH_CONDITION (");
      expr(*j.match_condition);
      put(")");
    }
    if (j.constraint.kind == Join::Constraint::Kind::On) {
      put(" ON ");
      expr(*j.constraint.on);
    } else if (j.constraint.kind == Join::Constraint::Kind::Using) {
      put(" USING (");
      names(j.constraint.using_columns);
      put(")");
    }
  }
}

void Printer::from_list(const std::vector<TableWithJoins>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) put(", ");
    table_with_joins(list[i]);
  }
}

void Printer::select(const Select& s) {
  if (s.flavor != Select::Flavor::Standard) {
    put("FROM ");
    from_list(s.from);
    if (s.flavor == Select::Flavor::FromFirstNoSelect) {
      clause(" WHERE ", s.selection);
      return;
    }
    put(" ");
  }
  put("SELECT");
  hint(s.optimizer_hint);
  for (Keyword m : s.modifiers) {
    put(" ");
    put(keyword_text(m));
  }
  if (s.top) {
    put(" TOP ");
    if (s.top->parenthesized) put("(");
    expr(*s.top->quantity);
    if (s.top->parenthesized) put(")");
    if (s.top->percent) put(" PERCENT");
    if (s.top->with_ties) put(" WITH TIES");
  }
  if (s.distinct == Select::Distinct::Distinct) put(" DISTINCT");
  if (s.distinct == Select::Distinct::On) {
    put(" DISTINCT ON (");
    expr_list(s.distinct_on);
    put(")");
  }
  if (s.value_table_mode == Select::ValueTableMode::AsValue) put(" AS VALUE");
  if (s.value_table_mode == Select::ValueTableMode::AsStruct) put(" AS STRUCT");
  if (!s.projection.empty()) {
    put(" ");
    select_items(s.projection);
  }
  if (s.into) {
    put(" INTO ");
    if (s.into->temporary) put("TEMPORARY ");
    if (s.into->unlogged) put("UNLOGGED ");
    if (s.into->table_keyword) put("TABLE ");
    name(s.into->name);
  }
  if (s.flavor == Select::Flavor::Standard && !s.from.empty()) {
    put(" FROM ");
    from_list(s.from);
  }
  for (const auto& v : s.lateral_views) {
    put(v.outer ? " LATERAL VIEW OUTER " : " LATERAL VIEW ");
    expr(*v.expr);
    put(" ");
    name(v.view_name);
    if (!v.columns.empty()) {
      put(" AS ");
      idents(v.columns);
    }
  }
  clause(" PREWHERE ", s.prewhere);
  clause(" WHERE ", s.selection);
  if (s.connect_by) {
    const auto& c = *s.connect_by;
    if (c.start_with && c.start_first) {
      put(" START WITH ");
      expr(*c.start_with);
    }
    put(c.nocycle ? " CONNECT BY NOCYCLE " : " CONNECT BY ");
    expr_list(c.relationships);
    if (c.start_with && !c.start_first) {
      put(" START WITH ");
      expr(*c.start_with);
    }
  }
  if (s.group_by.kind == GroupBy::Kind::All) put(" GROUP BY ALL");
  if (s.group_by.kind == GroupBy::Kind::Expressions) {
    put(" GROUP BY ");
    expr_list(s.group_by.exprs);
  }
  for (auto m : s.group_by.modifiers) {
    put(m == GroupBy::Modifier::Rollup ? " WITH ROLLUP" : m == GroupBy::Modifier::Cube ? " WITH CUBE" : " WITH TOTALS");
  }
  if (!s.cluster_by.empty()) {
    put(" CLUSTER BY ");
    expr_list(s.cluster_by);
  }
  if (!s.distribute_by.empty()) {
    put(" DISTRIBUTE BY ");
    expr_list(s.distribute_by);
  }
  if (!s.sort_by.empty()) {
    put(" SORT BY ");
    order_by_list(s.sort_by);
  }
  clause(" HAVING ", s.having);
  if (!s.named_windows.empty()) {
    put(" WINDOW ");
    for (std::size_t i = 0; i < s.named_windows.size(); ++i) {
      if (i) put(", ");
      ident(s.named_windows[i].name);
      put(" AS ");
      window_spec(s.named_windows[i].spec);
    }
  }
  clause(" QUALIFY ", s.qualify);
}

void Printer::set_expr(const SetExpr& root) {
  std::vector<const SetExpr*> chain;
  const SetExpr* cur = &root;
  while (const SetExpr* child = cur->operand()) {
    chain.push_back(cur);
    cur = child;
  }
  set_leaf(*cur);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto& op = (*it)->as<SetOperation>();
    switch (op.op) {
      case SetOperation::Op::Union: put(" UNION"); break;
      case SetOperation::Op::Except: put(" EXCEPT"); break;
      case SetOperation::Op::Intersect: put(" INTERSECT"); break;
      case SetOperation::Op::Minus: put(" MINUS"); break;
    }
    using Q = SetOperation::Quantifier;
    switch (op.quantifier) {
      case Q::None: break;
      case Q::All: put(" ALL"); break;
      case Q::Distinct: put(" DISTINCT"); break;
      case Q::ByName: put(" BY NAME"); break;
      case Q::AllByName: put(" ALL BY NAME"); break;
      case Q::DistinctByName: put(" DISTINCT BY NAME"); break;
    }
    put(" ");
    set_expr(*op.right);
  }
}

void Printer::set_leaf(const SetExpr& e) {
  if (auto* s = e.get_if<Select>()) {
    select(*s);
  } else if (auto* q = e.get_if<Box<Query>>()) {
    put("(");
    query(**q);
    put(")");
  } else if (auto* v = e.get_if<Values>()) {
    put("VALUES ");
    for (std::size_t i = 0; i < v->rows.size(); ++i) {
      if (i) put(", ");
      put(v->explicit_row ? "ROW(" : "(");
      expr_list(v->rows[i]);
      put(")");
    }
  } else if (auto* st = e.get_if<Box<Statement>>()) {
    statement(**st);
  } else if (auto* t = e.get_if<TableStatement>()) {
    put("TABLE ");
    name(t->name);
  }
}

void Printer::query(const Query& q) {
  if (q.with) {
    put("WITH ");
    if (q.with->recursive) put("RECURSIVE ");
    for (std::size_t i = 0; i < q.with->ctes.size(); ++i) {
      const auto& cte = q.with->ctes[i];
      if (i) put(", ");
      ident(cte.alias.name);
      if (!cte.alias.columns.empty()) {
        put(" (");
        for (std::size_t k = 0; k < cte.alias.columns.size(); ++k) {
          if (k) put(", ");
          ident(cte.alias.columns[k].name);
        }
        put(")");
      }
      put(" AS ");
      if (cte.materialized) put(*cte.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ");
      put("(");
      query(*cte.query);
      put(")");
    }
    put(" ");
  }
  set_expr(*q.body);
  if (q.order_by) {
    put(" ORDER BY ");
    if (q.order_by->kind == OrderBy::Kind::All) {
      put("ALL");
      if (q.order_by->all_asc) put(*q.order_by->all_asc ? " ASC" : " DESC");
      if (q.order_by->all_nulls_first) put(*q.order_by->all_nulls_first ? " NULLS FIRST" : " NULLS LAST");
    } else {
      order_by_list(q.order_by->exprs);
    }
    if (q.order_by->interpolate) {
      put(" INTERPOLATE");
      if (!q.order_by->interpolate->empty()) {
        put(" (");
        for (std::size_t i = 0; i < q.order_by->interpolate->size(); ++i) {
          const auto& item = (*q.order_by->interpolate)[i];
          if (i) put(", ");
          ident(item.column);
          clause(" AS ", item.expr);
        }
        put(")");
      } else {
        put(" ()");
      }
    }
  }
  if (q.limit) {
    put(" LIMIT ");
    expr(*q.limit);
    if (!q.limit_by.empty()) {
      put(" BY ");
      expr_list(q.limit_by);
    }
  }
  if (q.offset) {
    put(" OFFSET ");
    expr(*q.offset);
    if (q.offset_rows) put(" ROWS");
  }
  if (q.fetch) {
    put(q.fetch->first ? " FETCH FIRST " : " FETCH NEXT ");
    if (q.fetch->quantity) {
      expr(*q.fetch->quantity);
      put(" ");
      if (q.fetch->percent) put("PERCENT ");
    }
    put(q.fetch->rows ? "ROWS" : "ROW");
    put(q.fetch->with_ties ? " WITH TIES" : " ONLY");
  }
  for (const auto& lock : q.locks) {
    switch (lock.kind) {
      case LockClause::Kind::Update: put(" FOR UPDATE"); break;
      case LockClause::Kind::NoKeyUpdate: put(" FOR NO KEY UPDATE"); break;
      case LockClause::Kind::Share: put(" FOR SHARE"); break;
      case LockClause::Kind::KeyShare: put(" FOR KEY SHARE"); break;
    }
    if (!lock.of.empty()) {
      put(" OF ");
      names(lock.of);
    }
    if (lock.wait == LockClause::Wait::Nowait) put(" NOWAIT");
    if (lock.wait == LockClause::Wait::SkipLocked) put(" SKIP LOCKED");
  }
  if (q.settings) {
    put(" SETTINGS ");
    settings(*q.settings);
  }
  if (q.format) {
    put(" FORMAT ");
    ident(q.format->name);
  }
  for (const auto& pipe : q.pipe_operators) {
    put(" |> ");
    switch (pipe.kind) {
      case PipeOperator::Kind::Where:
        put("WHERE ");
        expr(*pipe.expr);
        break;
      case PipeOperator::Kind::Select:
        put("SELECT ");
        select_items(pipe.items);
        break;
      case PipeOperator::Kind::Limit:
        put("LIMIT ");
        expr(*pipe.expr);
        break;
      case PipeOperator::Kind::OrderBy:
        put("ORDER BY ");
        order_by_list(pipe.order_by);
        break;
    }
  }
  // Last: its tokens run to the end of the query, so a clause printed
  // after it would be read back as part of it.
  if (q.for_clause) {
    put(" FOR ");
    put(keyword_text(q.for_clause->kind));
    if (!q.for_clause->tokens.empty()) {
      put(" ");
      tokens(q.for_clause->tokens);
    }
  }
}

}  // namespace roz::sql::parser
