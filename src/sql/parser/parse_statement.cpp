// Statements: the statement list, dispatch on the first words, INSERT,
// UPDATE, DELETE, TRUNCATE, transactions, SET, EXPLAIN, and the statements
// known only by their first words.
#include "platform/thread_stack.h"
#include "sql/parser/parser_internal.h"
#include "sql/parser/tokenizer.h"

namespace roz::sql::parser {
namespace {

// First words of statements the grammar keeps as tokens (refused later).
bool starts_other_statement(const Token& t) {
  if (!t.is_unquoted_word()) return false;
  switch (t.keyword) {
    case Keyword::GRANT: case Keyword::REVOKE: case Keyword::COPY: case Keyword::MERGE:
    case Keyword::SHOW: case Keyword::ANALYZE: case Keyword::ANALYSE: case Keyword::VACUUM:
    case Keyword::LISTEN: case Keyword::NOTIFY: case Keyword::UNLISTEN: case Keyword::LOAD:
    case Keyword::COMMENT: case Keyword::DO: case Keyword::CALL: case Keyword::PREPARE:
    case Keyword::EXECUTE: case Keyword::DEALLOCATE: case Keyword::DECLARE: case Keyword::FETCH:
    case Keyword::CLOSE: case Keyword::LOCK: case Keyword::CHECKPOINT: case Keyword::DISCARD:
    case Keyword::RESET: case Keyword::CLUSTER: case Keyword::USE: case Keyword::PRAGMA:
    case Keyword::ATTACH: case Keyword::DETACH: case Keyword::KILL: case Keyword::FLUSH:
    case Keyword::OPTIMIZE: case Keyword::CACHE: case Keyword::RENAME: case Keyword::REFRESH:
    case Keyword::REINDEX:
      return true;
    default:
      return false;
  }
}

// The stack a parse keeps free below its floor: enough for the deepest
// reading between two nesting checks and for what runs below the parser
// (allocation, messages).
constexpr std::size_t kStackReserve = 64 * 1024;

}  // namespace

// The parse may take half the stack left beyond the reserve, so that the
// usual 8 MiB stack holds the nesting limit in every form. The stages that
// walk the tree afterwards start from the same place and recurse over it as
// deep again: the printer and the checks in small frames, conversion with
// about the parser's stack per level (twice that for a subquery), stopped
// by its recursion guards where the thread's stack ends.
Parser::Parser(std::vector<Token> tokens, const Dialect& dialect) : TokenReader(std::move(tokens), dialect) {
  if (auto left = platform::remaining_stack()) {
    std::size_t usable = *left > kStackReserve ? (*left - kStackReserve) / 2 : 0;
    stack_floor_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - usable;
  }
}

Parsed<std::vector<Statement>> Parser::parse_statements() {
  std::vector<Statement> statements;
  while (true) {
    while (consume(Sym::Semicolon)) {
    }
    if (at_end()) break;
    ROZ_TRY(statement, parse_statement());
    statements.push_back(std::move(statement));
    if (at_end()) break;
    if (!peek().is(Sym::Semicolon)) return std::unexpected(error_expected("';' or end of input"));
  }
  return statements;
}

Parsed<Expr> Parser::parse_standalone_expression() {
  ROZ_TRY(e, parse_expr());
  ROZ_TRY_VOID(expect_end());
  return std::move(e);
}

Parsed<Statement> Parser::parse_nested_statement() {
  ROZ_NEST();
  return parse_statement();
}

Parsed<Statement> Parser::parse_statement() {
  const Token& t = peek();
  if (t.is(Sym::LParen) || at_query_start() || (t.is(Keyword::TABLE) && peek(1).is_word())) {
    ROZ_TRY(query, parse_query());
    return made<Statement>(std::move(*query));
  }
  if (!t.is_unquoted_word()) return std::unexpected(error_expected("a statement"));
  switch (t.keyword) {
    case Keyword::INSERT: return parse_insert();
    case Keyword::REPLACE:
      if (other() && peek(1).is(Keyword::INTO)) return parse_insert();
      break;
    case Keyword::UPDATE: return parse_update();
    case Keyword::DELETE: return parse_delete();
    case Keyword::CREATE: return parse_create();
    case Keyword::ALTER: return parse_alter();
    case Keyword::DROP: return parse_drop();
    case Keyword::TRUNCATE: return parse_truncate();
    case Keyword::BEGIN: return parse_begin();
    case Keyword::START:
      if (peek(1).is(Keyword::TRANSACTION)) return parse_begin();
      break;
    case Keyword::COMMIT: case Keyword::END: return parse_commit();
    case Keyword::ROLLBACK: case Keyword::ABORT: return parse_rollback();
    case Keyword::SAVEPOINT: {
      next();
      ROZ_TRY(name, parse_identifier());
      return Statement(Savepoint{std::move(name)});
    }
    case Keyword::RELEASE: {
      next();
      ReleaseSavepoint release;
      release.savepoint_keyword = parse_keyword(Keyword::SAVEPOINT);
      ROZ_TRY(name, parse_identifier());
      release.name = std::move(name);
      return Statement(std::move(release));
    }
    case Keyword::SET: return parse_set();
    case Keyword::EXPLAIN: case Keyword::DESCRIBE: case Keyword::DESC: return parse_explain();
    default:
      break;
  }
  if (starts_other_statement(t)) return parse_other_statement(position());
  return std::unexpected(error_expected("a statement"));
}

Parsed<Statement> Parser::parse_other_statement(std::size_t start) {
  rewind(start);
  OtherStatement other_statement;
  while (!at_end() && !peek().is(Sym::Semicolon)) other_statement.tokens.push_back(next());
  return Statement(std::move(other_statement));
}

// ------------------------------------------------------------------ DML --

Parsed<std::vector<Setting>> Parser::parse_settings() {
  std::vector<Setting> settings;
  do {
    Setting setting;
    ROZ_TRY(key, parse_identifier());
    setting.key = std::move(key);
    ROZ_TRY_VOID(expect(Sym::Eq));
    ROZ_TRY(value, parse_expr());
    setting.value = std::move(value);
    settings.push_back(std::move(setting));
  } while (consume(Sym::Comma));
  return settings;
}

Parsed<Assignment> Parser::parse_assignment() {
  Assignment a;
  if (peek().is(Sym::LParen)) {
    ROZ_NEST();
    next();
    a.tuple = true;
    ROZ_TRY(targets, parse_object_name_list());
    a.targets = std::move(targets);
    ROZ_TRY_VOID(expect(Sym::RParen));
  } else {
    ROZ_TRY(target, parse_object_name());
    a.targets.push_back(std::move(target));
  }
  ROZ_TRY_VOID(expect(Sym::Eq));
  ROZ_TRY(value, parse_expr());
  a.value = std::move(value);
  return a;
}

Parsed<std::vector<Assignment>> Parser::parse_assignments() {
  std::vector<Assignment> list;
  do {
    ROZ_TRY(a, parse_assignment());
    list.push_back(std::move(a));
  } while (consume(Sym::Comma));
  return list;
}

// OR REPLACE / ROLLBACK / ABORT / FAIL / IGNORE after INSERT or UPDATE.
Parsed<Insert::Or> Parser::parse_or_policy() {
  if (!parse_keyword(Keyword::OR)) return Insert::Or::None;
  if (parse_keyword(Keyword::REPLACE)) return Insert::Or::Replace;
  if (parse_keyword(Keyword::ROLLBACK)) return Insert::Or::Rollback;
  if (parse_keyword(Keyword::ABORT)) return Insert::Or::Abort;
  if (parse_keyword(Keyword::FAIL)) return Insert::Or::Fail;
  if (parse_keyword(Keyword::IGNORE)) return Insert::Or::Ignore;
  return std::unexpected(error_expected("REPLACE, ROLLBACK, ABORT, FAIL or IGNORE"));
}

Parsed<Statement> Parser::parse_insert() {
  Insert ins;
  if (parse_keyword(Keyword::REPLACE)) {
    ins.replace_into = true;
    ins.optimizer_hint = peek().hint;
  } else {
    ROZ_TRY_VOID(expect_keyword(Keyword::INSERT));
    ins.optimizer_hint = peek().hint;
    if (other()) {
      if (parse_keyword(Keyword::LOW_PRIORITY)) ins.priority = Insert::Priority::LowPriority;
      else if (parse_keyword(Keyword::DELAYED)) ins.priority = Insert::Priority::Delayed;
      else if (parse_keyword(Keyword::HIGH_PRIORITY)) ins.priority = Insert::Priority::HighPriority;
      ROZ_TRY(policy, parse_or_policy());
      ins.or_policy = policy;
      ins.ignore = parse_keyword(Keyword::IGNORE);
    }
  }
  if (other() && parse_keyword(Keyword::OVERWRITE)) {
    ins.overwrite = true;
    ins.into = false;
  } else if (!parse_keyword(Keyword::INTO)) {
    if (!other()) return std::unexpected(error_expected("INTO"));
    ins.into = false;
  }
  if (other() && parse_keyword(Keyword::TABLE)) {
    ins.table_keyword = true;
    if (parse_keyword(Keyword::FUNCTION)) {
      ROZ_TRY(name, parse_object_name());
      ROZ_TRY(call, parse_function_call(std::move(name)));
      ins.table_function = std::move(call);
    }
  }
  if (!ins.table_function) {
    ROZ_TRY(table, parse_object_name());
    ins.table = std::move(table);
  }
  if (parse_keyword(Keyword::AS)) {
    ROZ_TRY(alias, parse_identifier());
    ins.table_alias = std::move(alias);
  }
  if (peek().is(Sym::LParen) && !starts_query_in_parens()) {
    ROZ_TRY(columns, parse_parenthesized_idents());
    ins.columns = std::move(columns);
  }
  if (other() && peek().is(Keyword::PARTITION) && peek(1).is(Sym::LParen)) {
    next();
    ROZ_TRY(partitions, parse_parenthesized_expr_list());
    ins.partitioned = std::move(partitions);
    if (peek().is(Sym::LParen) && !starts_query_in_parens()) {
      ROZ_TRY(columns, parse_parenthesized_idents());
      ins.after_columns = std::move(columns);
    }
  }
  if (parse_keywords({Keyword::DEFAULT, Keyword::VALUES})) {
    // no source
  } else if (other() && parse_keyword(Keyword::SET)) {
    ROZ_TRY(assignments, parse_assignments());
    ins.assignments = std::move(assignments);
  } else {
    ROZ_TRY(source, parse_query());
    ins.source = Box<Query>(std::move(source));
  }
  if (other() && parse_keyword(Keyword::AS)) {
    ROZ_TRY(alias, parse_object_name());
    ins.row_alias = std::move(alias);
    if (peek().is(Sym::LParen)) {
      ROZ_TRY(columns, parse_parenthesized_idents());
      ins.row_alias_columns = std::move(columns);
    }
  }
  if (peek().is(Keyword::ON) && peek(1).is(Keyword::CONFLICT)) {
    next();
    next();
    OnConflict oc;
    if (parse_keywords({Keyword::ON, Keyword::CONSTRAINT})) {
      oc.target = OnConflict::Target::OnConstraint;
      ROZ_TRY(name, parse_object_name());
      oc.constraint = std::move(name);
    } else if (peek().is(Sym::LParen)) {
      oc.target = OnConflict::Target::Columns;
      ROZ_TRY(columns, parse_parenthesized_idents());
      oc.columns = std::move(columns);
    }
    ROZ_TRY_VOID(expect_keyword(Keyword::DO));
    if (parse_keyword(Keyword::NOTHING)) {
      oc.action = OnConflict::Action::DoNothing;
    } else {
      ROZ_TRY_VOID(expect_keyword(Keyword::UPDATE));
      ROZ_TRY_VOID(expect_keyword(Keyword::SET));
      oc.action = OnConflict::Action::DoUpdate;
      ROZ_TRY(assignments, parse_assignments());
      oc.assignments = std::move(assignments);
      ROZ_TRY_VOID(parse_expr_after({Keyword::WHERE}, oc.selection));
    }
    ins.on_conflict = std::move(oc);
  } else if (other() && peek().is(Keyword::ON) && word_is(1, "DUPLICATE") && peek(2).is(Keyword::KEY) &&
             peek(3).is(Keyword::UPDATE)) {
    next();
    next();
    next();
    next();
    ROZ_TRY(assignments, parse_assignments());
    ins.on_duplicate_key_update = std::move(assignments);
  }
  if (parse_keyword(Keyword::RETURNING)) {
    ROZ_TRY(items, parse_returning_items());
    ins.returning = std::move(items);
  }
  if (other() && parse_keyword(Keyword::SETTINGS)) {
    ROZ_TRY(settings, parse_settings());
    ins.settings = std::move(settings);
  }
  if (other() && peek().is(Keyword::FORMAT) && peek(1).is_word()) {
    next();
    ins.format = FormatClause{Ident{peek().text, peek().quote}};
    next();
  }
  return Statement(std::move(ins));
}

Parsed<Statement> Parser::parse_update() {
  ROZ_TRY_VOID(expect_keyword(Keyword::UPDATE));
  Update up;
  up.optimizer_hint = peek().hint;
  if (other()) {
    ROZ_TRY(policy, parse_or_policy());
    up.or_policy = policy;
  }
  ROZ_TRY(table, parse_table_with_joins());
  up.table = std::move(table);
  if (other() && parse_keyword(Keyword::FROM)) {
    ROZ_TRY(from, parse_from_list());
    up.from = std::move(from);
    up.from_before_set = true;
  }
  ROZ_TRY_VOID(expect_keyword(Keyword::SET));
  ROZ_TRY(assignments, parse_assignments());
  up.assignments = std::move(assignments);
  if (!up.from_before_set && parse_keyword(Keyword::FROM)) {
    ROZ_TRY(from, parse_from_list());
    up.from = std::move(from);
  }
  ROZ_TRY_VOID(parse_expr_after({Keyword::WHERE}, up.selection));
  if (parse_keyword(Keyword::RETURNING)) {
    ROZ_TRY(items, parse_returning_items());
    up.returning = std::move(items);
  }
  if (other() && parse_keyword(Keyword::LIMIT)) {
    ROZ_TRY(limit, parse_expr());
    up.limit = std::move(limit);
  }
  return Statement(std::move(up));
}

Parsed<Statement> Parser::parse_delete() {
  ROZ_TRY_VOID(expect_keyword(Keyword::DELETE));
  Delete del;
  del.optimizer_hint = peek().hint;
  if (parse_keyword(Keyword::FROM)) {
    ROZ_TRY(from, parse_from_list());
    del.from = std::move(from);
  } else if (other()) {
    std::size_t start = position();
    auto names = parse_object_name_list();
    if (names && parse_keyword(Keyword::FROM)) {
      del.tables = std::move(*names);
      ROZ_TRY(from, parse_from_list());
      del.from = std::move(from);
    } else {
      rewind(start);
      del.from_keyword = false;
      ROZ_TRY(from, parse_from_list());
      del.from = std::move(from);
    }
  } else {
    return std::unexpected(error_expected("FROM"));
  }
  if (parse_keyword(Keyword::USING)) {
    ROZ_TRY(using_tables, parse_from_list());
    del.using_tables = std::move(using_tables);
  }
  ROZ_TRY_VOID(parse_expr_after({Keyword::WHERE}, del.selection));
  if (parse_keyword(Keyword::RETURNING)) {
    ROZ_TRY(items, parse_returning_items());
    del.returning = std::move(items);
  }
  if (other()) {
    if (parse_keywords({Keyword::ORDER, Keyword::BY})) {
      ROZ_TRY(order, parse_order_by_list());
      del.order_by = std::move(order);
    }
    ROZ_TRY_VOID(parse_expr_after({Keyword::LIMIT}, del.limit));
  }
  return Statement(std::move(del));
}

Parsed<Statement> Parser::parse_truncate() {
  ROZ_TRY_VOID(expect_keyword(Keyword::TRUNCATE));
  Truncate tr;
  tr.table_keyword = parse_keyword(Keyword::TABLE);
  if (other() && parse_keywords({Keyword::IF, Keyword::EXISTS})) tr.if_exists = true;
  bool list_ends = at_end() || peek().is(Sym::Semicolon);
  if (!list_ends || !other()) {
    do {
      Truncate::Target target;
      target.only = parse_keyword(Keyword::ONLY);
      ROZ_TRY(name, parse_object_name());
      target.name = std::move(name);
      consume(Sym::Star);  // inheritance marker: the default
      tr.tables.push_back(std::move(target));
    } while (consume(Sym::Comma));
  }
  if (other() && peek().is(Keyword::PARTITION) && peek(1).is(Sym::LParen)) {
    next();
    ROZ_TRY(partitions, parse_parenthesized_expr_list());
    tr.partitions = std::move(partitions);
  }
  if (other() && parse_keywords({Keyword::ON, Keyword::CLUSTER})) {
    ROZ_TRY(cluster, parse_identifier());
    tr.on_cluster = std::move(cluster);
  }
  if (parse_keywords({Keyword::RESTART, Keyword::IDENTITY})) tr.identity = Truncate::Identity::Restart;
  else if (parse_keywords({Keyword::CONTINUE, Keyword::IDENTITY})) tr.identity = Truncate::Identity::Continue;
  if (parse_keyword(Keyword::CASCADE)) tr.behavior = AlterTableOperation::Behavior::Cascade;
  else if (parse_keyword(Keyword::RESTRICT)) tr.behavior = AlterTableOperation::Behavior::Restrict;
  return Statement(std::move(tr));
}

// -------------------------------------------------------- transactions --

TransactionKeyword Parser::parse_transaction_keyword() {
  if (parse_keyword(Keyword::TRANSACTION)) return TransactionKeyword::Transaction;
  if (parse_keyword(Keyword::WORK)) return TransactionKeyword::Work;
  return TransactionKeyword::None;
}

Parsed<std::optional<bool>> Parser::parse_chain() {
  if (!parse_keyword(Keyword::AND)) return std::optional<bool>();
  bool no = parse_keyword(Keyword::NO);
  ROZ_TRY_VOID(expect_keyword(Keyword::CHAIN));
  return std::optional<bool>(!no);
}

Parsed<Statement> Parser::parse_begin() {
  StartTransaction st;
  if (parse_keyword(Keyword::START)) {
    st.begin = false;
    ROZ_TRY_VOID(expect_keyword(Keyword::TRANSACTION));
    st.keyword = TransactionKeyword::Transaction;
  } else {
    ROZ_TRY_VOID(expect_keyword(Keyword::BEGIN));
    if (other()) {
      if (auto m = parse_one_of({Keyword::DEFERRED, Keyword::IMMEDIATE, Keyword::EXCLUSIVE})) st.modifier = *m;
    }
    st.keyword = parse_transaction_keyword();
  }
  bool need_mode = false;
  while (true) {
    TransactionMode mode;
    using M = TransactionMode;
    if (parse_keywords({Keyword::ISOLATION, Keyword::LEVEL})) {
      mode.kind = M::Kind::Isolation;
      if (parse_keyword(Keyword::SERIALIZABLE)) mode.level = M::Level::Serializable;
      else if (parse_keywords({Keyword::REPEATABLE, Keyword::READ})) mode.level = M::Level::RepeatableRead;
      else if (parse_keywords({Keyword::READ, Keyword::COMMITTED})) mode.level = M::Level::ReadCommitted;
      else if (parse_keywords({Keyword::READ, Keyword::UNCOMMITTED})) mode.level = M::Level::ReadUncommitted;
      else return std::unexpected(error_expected("an isolation level"));
    } else if (parse_keywords({Keyword::READ, Keyword::ONLY})) {
      mode.kind = M::Kind::ReadOnly;
    } else if (parse_keywords({Keyword::READ, Keyword::WRITE})) {
      mode.kind = M::Kind::ReadWrite;
    } else if (parse_keyword(Keyword::DEFERRABLE)) {
      mode.kind = M::Kind::Deferrable;
    } else if (parse_keywords({Keyword::NOT, Keyword::DEFERRABLE})) {
      mode.kind = M::Kind::NotDeferrable;
    } else {
      if (need_mode) return std::unexpected(error_expected("a transaction mode"));
      break;
    }
    st.modes.push_back(mode);
    need_mode = consume(Sym::Comma);
  }
  return Statement(std::move(st));
}

Parsed<Statement> Parser::parse_commit() {
  Commit c;
  c.end = next().is(Keyword::END);
  c.keyword = parse_transaction_keyword();
  ROZ_TRY(chain, parse_chain());
  c.chain = chain;
  return Statement(std::move(c));
}

Parsed<Statement> Parser::parse_rollback() {
  next();  // ROLLBACK or ABORT
  Rollback r;
  r.keyword = parse_transaction_keyword();
  if (parse_keyword(Keyword::TO)) {
    r.savepoint_keyword = parse_keyword(Keyword::SAVEPOINT);
    ROZ_TRY(name, parse_identifier());
    r.savepoint = std::move(name);
    return Statement(std::move(r));
  }
  ROZ_TRY(chain, parse_chain());
  r.chain = chain;
  return Statement(std::move(r));
}

// ------------------------------------------------------------------ SET --

Parsed<Expr> Parser::parse_set_value() {
  const Token& t = peek();
  const Token& after = peek(1);
  bool lone = after.kind == TokenKind::Eof || after.is(Sym::Semicolon) || after.is(Sym::Comma);
  if (t.is_word() && lone && !t.is(Keyword::TRUE) && !t.is(Keyword::FALSE) && !t.is(Keyword::NULL_)) {
    next();
    Expr e(Identifier{Ident{t.text, t.quote}});
    e.line = t.line;
    e.column = t.column;
    return e;
  }
  return parse_expr();
}

Parsed<Statement> Parser::parse_set() {
  std::size_t start = position();
  next();  // SET
  SetScope scope = SetScope::None;
  if (parse_keyword(Keyword::SESSION)) scope = SetScope::Session;
  else if (parse_keyword(Keyword::LOCAL)) scope = SetScope::Local;
  else if (parse_keyword(Keyword::GLOBAL)) scope = SetScope::Global;
  if (parse_keywords({Keyword::TIME, Keyword::ZONE})) {
    ROZ_TRY(value, parse_set_value());
    return Statement(SetTimeZone{scope, std::move(value)});
  }
  auto name = parse_object_name();
  if (name && (peek().is(Sym::Eq) || peek().is(Keyword::TO))) {
    SetVariable set;
    set.scope = scope;
    set.variable = std::move(*name);
    set.to_keyword = next().is(Keyword::TO);
    do {
      ROZ_TRY(value, parse_set_value());
      set.values.push_back(std::move(value));
    } while (consume(Sym::Comma));
    return Statement(std::move(set));
  }
  return parse_other_statement(start);
}

// -------------------------------------------------------------- EXPLAIN --

Parsed<Statement> Parser::parse_explain() {
  std::size_t start = position();
  Explain ex;
  const Token& first = next();
  ex.alias = first.is(Keyword::EXPLAIN) ? Explain::Alias::Explain
             : first.is(Keyword::DESCRIBE) ? Explain::Alias::Describe
                                           : Explain::Alias::Desc;
  if (ex.alias != Explain::Alias::Explain) {
    const Token& t = peek();
    bool statement_follows = t.is(Sym::LParen) || at_query_start() || t.is(Keyword::ANALYZE) ||
                             t.is(Keyword::ANALYSE) || t.is(Keyword::VERBOSE) || t.is(Keyword::INSERT) ||
                             t.is(Keyword::UPDATE) || t.is(Keyword::DELETE);
    if (!statement_follows) return parse_other_statement(start);
  }
  if (peek().is(Sym::LParen) && !starts_query_in_parens()) {
    ROZ_NEST();
    next();
    std::vector<UtilityOption> options;
    do {
      UtilityOption option;
      ROZ_TRY(name, parse_any_word());
      option.name = std::move(name);
      if (!peek().is(Sym::Comma) && !peek().is(Sym::RParen)) {
        const Token& a = peek();
        if (a.is_word() && !a.is(Keyword::TRUE) && !a.is(Keyword::FALSE) && !a.is(Keyword::NULL_)) {
          next();
          Expr e(Identifier{Ident{a.text, a.quote}});
          e.line = a.line;
          e.column = a.column;
          option.arg = std::move(e);
        } else {
          ROZ_TRY(arg, parse_expr());
          option.arg = std::move(arg);
        }
      }
      options.push_back(std::move(option));
    } while (consume(Sym::Comma));
    ROZ_TRY_VOID(expect(Sym::RParen));
    ex.options = std::move(options);
  } else if (other()) {
    while (true) {
      if (!ex.analyze && (parse_keyword(Keyword::ANALYZE) || parse_keyword(Keyword::ANALYSE))) ex.analyze = true;
      else if (!ex.verbose && parse_keyword(Keyword::VERBOSE)) ex.verbose = true;
      else if (!ex.query_plan && parse_keywords({Keyword::QUERY, Keyword::PLAN})) ex.query_plan = true;
      else if (!ex.estimate && parse_keyword(Keyword::ESTIMATE)) ex.estimate = true;
      else if (!ex.format && parse_keyword(Keyword::FORMAT)) {
        ex.format_assignment = consume(Sym::Eq);
        ROZ_TRY(format, parse_any_word());
        ex.format = std::move(format);
      } else {
        break;
      }
    }
  } else {
    ex.analyze = parse_keyword(Keyword::ANALYZE) || parse_keyword(Keyword::ANALYSE);
    ex.verbose = parse_keyword(Keyword::VERBOSE);
  }
  ROZ_TRY(inner, parse_nested_statement());
  ex.statement = Box<Statement>(std::move(inner));
  return Statement(std::move(ex));
}

// -------------------------------------------------------------- helpers --

Parsed<std::vector<Ident>> Parser::parse_parenthesized_idents() {
  ROZ_NEST();
  ROZ_TRY_VOID(expect(Sym::LParen));
  std::vector<Ident> names;
  do {
    ROZ_TRY(name, parse_identifier());
    names.push_back(std::move(name));
  } while (consume(Sym::Comma));
  ROZ_TRY_VOID(expect(Sym::RParen));
  return names;
}

Parsed<std::vector<ObjectName>> Parser::parse_object_name_list() {
  std::vector<ObjectName> names;
  do {
    ROZ_TRY(name, parse_object_name());
    names.push_back(std::move(name));
  } while (consume(Sym::Comma));
  return names;
}

bool Parser::parse_if_exists() { return parse_keywords({Keyword::IF, Keyword::EXISTS}); }
bool Parser::parse_if_not_exists() { return parse_keywords({Keyword::IF, Keyword::NOT, Keyword::EXISTS}); }

// ---------------------------------------------------------- entry points --

std::expected<std::vector<Statement>, ParseError> parse_sql(std::string_view sql, const Dialect& dialect,
                                                            ParseWork* work) {
  auto tokens = tokenize(sql, dialect);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  Parser parser(std::move(*tokens), dialect);
  auto statements = parser.parse_statements();
  if (work) work->tokens_read = parser.tokens_read();
  return statements;
}

std::expected<Expr, ParseError> parse_expression(std::string_view sql, const Dialect& dialect) {
  auto tokens = tokenize(sql, dialect);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  Parser parser(std::move(*tokens), dialect);
  return parser.parse_standalone_expression();
}

}  // namespace roz::sql::parser
