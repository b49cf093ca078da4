// The printer's writers of INSERT, UPDATE, DELETE, TRUNCATE, transactions,
// SET and EXPLAIN, and the dispatch over statement kinds.
#include "sql/parser/printer_internal.h"

namespace roz::sql::parser {

// ----------------------------------------------------------- statements --
void Printer::assignment(const Assignment& a) {
  if (a.tuple) {
    put("(");
    names(a.targets);
    put(")");
  } else {
    name(a.targets.front());
  }
  put(" = ");
  expr(*a.value);
}

void Printer::assignments(const std::vector<Assignment>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) put(", ");
    assignment(list[i]);
  }
}

void Printer::returning(const std::optional<std::vector<SelectItem>>& items) {
  if (!items) return;
  put(" RETURNING ");
  select_items(*items);
}

void Printer::or_policy(Insert::Or p) {
  switch (p) {
    case Insert::Or::None: break;
    case Insert::Or::Replace: put(" OR REPLACE"); break;
    case Insert::Or::Rollback: put(" OR ROLLBACK"); break;
    case Insert::Or::Abort: put(" OR ABORT"); break;
    case Insert::Or::Fail: put(" OR FAIL"); break;
    case Insert::Or::Ignore: put(" OR IGNORE"); break;
  }
}

void Printer::insert(const Insert& ins) {
  if (ins.replace_into) {
    put("REPLACE");
    hint(ins.optimizer_hint);
  } else {
    put("INSERT");
    hint(ins.optimizer_hint);
    switch (ins.priority) {
      case Insert::Priority::None: break;
      case Insert::Priority::LowPriority: put(" LOW_PRIORITY"); break;
      case Insert::Priority::Delayed: put(" DELAYED"); break;
      case Insert::Priority::HighPriority: put(" HIGH_PRIORITY"); break;
    }
    or_policy(ins.or_policy);
    if (ins.ignore) put(" IGNORE");
  }
  if (ins.overwrite) put(" OVERWRITE");
  else if (ins.into) put(" INTO");
  if (ins.table_keyword) put(" TABLE");
  put(" ");
  if (ins.table_function) clause("FUNCTION ", ins.table_function);
  else name(ins.table);
  if (ins.table_alias) {
    put(" AS ");
    ident(*ins.table_alias);
  }
  if (!ins.columns.empty()) {
    put(" (");
    idents(ins.columns);
    put(")");
  }
  if (ins.partitioned) {
    put(" PARTITION (");
    expr_list(*ins.partitioned);
    put(")");
    if (!ins.after_columns.empty()) {
      put(" (");
      idents(ins.after_columns);
      put(")");
    }
  }
  if (ins.source) {
    put(" ");
    query(*ins.source);
  } else if (!ins.assignments.empty()) {
    put(" SET ");
    assignments(ins.assignments);
  } else {
    put(" DEFAULT VALUES");
  }
  if (ins.row_alias) {
    put(" AS ");
    name(*ins.row_alias);
    if (!ins.row_alias_columns.empty()) {
      put(" (");
      idents(ins.row_alias_columns);
      put(")");
    }
  }
  if (ins.on_conflict) {
    const auto& oc = *ins.on_conflict;
    put(" ON CONFLICT");
    if (oc.target == OnConflict::Target::Columns) {
      put(" (");
      idents(oc.columns);
      put(")");
    } else if (oc.target == OnConflict::Target::OnConstraint) {
      put(" ON CONSTRAINT ");
      name(oc.constraint);
    }
    if (oc.action == OnConflict::Action::DoNothing) {
      put(" DO NOTHING");
    } else {
      put(" DO UPDATE SET ");
      assignments(oc.assignments);
      clause(" WHERE ", oc.selection);
    }
  }
  if (ins.on_duplicate_key_update) {
    put(" ON DUPLICATE KEY UPDATE ");
    assignments(*ins.on_duplicate_key_update);
  }
  returning(ins.returning);
  if (ins.settings) {
    put(" SETTINGS ");
    settings(*ins.settings);
  }
  if (ins.format) {
    put(" FORMAT ");
    ident(ins.format->name);
  }
}

void Printer::update(const Update& up) {
  put("UPDATE");
  hint(up.optimizer_hint);
  or_policy(up.or_policy);
  put(" ");
  table_with_joins(up.table);
  if (up.from_before_set) {
    put(" FROM ");
    from_list(up.from);
  }
  put(" SET ");
  assignments(up.assignments);
  if (!up.from_before_set && !up.from.empty()) {
    put(" FROM ");
    from_list(up.from);
  }
  clause(" WHERE ", up.selection);
  returning(up.returning);
  clause(" LIMIT ", up.limit);
}

void Printer::delete_statement(const Delete& del) {
  put("DELETE");
  hint(del.optimizer_hint);
  if (!del.tables.empty()) {
    put(" ");
    names(del.tables);
  }
  if (del.from_keyword) put(" FROM");
  put(" ");
  from_list(del.from);
  if (del.using_tables) {
    put(" USING ");
    from_list(*del.using_tables);
  }
  clause(" WHERE ", del.selection);
  returning(del.returning);
  if (!del.order_by.empty()) {
    put(" ORDER BY ");
    order_by_list(del.order_by);
  }
  clause(" LIMIT ", del.limit);
}

void Printer::transaction_keyword(TransactionKeyword k) {
  if (k == TransactionKeyword::Transaction) put(" TRANSACTION");
  if (k == TransactionKeyword::Work) put(" WORK");
}

