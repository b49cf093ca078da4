// Definitions: CREATE TABLE / INDEX / VIEW / MATERIALIZED VIEW / TRIGGER,
// ALTER TABLE, DROP, and the column and constraint grammar they share.
#include "sql/parser/parser_internal.h"

namespace roz::sql::parser {

Parsed<Statement> Parser::parse_create() {
  std::size_t start = position();
  ROZ_TRY_VOID(expect_keyword(Keyword::CREATE));
  bool or_replace = parse_keywords({Keyword::OR, Keyword::REPLACE});
  CreateTable::Temp temporary = CreateTable::Temp::None;
  if (parse_keyword(Keyword::TEMP)) temporary = CreateTable::Temp::Temp;
  else if (parse_keyword(Keyword::TEMPORARY)) temporary = CreateTable::Temp::Temporary;
  bool unlogged = parse_keyword(Keyword::UNLOGGED);
  if (parse_keywords({Keyword::CONSTRAINT, Keyword::TRIGGER})) return parse_create_trigger(or_replace, true);
  if (parse_keyword(Keyword::TRIGGER)) return parse_create_trigger(or_replace, false);
  bool temp = temporary != CreateTable::Temp::None;
  if (parse_keywords({Keyword::MATERIALIZED, Keyword::VIEW})) return parse_create_view(or_replace, true, temp, false);
  if (parse_keywords({Keyword::RECURSIVE, Keyword::VIEW})) return parse_create_view(or_replace, false, temp, true);
  if (parse_keyword(Keyword::VIEW)) return parse_create_view(or_replace, false, temp, false);
  if (!or_replace && !temp && !unlogged) {
    if (parse_keywords({Keyword::UNIQUE, Keyword::INDEX})) return parse_create_index(true);
    if (parse_keyword(Keyword::INDEX)) return parse_create_index(false);
  }
  if (parse_keyword(Keyword::TABLE)) return parse_create_table(or_replace, temporary, unlogged);
  return parse_other_statement(start);
}

// ------------------------------------------------------------- columns --

Parsed<std::optional<ReferentialAction>> Parser::parse_referential_action() {
  if (parse_keyword(Keyword::CASCADE)) return std::optional(ReferentialAction::Cascade);
  if (parse_keyword(Keyword::RESTRICT)) return std::optional(ReferentialAction::Restrict);
  if (parse_keywords({Keyword::NO, Keyword::ACTION})) return std::optional(ReferentialAction::NoAction);
  if (parse_keywords({Keyword::SET, Keyword::NULL_})) return std::optional(ReferentialAction::SetNull);
  if (parse_keywords({Keyword::SET, Keyword::DEFAULT})) return std::optional(ReferentialAction::SetDefault);
  return std::unexpected(error_expected("CASCADE, RESTRICT, NO ACTION, SET NULL or SET DEFAULT"));
}

Parsed<ForeignKeyReference> Parser::parse_references() {
  ForeignKeyReference ref;
  ROZ_TRY(table, parse_object_name());
  ref.table = std::move(table);
  if (peek().is(Sym::LParen)) {
    ROZ_TRY(columns, parse_parenthesized_idents());
    ref.columns = std::move(columns);
  }
  if (parse_keyword(Keyword::MATCH)) {
    if (!word_is(0, "FULL") && !word_is(0, "PARTIAL") && !word_is(0, "SIMPLE")) {
      return std::unexpected(error_expected("FULL, PARTIAL or SIMPLE"));
    }
    for (char c : next().text) ref.match += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  while (peek().is(Keyword::ON) && (peek(1).is(Keyword::DELETE) || peek(1).is(Keyword::UPDATE))) {
    next();
    bool on_delete = next().is(Keyword::DELETE);
    ROZ_TRY(action, parse_referential_action());
    (on_delete ? ref.on_delete : ref.on_update) = action;
  }
  return ref;
}

void Parser::parse_characteristics(ConstraintCharacteristics& c) {
  while (true) {
    if (parse_keyword(Keyword::DEFERRABLE)) c.deferrable = true;
    else if (parse_keywords({Keyword::NOT, Keyword::DEFERRABLE})) c.deferrable = false;
    else if (parse_keywords({Keyword::INITIALLY, Keyword::DEFERRED})) c.initially_deferred = true;
    else if (parse_keywords({Keyword::INITIALLY, Keyword::IMMEDIATE})) c.initially_deferred = false;
    else break;
  }
}

Parsed<std::optional<ColumnOption>> Parser::parse_column_option() {
  ColumnOption option;
  using K = ColumnOption::Kind;
  if (parse_keyword(Keyword::CONSTRAINT)) {
    ROZ_TRY(name, parse_identifier());
    option.constraint_name = std::move(name);
  }
  auto done = [&]() { return std::optional<ColumnOption>(std::move(option)); };
  if (parse_keywords({Keyword::NOT, Keyword::NULL_})) {
    option.kind = K::NotNull;
    return done();
  }
  if (parse_keyword(Keyword::NULL_)) {
    option.kind = K::Null;
    return done();
  }
  if (parse_keyword(Keyword::DEFAULT)) {
    option.kind = K::Default;
    ROZ_TRY(e, parse_expr());
    option.expr = std::move(e);
    return done();
  }
  if (parse_keywords({Keyword::PRIMARY, Keyword::KEY})) {
    option.kind = K::PrimaryKey;
    if (parse_keyword(Keyword::ASC)) option.ascending = true;
    else if (parse_keyword(Keyword::DESC)) option.ascending = false;
    parse_characteristics(option.characteristics);
    return done();
  }
  if (parse_keyword(Keyword::UNIQUE)) {
    option.kind = K::Unique;
    parse_keyword(Keyword::KEY);
    if (parse_keywords({Keyword::NULLS, Keyword::DISTINCT})) option.nulls_distinct = true;
    else if (parse_keywords({Keyword::NULLS, Keyword::NOT, Keyword::DISTINCT})) option.nulls_distinct = false;
    parse_characteristics(option.characteristics);
    return done();
  }
  if (parse_keyword(Keyword::REFERENCES)) {
    option.kind = K::References;
    ROZ_TRY(ref, parse_references());
    option.references = std::move(ref);
    parse_characteristics(option.characteristics);
    return done();
  }
  if (parse_keyword(Keyword::CHECK)) {
    option.kind = K::Check;
    ROZ_NEST();
    ROZ_TRY_VOID(expect(Sym::LParen));
    ROZ_TRY(e, parse_expr());
    option.expr = std::move(e);
    ROZ_TRY_VOID(expect(Sym::RParen));
    return done();
  }
  if (parse_keyword(Keyword::COLLATE)) {
    option.kind = K::Collate;
    ROZ_TRY(name, parse_object_name());
    option.name = std::move(name);
    return done();
  }
  bool generated = peek().is(Keyword::GENERATED);
  if (generated || (peek().is(Keyword::AS) && peek(1).is(Sym::LParen))) {
    option.kind = K::Generated;
    option.generated_keyword = generated;
    if (generated) {
      next();
      if (parse_keywords({Keyword::BY, Keyword::DEFAULT})) option.by_default = true;
      else ROZ_TRY_VOID(expect_keyword(Keyword::ALWAYS));
    }
    ROZ_TRY_VOID(expect_keyword(Keyword::AS));
    if (generated && parse_keyword(Keyword::IDENTITY)) {
      option.identity = true;
      if (peek().is(Sym::LParen)) {
        next();
        int parens = 1;
        while (!at_end()) {
          if (peek().is(Sym::LParen)) ++parens;
          if (peek().is(Sym::RParen) && --parens == 0) break;
          option.identity_options.push_back(next());
        }
        ROZ_TRY_VOID(expect(Sym::RParen));
      }
      return done();
    }
    ROZ_NEST();
    ROZ_TRY_VOID(expect(Sym::LParen));
    ROZ_TRY(e, parse_expr());
    option.expr = std::move(e);
    ROZ_TRY_VOID(expect(Sym::RParen));
    if (parse_keyword(Keyword::STORED)) option.storage = ColumnOption::Storage::Stored;
    else if (parse_keyword(Keyword::VIRTUAL)) option.storage = ColumnOption::Storage::Virtual;
    return done();
  }
  if (parse_keywords({Keyword::CHARACTER, Keyword::SET})) {
    option.kind = K::CharacterSet;
    ROZ_TRY(name, parse_object_name());
    option.name = std::move(name);
    return done();
  }
  if (peek().is(Keyword::COMMENT) && peek(1).kind == TokenKind::String) {
    next();
    option.kind = K::Comment;
    ROZ_TRY(v, parse_literal_value());
    option.comment = std::move(v);
    return done();
  }
  if (other() && parse_keywords({Keyword::ON, Keyword::UPDATE})) {
    option.kind = K::OnUpdate;
    ROZ_TRY(e, parse_expr());
    option.expr = std::move(e);
    return done();
  }
  if (auto ai = parse_one_of({Keyword::AUTO_INCREMENT, Keyword::AUTOINCREMENT})) {
    option.kind = K::AutoIncrement;
    option.auto_increment = *ai;
    return done();
  }
  if (option.constraint_name) return std::unexpected(error_expected("a constraint after CONSTRAINT name"));
  return std::optional<ColumnOption>();
}

Parsed<ColumnDef> Parser::parse_column_def() {
  ColumnDef column;
  ROZ_TRY(name, parse_identifier());
  column.name = std::move(name);
  ROZ_TRY(type, parse_data_type());
  column.data_type = std::move(type);
  // COLLATE and NOT NULL after an option's expression belong to the column.
  int saved = coldef_depth_;
  coldef_depth_ = depth_;
  while (true) {
    auto option = parse_column_option();
    if (!option) {
      coldef_depth_ = saved;
      return std::unexpected(option.error());
    }
    if (!*option) break;
    column.options.push_back(std::move(**option));
  }
  coldef_depth_ = saved;
  return column;
}

Parsed<TableConstraint> Parser::parse_table_constraint() {
  TableConstraint c;
  if (parse_keyword(Keyword::CONSTRAINT)) {
    ROZ_TRY(name, parse_identifier());
    c.name = std::move(name);
  }
  using K = TableConstraint::Kind;
  if (parse_keyword(Keyword::UNIQUE)) {
    c.kind = K::Unique;
    parse_keyword(Keyword::KEY);
    if (parse_keywords({Keyword::NULLS, Keyword::DISTINCT})) c.nulls_distinct = true;
    else if (parse_keywords({Keyword::NULLS, Keyword::NOT, Keyword::DISTINCT})) c.nulls_distinct = false;
    ROZ_TRY(columns, parse_parenthesized_expr_list());
    c.columns = std::move(columns);
  } else if (parse_keywords({Keyword::PRIMARY, Keyword::KEY})) {
    c.kind = K::PrimaryKey;
    ROZ_TRY(columns, parse_parenthesized_expr_list());
    c.columns = std::move(columns);
  } else if (parse_keywords({Keyword::FOREIGN, Keyword::KEY})) {
    c.kind = K::ForeignKey;
    ROZ_TRY(columns, parse_parenthesized_idents());
    c.fk_columns = std::move(columns);
    ROZ_TRY_VOID(expect_keyword(Keyword::REFERENCES));
    ROZ_TRY(ref, parse_references());
    c.references = std::move(ref);
  } else if (parse_keyword(Keyword::CHECK)) {
    c.kind = K::Check;
    ROZ_NEST();
    ROZ_TRY_VOID(expect(Sym::LParen));
    ROZ_TRY(e, parse_expr());
    c.check = std::move(e);
    ROZ_TRY_VOID(expect(Sym::RParen));
  } else if (other() && !c.name && (peek().is(Keyword::INDEX) || peek().is(Keyword::KEY))) {
    c.kind = K::Index;
    c.key_keyword = next().is(Keyword::KEY);
    if (!peek().is(Sym::LParen)) {
      ROZ_TRY(index_name, parse_identifier());
      c.index_name = std::move(index_name);
    }
    ROZ_TRY(columns, parse_parenthesized_expr_list());
    c.columns = std::move(columns);
  } else {
    return std::unexpected(error_expected("UNIQUE, PRIMARY KEY, FOREIGN KEY or CHECK"));
  }
  parse_characteristics(c.characteristics);
  return c;
}

Parsed<Statement> Parser::parse_create_table(bool or_replace, CreateTable::Temp temporary, bool unlogged) {
  CreateTable ct;
  ct.or_replace = or_replace;
  ct.temporary = temporary;
  ct.unlogged = unlogged;
  ct.if_not_exists = parse_if_not_exists();
  ROZ_TRY(name, parse_object_name());
  ct.name = std::move(name);
  if (peek().is(Sym::LParen)) {
    ROZ_NEST();
    next();
    ct.has_columns = true;
    if (!peek().is(Sym::RParen)) {
      do {
        if (dialect_.trailing_commas && peek().is(Sym::RParen)) break;
        const Token& t = peek();
        bool constraint = t.is(Keyword::CONSTRAINT) || t.is(Keyword::UNIQUE) || t.is(Keyword::PRIMARY) ||
                          t.is(Keyword::FOREIGN) || t.is(Keyword::CHECK) ||
                          (other() && (t.is(Keyword::INDEX) || t.is(Keyword::KEY)) &&
                           (peek(1).is(Sym::LParen) || (peek(1).is_word() && peek(2).is(Sym::LParen))));
        if (t.is(Keyword::LIKE) && !ct.like) {
          next();
          ROZ_TRY(like, parse_object_name());
          ct.like = std::move(like);
        } else if (constraint) {
          ROZ_TRY(c, parse_table_constraint());
          ct.constraints.push_back(std::move(c));
        } else {
          ROZ_TRY(column, parse_column_def());
          ct.columns.push_back(std::move(column));
        }
      } while (consume(Sym::Comma));
    }
    ROZ_TRY_VOID(expect(Sym::RParen));
  }
  if (other()) {
    if (!ct.like && parse_keyword(Keyword::LIKE)) {
      ROZ_TRY(like, parse_object_name());
      ct.like = std::move(like);
    } else if (parse_keyword(Keyword::CLONE)) {
      ROZ_TRY(clone, parse_object_name());
      ct.clone = std::move(clone);
    }
  }
  if (peek().is(Keyword::WITH) && peek(1).is(Sym::LParen)) {
    next();
    ROZ_TRY(options, parse_parenthesized_expr_list());
    ct.with_options = std::move(options);
  }
  // SQLite's table options: STRICT and WITHOUT ROWID, comma separated.
  do {
    if (parse_keyword(Keyword::STRICT)) {
      ct.strict = true;
    } else if (peek().is(Keyword::WITHOUT) && word_is(1, "ROWID")) {
      next();
      next();
      ct.without_rowid = true;
    } else {
      break;
    }
  } while (consume(Sym::Comma));
  if (parse_keyword(Keyword::AS)) {
    ROZ_TRY(query, parse_query());
    ct.query = Box<Query>(std::move(query));
  }
  if (!ct.has_columns && !ct.query && !ct.like && !ct.clone) {
    return std::unexpected(error_expected("'(' or AS"));
  }
  return Statement(std::move(ct));
}

Parsed<Statement> Parser::parse_create_index(bool unique) {
  CreateIndex ci;
  ci.unique = unique;
  ci.concurrently = parse_keyword(Keyword::CONCURRENTLY);
  ci.if_not_exists = parse_if_not_exists();
  if (!peek().is(Keyword::ON)) {
    ROZ_TRY(name, parse_object_name());
    ci.name = std::move(name);
  }
  ROZ_TRY_VOID(expect_keyword(Keyword::ON));
  ci.only = parse_keyword(Keyword::ONLY);
  ROZ_TRY(table, parse_object_name());
  ci.table = std::move(table);
  if (parse_keyword(Keyword::USING)) {
    ROZ_TRY(method, parse_identifier());
    ci.using_method = std::move(method);
  }
  {
    ROZ_NEST();
    ROZ_TRY_VOID(expect(Sym::LParen));
    do {
      IndexColumn column;
      ROZ_TRY(e, parse_expr());
      column.column.expr = std::move(e);
      const Token& t = peek();
      if (t.is_word() && !t.is(Keyword::ASC) && !t.is(Keyword::DESC) && !t.is(Keyword::NULLS)) {
        ROZ_TRY(opclass, parse_object_name());
        column.operator_class = std::move(opclass);
      }
      if (parse_keyword(Keyword::ASC)) column.column.asc = true;
      else if (parse_keyword(Keyword::DESC)) column.column.asc = false;
      if (parse_keywords({Keyword::NULLS, Keyword::FIRST})) column.column.nulls_first = true;
      else if (parse_keywords({Keyword::NULLS, Keyword::LAST})) column.column.nulls_first = false;
      ci.columns.push_back(std::move(column));
    } while (consume(Sym::Comma));
    ROZ_TRY_VOID(expect(Sym::RParen));
  }
  if (parse_keyword(Keyword::INCLUDE)) {
    ROZ_TRY(include, parse_parenthesized_idents());
    ci.include = std::move(include);
  }
  if (parse_keywords({Keyword::NULLS, Keyword::DISTINCT})) ci.nulls_distinct = true;
  else if (parse_keywords({Keyword::NULLS, Keyword::NOT, Keyword::DISTINCT})) ci.nulls_distinct = false;
  if (peek().is(Keyword::WITH) && peek(1).is(Sym::LParen)) {
    next();
    ROZ_TRY(with, parse_parenthesized_expr_list());
    ci.with = std::move(with);
  }
  ROZ_TRY_VOID(parse_expr_after({Keyword::WHERE}, ci.predicate));
  return Statement(std::move(ci));
}

Parsed<Statement> Parser::parse_create_view(bool or_replace, bool materialized, bool temporary, bool recursive) {
  CreateView cv;
  cv.or_replace = or_replace;
  cv.materialized = materialized;
  cv.temporary = temporary;
  cv.recursive = recursive;
  cv.if_not_exists = parse_if_not_exists();
  ROZ_TRY(name, parse_object_name());
  cv.name = std::move(name);
  if (peek().is(Sym::LParen)) {
    ROZ_NEST();
    next();
    do {
      ViewColumn column;
      ROZ_TRY(column_name, parse_identifier());
      column.name = std::move(column_name);
      if (!peek().is(Sym::Comma) && !peek().is(Sym::RParen)) {
        ROZ_TRY(type, parse_data_type());
        column.data_type = Box<DataType>(std::move(type));
      }
      cv.columns.push_back(std::move(column));
    } while (consume(Sym::Comma));
    ROZ_TRY_VOID(expect(Sym::RParen));
  }
  if (peek().is(Keyword::WITH) && peek(1).is(Sym::LParen)) {
    next();
    ROZ_TRY(options, parse_parenthesized_expr_list());
    cv.options = std::move(options);
  }
  ROZ_TRY_VOID(expect_keyword(Keyword::AS));
  ROZ_TRY(query, parse_query());
  cv.query = Box<Query>(std::move(query));
  if (peek().is(Keyword::WITH)) {
    std::size_t i = 1;
    std::optional<Keyword> level;
    if (peek(1).is(Keyword::LOCAL) || peek(1).is(Keyword::CASCADED)) {
      level = peek(1).keyword;
      i = 2;
    }
    if (peek(i).is(Keyword::CHECK) && word_is(i + 1, "OPTION")) {
      for (std::size_t k = 0; k < i + 2; ++k) next();
      cv.check_option = level.value_or(Keyword::CHECK);
    }
  }
  if (materialized) {
    if (parse_keywords({Keyword::WITH, Keyword::DATA})) cv.with_data = true;
    else if (parse_keywords({Keyword::WITH, Keyword::NO, Keyword::DATA})) cv.with_data = false;
  }
  return Statement(std::move(cv));
}

Parsed<Statement> Parser::parse_create_trigger(bool or_replace, bool constraint_trigger) {
  CreateTrigger tr;
  tr.or_replace = or_replace;
  tr.constraint_trigger = constraint_trigger;
  ROZ_TRY(name, parse_object_name());
  tr.name = std::move(name);
  if (parse_keyword(Keyword::BEFORE)) tr.period = CreateTrigger::Period::Before;
  else if (parse_keyword(Keyword::AFTER)) tr.period = CreateTrigger::Period::After;
  else if (parse_keywords({Keyword::INSTEAD, Keyword::OF})) tr.period = CreateTrigger::Period::InsteadOf;
  else if (other() && parse_keyword(Keyword::FOR)) tr.period = CreateTrigger::Period::For;
  else if (!other()) return std::unexpected(error_expected("BEFORE, AFTER or INSTEAD OF"));
  do {
    TriggerEvent event;
    if (parse_keyword(Keyword::INSERT)) {
      event.kind = TriggerEvent::Kind::Insert;
    } else if (parse_keyword(Keyword::UPDATE)) {
      event.kind = TriggerEvent::Kind::Update;
      if (parse_keyword(Keyword::OF)) {
        do {
          ROZ_TRY(column, parse_identifier());
          event.columns.push_back(std::move(column));
        } while (consume(Sym::Comma));
      }
    } else if (parse_keyword(Keyword::DELETE)) {
      event.kind = TriggerEvent::Kind::Delete;
    } else if (parse_keyword(Keyword::TRUNCATE)) {
      event.kind = TriggerEvent::Kind::Truncate;
    } else {
      if (other() && tr.events.empty() && peek().is(Keyword::ON)) break;
      return std::unexpected(error_expected("INSERT, UPDATE, DELETE or TRUNCATE"));
    }
    tr.events.push_back(std::move(event));
  } while (parse_keyword(Keyword::OR));
  ROZ_TRY_VOID(expect_keyword(Keyword::ON));
  ROZ_TRY(table, parse_object_name());
  tr.table = std::move(table);
  if (parse_keyword(Keyword::FROM)) {
    ROZ_TRY(referenced, parse_object_name());
    tr.referenced_table = std::move(referenced);
  }
  parse_characteristics(tr.characteristics);
  if (parse_keyword(Keyword::REFERENCING)) {
    while (peek().is(Keyword::NEW) || peek().is(Keyword::OLD)) {
      TriggerReferencing ref;
      ref.new_table = next().is(Keyword::NEW);
      ROZ_TRY_VOID(expect_keyword(Keyword::TABLE));
      ref.as_keyword = parse_keyword(Keyword::AS);
      ROZ_TRY(alias, parse_object_name());
      ref.name = std::move(alias);
      tr.referencing.push_back(std::move(ref));
    }
    if (tr.referencing.empty()) return std::unexpected(error_expected("NEW TABLE or OLD TABLE"));
  }
  if (parse_keyword(Keyword::FOR)) {
    tr.each_keyword = parse_keyword(Keyword::EACH);
    if (parse_keyword(Keyword::ROW)) tr.for_each = CreateTrigger::ForEach::Row;
    else if (parse_keyword(Keyword::STATEMENT)) tr.for_each = CreateTrigger::ForEach::Statement;
    else return std::unexpected(error_expected("ROW or STATEMENT"));
  }
  ROZ_TRY_VOID(parse_expr_after({Keyword::WHEN}, tr.condition));
  if (parse_keyword(Keyword::EXECUTE)) {
    tr.body_kind = CreateTrigger::Body::Execute;
    if (parse_keyword(Keyword::PROCEDURE)) tr.procedure_keyword = true;
    else ROZ_TRY_VOID(expect_keyword(Keyword::FUNCTION));
    ROZ_TRY(function, parse_object_name());
    tr.exec_name = std::move(function);
    ROZ_TRY(args, parse_parenthesized_expr_list());
    tr.exec_args = std::move(args);
    return Statement(std::move(tr));
  }
  ROZ_NEST();
  if (parse_keyword(Keyword::BEGIN)) {
    tr.begin_end = true;
    while (!parse_keyword(Keyword::END)) {
      while (consume(Sym::Semicolon)) {
      }
      if (parse_keyword(Keyword::END)) break;
      ROZ_TRY(statement, parse_statement());
      tr.statements.push_back(std::move(statement));
      if (!peek().is(Keyword::END)) ROZ_TRY_VOID(expect(Sym::Semicolon));
    }
  } else {
    tr.begin_end = false;
    ROZ_TRY(statement, parse_statement());
    tr.statements.push_back(std::move(statement));
  }
  return Statement(std::move(tr));
}

// --------------------------------------------------------- ALTER, DROP --

Parsed<AlterTableOperation> Parser::parse_alter_table_operation() {
  AlterTableOperation op;
  using K = AlterTableOperation::Kind;
  auto behavior = [&] {
    if (parse_keyword(Keyword::CASCADE)) op.behavior = AlterTableOperation::Behavior::Cascade;
    else if (parse_keyword(Keyword::RESTRICT)) op.behavior = AlterTableOperation::Behavior::Restrict;
  };
  if (parse_keyword(Keyword::ADD)) {
    const Token& t = peek();
    if (t.is(Keyword::CONSTRAINT) || t.is(Keyword::UNIQUE) || t.is(Keyword::PRIMARY) ||
        t.is(Keyword::FOREIGN) || t.is(Keyword::CHECK)) {
      op.kind = K::AddConstraint;
      ROZ_TRY(c, parse_table_constraint());
      op.constraint = std::move(c);
      if (peek().is(Keyword::NOT) && word_is(1, "VALID")) {
        next();
        next();
        op.not_valid = true;
      }
      return op;
    }
    op.kind = K::AddColumn;
    op.column_keyword = parse_keyword(Keyword::COLUMN);
    op.if_exists = parse_if_not_exists();
    ROZ_TRY(column, parse_column_def());
    op.column_def = std::move(column);
    return op;
  }
  if (parse_keyword(Keyword::DROP)) {
    if (parse_keyword(Keyword::CONSTRAINT)) {
      op.kind = K::DropConstraint;
      op.if_exists = parse_if_exists();
      ROZ_TRY(name, parse_identifier());
      op.names.push_back(std::move(name));
      behavior();
      return op;
    }
    op.kind = K::DropColumn;
    op.column_keyword = parse_keyword(Keyword::COLUMN);
    op.if_exists = parse_if_exists();
    do {
      ROZ_TRY(name, parse_identifier());
      op.names.push_back(std::move(name));
      // "DROP COLUMN a, b" names two columns; "DROP a, DROP b" is two operations.
    } while (peek().is(Sym::Comma) && peek(1).is_word() && !peek(1).is(Keyword::ADD) && !peek(1).is(Keyword::DROP) &&
             !peek(1).is(Keyword::ALTER) && !peek(1).is(Keyword::RENAME) && !peek(1).is(Keyword::ENABLE) &&
             !peek(1).is(Keyword::DISABLE) && !peek(1).is(Keyword::OWNER) && consume(Sym::Comma));
    behavior();
    return op;
  }
  if (parse_keyword(Keyword::RENAME)) {
    if (parse_keyword(Keyword::TO)) {
      op.kind = K::RenameTable;
      ROZ_TRY(name, parse_object_name());
      op.new_table_name = std::move(name);
      return op;
    }
    if (parse_keyword(Keyword::CONSTRAINT)) {
      op.kind = K::RenameConstraint;
    } else {
      op.kind = K::RenameColumn;
      op.column_keyword = parse_keyword(Keyword::COLUMN);
    }
    ROZ_TRY(from, parse_identifier());
    ROZ_TRY_VOID(expect_keyword(Keyword::TO));
    ROZ_TRY(to, parse_identifier());
    op.names.push_back(std::move(from));
    op.names.push_back(std::move(to));
    return op;
  }
  if (parse_keyword(Keyword::ALTER)) {
    op.kind = K::AlterColumn;
    op.column_keyword = parse_keyword(Keyword::COLUMN);
    ROZ_TRY(name, parse_identifier());
    op.names.push_back(std::move(name));
    using C = AlterTableOperation::ColumnChange;
    if (parse_keywords({Keyword::SET, Keyword::NOT, Keyword::NULL_})) {
      op.change = C::SetNotNull;
    } else if (parse_keywords({Keyword::DROP, Keyword::NOT, Keyword::NULL_})) {
      op.change = C::DropNotNull;
    } else if (parse_keywords({Keyword::SET, Keyword::DEFAULT})) {
      op.change = C::SetDefault;
      ROZ_TRY(e, parse_expr());
      op.expr = std::move(e);
    } else if (parse_keywords({Keyword::DROP, Keyword::DEFAULT})) {
      op.change = C::DropDefault;
    } else {
      if (parse_keywords({Keyword::SET, Keyword::DATA})) op.set_data_keyword = true;
      ROZ_TRY_VOID(expect_keyword(Keyword::TYPE));
      op.change = C::SetDataType;
      ROZ_TRY(type, parse_data_type());
      op.data_type = std::move(type);
      ROZ_TRY_VOID(parse_expr_after({Keyword::USING}, op.expr));
    }
    return op;
  }
  if (peek().is(Keyword::ENABLE) || peek().is(Keyword::DISABLE)) {
    bool enable = next().is(Keyword::ENABLE);
    if (parse_keyword(Keyword::TRIGGER)) {
      op.kind = enable ? K::EnableTrigger : K::DisableTrigger;
      ROZ_TRY(name, parse_any_word());
      op.names.push_back(std::move(name));
      return op;
    }
    if (parse_keywords({Keyword::ROW, Keyword::LEVEL, Keyword::SECURITY})) {
      op.kind = enable ? K::EnableRowLevelSecurity : K::DisableRowLevelSecurity;
      return op;
    }
    return std::unexpected(error_expected("TRIGGER or ROW LEVEL SECURITY"));
  }
  if (parse_keywords({Keyword::OWNER, Keyword::TO})) {
    op.kind = K::OwnerTo;
    ROZ_TRY(name, parse_any_word());
    op.names.push_back(std::move(name));
    return op;
  }
  return std::unexpected(error_expected("an ALTER TABLE operation"));
}

Parsed<Statement> Parser::parse_alter() {
  std::size_t start = position();
  ROZ_TRY_VOID(expect_keyword(Keyword::ALTER));
  if (!parse_keyword(Keyword::TABLE)) return parse_other_statement(start);
  AlterTable at;
  at.if_exists = parse_if_exists();
  at.only = parse_keyword(Keyword::ONLY);
  ROZ_TRY(name, parse_object_name());
  at.name = std::move(name);
  do {
    ROZ_TRY(op, parse_alter_table_operation());
    at.operations.push_back(std::move(op));
  } while (consume(Sym::Comma));
  return Statement(std::move(at));
}

Parsed<Statement> Parser::parse_drop() {
  std::size_t start = position();
  ROZ_TRY_VOID(expect_keyword(Keyword::DROP));
  Drop drop;
  drop.temporary = other() && parse_keyword(Keyword::TEMPORARY);
  if (!drop.temporary && parse_keyword(Keyword::TRIGGER)) {
    DropTrigger dt;
    dt.if_exists = parse_if_exists();
    ROZ_TRY(name, parse_object_name());
    dt.name = std::move(name);
    if (parse_keyword(Keyword::ON)) {
      ROZ_TRY(table, parse_object_name());
      dt.table = std::move(table);
    }
    if (parse_keyword(Keyword::CASCADE)) dt.behavior = AlterTableOperation::Behavior::Cascade;
    else if (parse_keyword(Keyword::RESTRICT)) dt.behavior = AlterTableOperation::Behavior::Restrict;
    return Statement(std::move(dt));
  }
  using T = Drop::ObjectType;
  if (parse_keyword(Keyword::TABLE)) drop.object_type = T::Table;
  else if (parse_keyword(Keyword::VIEW)) drop.object_type = T::View;
  else if (parse_keywords({Keyword::MATERIALIZED, Keyword::VIEW})) drop.object_type = T::MaterializedView;
  else if (parse_keyword(Keyword::INDEX)) drop.object_type = T::Index;
  else if (parse_keyword(Keyword::SCHEMA)) drop.object_type = T::Schema;
  else if (parse_keyword(Keyword::DATABASE)) drop.object_type = T::Database;
  else if (parse_keyword(Keyword::ROLE)) drop.object_type = T::Role;
  else if (parse_keyword(Keyword::SEQUENCE)) drop.object_type = T::Sequence;
  else if (parse_keyword(Keyword::TYPE)) drop.object_type = T::Type;
  else if (parse_keyword(Keyword::USER)) drop.object_type = T::User;
  else if (parse_keyword(Keyword::EXTENSION)) drop.object_type = T::Extension;
  else if (parse_keyword(Keyword::DOMAIN_)) drop.object_type = T::Domain;
  else return parse_other_statement(start);
  if (drop.object_type == T::Index) drop.concurrently = parse_keyword(Keyword::CONCURRENTLY);
  drop.if_exists = parse_if_exists();
  ROZ_TRY(names, parse_object_name_list());
  drop.names = std::move(names);
  if (other() && drop.object_type == T::Index && parse_keyword(Keyword::ON)) {
    ROZ_TRY(table, parse_object_name());
    drop.table = std::move(table);
  }
  if (parse_keyword(Keyword::CASCADE)) drop.cascade = true;
  else if (parse_keyword(Keyword::RESTRICT)) drop.restrict = true;
  if (other() && word_is(0, "PURGE")) {
    next();
    drop.purge = true;
  }
  return Statement(std::move(drop));
}

}  // namespace roz::sql::parser