void Printer::chain(std::optional<bool> c) {
  if (c) put(*c ? " AND CHAIN" : " AND NO CHAIN");
}

void Printer::scope(SetScope s) {
  switch (s) {
    case SetScope::None: break;
    case SetScope::Session: put("SESSION "); break;
    case SetScope::Local: put("LOCAL "); break;
    case SetScope::Global: put("GLOBAL "); break;
  }
}

void Printer::statement(const Statement& st) {
  std::visit([&](const auto& n) { statement_of(n); }, st.node);
}

void Printer::statement_of(const Query& q) { query(q); }

void Printer::statement_of(const Insert& n) { insert(n); }

void Printer::statement_of(const Update& n) { update(n); }

void Printer::statement_of(const Delete& n) { delete_statement(n); }

void Printer::statement_of(const Truncate& n) {
  put("TRUNCATE");
  if (n.table_keyword) put(" TABLE");
  if (n.if_exists) put(" IF EXISTS");
  for (std::size_t i = 0; i < n.tables.size(); ++i) {
    put(i ? ", " : " ");
    if (n.tables[i].only) put("ONLY ");
    name(n.tables[i].name);
  }
  if (n.partitions) {
    put(" PARTITION (");
    expr_list(*n.partitions);
    put(")");
  }
  if (n.on_cluster) {
    put(" ON CLUSTER ");
    ident(*n.on_cluster);
  }
  if (n.identity == Truncate::Identity::Restart) put(" RESTART IDENTITY");
  if (n.identity == Truncate::Identity::Continue) put(" CONTINUE IDENTITY");
  if (n.behavior == AlterTableOperation::Behavior::Cascade) put(" CASCADE");
  if (n.behavior == AlterTableOperation::Behavior::Restrict) put(" RESTRICT");
}

void Printer::statement_of(const StartTransaction& n) {
  if (n.begin) {
    put("BEGIN");
    if (n.modifier != Keyword::None) {
      put(" ");
      put(keyword_text(n.modifier));
    }
    transaction_keyword(n.keyword);
  } else {
    put("START TRANSACTION");
  }
  for (std::size_t i = 0; i < n.modes.size(); ++i) {
    put(i ? ", " : " ");
    const auto& m = n.modes[i];
    using K = TransactionMode::Kind;
    switch (m.kind) {
      case K::ReadOnly: put("READ ONLY"); break;
      case K::ReadWrite: put("READ WRITE"); break;
      case K::Deferrable: put("DEFERRABLE"); break;
      case K::NotDeferrable: put("NOT DEFERRABLE"); break;
      case K::Isolation:
        put("ISOLATION LEVEL ");
        switch (m.level) {
          case TransactionMode::Level::ReadUncommitted: put("READ UNCOMMITTED"); break;
          case TransactionMode::Level::ReadCommitted: put("READ COMMITTED"); break;
          case TransactionMode::Level::RepeatableRead: put("REPEATABLE READ"); break;
          case TransactionMode::Level::Serializable: put("SERIALIZABLE"); break;
        }
        break;
    }
  }
}

void Printer::statement_of(const Commit& n) {
  put(n.end ? "END" : "COMMIT");
  transaction_keyword(n.keyword);
  chain(n.chain);
}

void Printer::statement_of(const Rollback& n) {
  put("ROLLBACK");
  transaction_keyword(n.keyword);
  if (n.savepoint) {
    put(n.savepoint_keyword ? " TO SAVEPOINT " : " TO ");
    ident(*n.savepoint);
    return;
  }
  chain(n.chain);
}

void Printer::statement_of(const Savepoint& n) {
  put("SAVEPOINT ");
  ident(n.name);
}

void Printer::statement_of(const ReleaseSavepoint& n) {
  put(n.savepoint_keyword ? "RELEASE SAVEPOINT " : "RELEASE ");
  ident(n.name);
}

void Printer::statement_of(const SetTimeZone& n) {
  put("SET ");
  scope(n.scope);
  put("TIME ZONE ");
  expr(*n.value);
}

void Printer::statement_of(const SetVariable& n) {
  put("SET ");
  scope(n.scope);
  name(n.variable);
  put(n.to_keyword ? " TO " : " = ");
  expr_list(n.values);
}

void Printer::statement_of(const Explain& n) {
  switch (n.alias) {
    case Explain::Alias::Explain: put("EXPLAIN"); break;
    case Explain::Alias::Describe: put("DESCRIBE"); break;
    case Explain::Alias::Desc: put("DESC"); break;
  }
  if (n.options) {
    put(" (");
    for (std::size_t i = 0; i < n.options->size(); ++i) {
      if (i) put(", ");
      ident((*n.options)[i].name);
      if ((*n.options)[i].arg) {
        put(" ");
        expr(*(*n.options)[i].arg);
      }
    }
    put(")");
  }
  if (n.analyze) put(" ANALYZE");
  if (n.verbose) put(" VERBOSE");
  if (n.query_plan) put(" QUERY PLAN");
  if (n.estimate) put(" ESTIMATE");
  if (n.format) {
    // The format name keeps its quotes: a quoted name is another name.
    put(n.format_assignment ? " FORMAT=" : " FORMAT ");
    ident(*n.format);
  }
  put(" ");
  statement(*n.statement);
}

void Printer::statement_of(const OtherStatement& n) { tokens(n.tokens); }

}  // namespace roz::sql::parser
