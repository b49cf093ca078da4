// Data types and queries: WITH, set operations, SELECT blocks, FROM
// sources and joins, and the clauses after the body.
#include "sql/parser/parser_internal.h"

namespace roz::sql::parser {
namespace {

struct TypeWord {
  Keyword keyword;
  DataType::Kind kind;
};

// Single-word types; multi-word ones are handled in parse_data_type.
constexpr TypeWord kTypeWords[] = {
    {Keyword::INT, DataType::Kind::Int},           {Keyword::INTEGER, DataType::Kind::Integer},
    {Keyword::SMALLINT, DataType::Kind::SmallInt}, {Keyword::BIGINT, DataType::Kind::BigInt},
    {Keyword::TINYINT, DataType::Kind::TinyInt},   {Keyword::MEDIUMINT, DataType::Kind::MediumInt},
    {Keyword::INT2, DataType::Kind::Int2},         {Keyword::INT4, DataType::Kind::Int4},
    {Keyword::INT8, DataType::Kind::Int8},         {Keyword::INT16, DataType::Kind::Int16},
    {Keyword::INT32, DataType::Kind::Int32},       {Keyword::INT64, DataType::Kind::Int64},
    {Keyword::INT128, DataType::Kind::Int128},     {Keyword::REAL, DataType::Kind::Real},
    {Keyword::FLOAT, DataType::Kind::Float},       {Keyword::FLOAT4, DataType::Kind::Float4},
    {Keyword::FLOAT8, DataType::Kind::Float8},     {Keyword::FLOAT32, DataType::Kind::Float32},
    {Keyword::FLOAT64, DataType::Kind::Float64},   {Keyword::NUMERIC, DataType::Kind::Numeric},
    {Keyword::DECIMAL, DataType::Kind::Decimal},   {Keyword::DEC, DataType::Kind::Dec},
    {Keyword::TEXT, DataType::Kind::Text},         {Keyword::VARCHAR, DataType::Kind::Varchar},
    {Keyword::NVARCHAR, DataType::Kind::NVarchar}, {Keyword::CLOB, DataType::Kind::Clob},
    {Keyword::STRING, DataType::Kind::String},     {Keyword::BLOB, DataType::Kind::Blob},
    {Keyword::BYTEA, DataType::Kind::Bytea},       {Keyword::BINARY, DataType::Kind::Binary},
    {Keyword::VARBINARY, DataType::Kind::Varbinary}, {Keyword::BYTES, DataType::Kind::Bytes},
    {Keyword::BOOLEAN, DataType::Kind::Boolean},   {Keyword::BOOL, DataType::Kind::Bool},
    {Keyword::DATE, DataType::Kind::Date},         {Keyword::TIMESTAMPTZ, DataType::Kind::TimestampTz},
    {Keyword::TIMESTAMP_NTZ, DataType::Kind::TimestampNtz}, {Keyword::DATETIME, DataType::Kind::Datetime},
    {Keyword::JSON, DataType::Kind::Json},         {Keyword::JSONB, DataType::Kind::Jsonb},
    {Keyword::UUID, DataType::Kind::Uuid},         {Keyword::TINYTEXT, DataType::Kind::TinyText},
    {Keyword::MEDIUMTEXT, DataType::Kind::MediumText}, {Keyword::LONGTEXT, DataType::Kind::LongText},
};

bool is_integer_kind(DataType::Kind k) {
  switch (k) {
    case DataType::Kind::Int: case DataType::Kind::Integer: case DataType::Kind::SmallInt:
    case DataType::Kind::BigInt: case DataType::Kind::TinyInt: case DataType::Kind::MediumInt:
      return true;
    default:
      return false;
  }
}

// Single quotes doubled, for type arguments kept as text.
std::string quote_string(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

bool is_clause_keyword(const Token& t) {
  if (!t.is_unquoted_word()) return false;
  switch (t.keyword) {
    case Keyword::FROM: case Keyword::WHERE: case Keyword::GROUP: case Keyword::HAVING:
    case Keyword::ORDER: case Keyword::LIMIT: case Keyword::OFFSET: case Keyword::UNION:
    case Keyword::EXCEPT: case Keyword::INTERSECT: case Keyword::WINDOW: case Keyword::FETCH:
    case Keyword::FOR: case Keyword::INTO: case Keyword::RETURNING: case Keyword::ON:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ------------------------------------------------------------ data types --

Parsed<std::vector<std::string>> Parser::parse_type_args() {
  ROZ_NEST();
  ROZ_TRY_VOID(expect(Sym::LParen));
  std::vector<std::string> args;
  if (consume(Sym::RParen)) return args;
  do {
    std::string text;
    if (peek().is(Sym::Plus) || peek().is(Sym::Minus)) text = next().text;
    const Token& t = peek();
    if (t.kind == TokenKind::Number || t.is_unquoted_word()) {
      text += t.text;
    } else if (t.kind == TokenKind::Word) {
      text += std::string(1, t.quote) + t.text + std::string(1, t.quote);
    } else if (t.kind == TokenKind::String && t.string_kind == StringKind::Single) {
      text += quote_string(t.text);
    } else {
      return std::unexpected(error_expected("a type argument"));
    }
    next();
    args.push_back(std::move(text));
  } while (consume(Sym::Comma));
  ROZ_TRY_VOID(expect(Sym::RParen));
  return args;
}

Parsed<DataType> Parser::parse_data_type() {
  const Token& t = peek();
  if (!t.is_word()) return std::unexpected(error_expected("a data type"));
  DataType type;
  using K = DataType::Kind;
  bool known = false;
  if (t.quote == 0) {
    for (const auto& w : kTypeWords) {
      if (t.keyword == w.keyword) {
        type.kind = w.kind;
        known = true;
        next();
        break;
      }
    }
    if (!known) {
      switch (t.keyword) {
        case Keyword::DOUBLE:
          next();
          type.kind = parse_keyword(Keyword::PRECISION) ? K::DoublePrecision : K::Double;
          known = true;
          break;
        case Keyword::CHARACTER: case Keyword::CHAR: case Keyword::BIT: {
          next();
          bool varying = parse_keyword(Keyword::VARYING);
          if (t.keyword == Keyword::BIT) type.kind = varying ? K::BitVarying : K::Bit;
          else if (t.keyword == Keyword::CHAR) type.kind = varying ? K::CharVarying : K::Char;
          else type.kind = varying ? K::CharacterVarying : K::Character;
          known = true;
          break;
        }
        case Keyword::TIME: case Keyword::TIMESTAMP:
          next();
          type.kind = t.keyword == Keyword::TIME ? K::Time : K::Timestamp;
          known = true;
          break;
        case Keyword::INTERVAL: {
          next();
          type.kind = K::Interval;
          known = true;
          type.interval = parse_interval_qualifier();
          break;
        }
        default:
          break;
      }
    }
  }
  if (!known) {
    if (t.quote == 0 && is_reserved(t.keyword)) return std::unexpected(error_expected("a data type"));
    ROZ_TRY(name, parse_object_name());
    type.kind = K::Custom;
    type.name = std::move(name);
  }
  if (peek().is(Sym::LParen) && !type.interval) {
    ROZ_TRY(args, parse_type_args());
    type.args = std::move(args);
    type.has_args = true;
  }
  if (type.kind == K::Time || type.kind == K::Timestamp) {
    if (parse_keywords({Keyword::WITH, Keyword::TIME, Keyword::ZONE})) type.time_zone = DataType::TimeZone::With;
    else if (parse_keywords({Keyword::WITHOUT, Keyword::TIME, Keyword::ZONE})) type.time_zone = DataType::TimeZone::Without;
  }
  if (is_integer_kind(type.kind) && parse_keyword(Keyword::UNSIGNED)) type.is_unsigned = true;
  while (peek().is(Sym::LBracket)) {
    if (peek(1).is(Sym::RBracket)) {
      next();
      next();
      type.array_dims.emplace_back();
    } else if (peek(1).kind == TokenKind::Number && peek(2).is(Sym::RBracket)) {
      next();
      type.array_dims.emplace_back(next().text);
      next();
    } else {
      break;
    }
  }
  return type;
}

// --------------------------------------------------------------- queries --

Parsed<With> Parser::parse_with() {
  With with;
  with.recursive = parse_keyword(Keyword::RECURSIVE);
  do {
    Cte cte;
    ROZ_TRY(name, parse_identifier());
    cte.alias.name = std::move(name);
    if (peek().is(Sym::LParen)) {
      ROZ_TRY(columns, parse_parenthesized_idents());
      for (auto& c : columns) cte.alias.columns.push_back(TableAliasColumn{std::move(c), {}});
    }
    ROZ_TRY_VOID(expect_keyword(Keyword::AS));
    if (parse_keyword(Keyword::MATERIALIZED)) cte.materialized = true;
    else if (parse_keywords({Keyword::NOT, Keyword::MATERIALIZED})) cte.materialized = false;
    ROZ_NEST();
    ROZ_TRY_VOID(expect(Sym::LParen));
    ROZ_TRY(query, parse_query());
    ROZ_TRY_VOID(expect(Sym::RParen));
    cte.query = Box<Query>(std::move(query));
    with.ctes.push_back(std::move(cte));
  } while (consume(Sym::Comma));
  return with;
}

// Queries are made on the heap and filled in place: a level of nesting
// holds a pointer to its query, not the query.
Parsed<Box<Query>> Parser::parse_query() {
  Box<Query> q(std::make_unique<Query>());
  if (parse_keyword(Keyword::WITH)) {
    ROZ_TRY(with, parse_with());
    q->with = std::move(with);
  }
  {
    ROZ_TRY(body, parse_set_expr(0));
    q->body = std::move(body);
  }
  ROZ_TRY_VOID(parse_query_clauses(*q));
  return made<Box<Query>>(std::move(q));
}

Parsed<void> Parser::parse_query_clauses(Query& q) {
  if (parse_keywords({Keyword::ORDER, Keyword::BY})) {
    OrderBy order;
    if (other() && peek().is(Keyword::ALL)) {
      next();
      order.kind = OrderBy::Kind::All;
      if (parse_keyword(Keyword::ASC)) order.all_asc = true;
      else if (parse_keyword(Keyword::DESC)) order.all_asc = false;
      if (parse_keywords({Keyword::NULLS, Keyword::FIRST})) order.all_nulls_first = true;
      else if (parse_keywords({Keyword::NULLS, Keyword::LAST})) order.all_nulls_first = false;
    } else {
      ROZ_TRY(items, parse_order_by_list());
      order.exprs = std::move(items);
    }
    if (other() && parse_keyword(Keyword::INTERPOLATE)) {
      std::vector<OrderBy::Interpolation> list;
      if (consume(Sym::LParen)) {
        if (!peek().is(Sym::RParen)) {
          do {
            OrderBy::Interpolation item;
            ROZ_TRY(column, parse_identifier());
            item.column = std::move(column);
            ROZ_TRY_VOID(parse_expr_after({Keyword::AS}, item.expr));
            list.push_back(std::move(item));
          } while (consume(Sym::Comma));
        }
        ROZ_TRY_VOID(expect(Sym::RParen));
      }
      order.interpolate = std::move(list);
    }
    q.order_by = std::move(order);
  }

  // The clauses after the body, in any order; each at most once.
  while (true) {
    if (!q.limit && parse_keyword(Keyword::LIMIT)) {
      if (parse_keyword(Keyword::ALL)) continue;  // LIMIT ALL: no limit
      ROZ_TRY(limit, parse_expr());
      if (dialect_.limit_comma && consume(Sym::Comma)) {
        if (q.offset) return std::unexpected(error_expected("a single OFFSET"));
        ROZ_TRY(count, parse_expr());
        q.offset = std::move(limit);
        q.limit = std::move(count);
      } else {
        q.limit = std::move(limit);
      }
      if (other() && parse_keyword(Keyword::BY)) {
        ROZ_TRY(by, parse_expr_list());
        q.limit_by = std::move(by);
      }
      continue;
    }
    if (!q.offset && parse_keyword(Keyword::OFFSET)) {
      ROZ_TRY(offset, parse_expr());
      q.offset = std::move(offset);
      if (parse_keyword(Keyword::ROWS) || parse_keyword(Keyword::ROW)) q.offset_rows = true;
      continue;
    }
    if (!q.fetch && parse_keyword(Keyword::FETCH)) {
      Fetch fetch;
      if (parse_keyword(Keyword::NEXT)) fetch.first = false;
      else ROZ_TRY_VOID(expect_keyword(Keyword::FIRST));
      if (!peek().is(Keyword::ROW) && !peek().is(Keyword::ROWS)) {
        ROZ_TRY(quantity, parse_subexpr(strength::kBetweenLike));
        fetch.quantity = std::move(quantity);
        fetch.percent = parse_keyword(Keyword::PERCENT);
      }
      if (parse_keyword(Keyword::ROW)) fetch.rows = false;
      else ROZ_TRY_VOID(expect_keyword(Keyword::ROWS));
      if (parse_keywords({Keyword::WITH, Keyword::TIES})) fetch.with_ties = true;
      else ROZ_TRY_VOID(expect_keyword(Keyword::ONLY));
      q.fetch = std::move(fetch);
      continue;
    }
    if (peek().is(Keyword::FOR)) {
      const Token& kind = peek(1);
      if (kind.is(Keyword::UPDATE) || kind.is(Keyword::SHARE) || (kind.is(Keyword::NO) && peek(2).is(Keyword::KEY)) ||
          (kind.is(Keyword::KEY) && peek(2).is(Keyword::SHARE))) {
        next();
        LockClause lock;
        if (parse_keyword(Keyword::UPDATE)) lock.kind = LockClause::Kind::Update;
        else if (parse_keyword(Keyword::SHARE)) lock.kind = LockClause::Kind::Share;
        else if (parse_keywords({Keyword::NO, Keyword::KEY, Keyword::UPDATE})) lock.kind = LockClause::Kind::NoKeyUpdate;
        else if (parse_keywords({Keyword::KEY, Keyword::SHARE})) lock.kind = LockClause::Kind::KeyShare;
        else return std::unexpected(error_expected("UPDATE or SHARE"));
        if (parse_keyword(Keyword::OF)) {
          ROZ_TRY(tables, parse_object_name_list());
          lock.of = std::move(tables);
        }
        if (parse_keyword(Keyword::NOWAIT)) lock.wait = LockClause::Wait::Nowait;
        else if (parse_keywords({Keyword::SKIP, Keyword::LOCKED})) lock.wait = LockClause::Wait::SkipLocked;
        q.locks.push_back(std::move(lock));
        continue;
      }
      if (other() && !q.for_clause && (kind.is(Keyword::XML) || kind.is(Keyword::JSON) || kind.is(Keyword::BROWSE))) {
        next();
        TokenClause clause;
        clause.kind = next().keyword;
        int parens = 0;
        while (!at_end()) {
          const Token& tok = peek();
          if (parens == 0 && (tok.is(Sym::Semicolon) || tok.is(Sym::RParen))) break;
          if (tok.is(Sym::LParen)) ++parens;
          if (tok.is(Sym::RParen)) --parens;
          clause.tokens.push_back(tok);
          next();
        }
        q.for_clause = std::move(clause);
        continue;
      }
    }
    if (other() && !q.settings && parse_keyword(Keyword::SETTINGS)) {
      ROZ_TRY(settings, parse_settings());
      q.settings = std::move(settings);
      continue;
    }
    if (other() && !q.format && peek().is(Keyword::FORMAT) && peek(1).is_word()) {
      next();
      q.format = FormatClause{Ident{peek().text, peek().quote}};
      next();
      continue;
    }
    if (other() && consume(Sym::PipeGt)) {
      PipeOperator pipe;
      if (parse_keyword(Keyword::WHERE)) {
        pipe.kind = PipeOperator::Kind::Where;
        ROZ_TRY(e, parse_expr());
        pipe.expr = std::move(e);
      } else if (parse_keyword(Keyword::SELECT)) {
        pipe.kind = PipeOperator::Kind::Select;
        ROZ_TRY(items, parse_projection());
        pipe.items = std::move(items);
      } else if (parse_keyword(Keyword::LIMIT)) {
        pipe.kind = PipeOperator::Kind::Limit;
        ROZ_TRY(e, parse_expr());
        pipe.expr = std::move(e);
      } else if (parse_keywords({Keyword::ORDER, Keyword::BY})) {
        pipe.kind = PipeOperator::Kind::OrderBy;
        ROZ_TRY(items, parse_order_by_list());
        pipe.order_by = std::move(items);
      } else {
        return std::unexpected(error_expected("WHERE, SELECT, LIMIT or ORDER BY after |>"));
      }
      q.pipe_operators.push_back(std::move(pipe));
      continue;
    }
    break;
  }
  return {};
}

Parsed<std::optional<Box<Query>>> Parser::parse_query_continuing(Box<Query>& inner) {
  using Whole = std::optional<Box<Query>>;
  std::size_t after = position();
  Box<Query> whole(std::make_unique<Query>());
  {
    ROZ_TRY(body, parse_set_operations(Box<SetExpr>(std::make_unique<SetExpr>(std::move(inner))), 0));
    whole->body = std::move(body);
  }
  ROZ_TRY_VOID(parse_query_clauses(*whole));
  if (position() == after && !peek().is(Sym::RParen)) {
    inner = std::move(whole->body->as<Box<Query>>());
    return made<Whole>();
  }
  ROZ_TRY_VOID(expect(Sym::RParen));
  return made<Whole>(std::move(whole));
}

Parsed<Box<SetExpr>> Parser::parse_set_expr(int min_strength) {
  ROZ_TRY(left, parse_set_primary());
  return parse_set_operations(std::move(left), min_strength);
}

Parsed<Box<SetExpr>> Parser::parse_set_operations(Box<SetExpr>&& left, int min_strength) {
  while (true) {
    const Token& t = peek();
    SetOperation::Op op;
    int s;
    if (t.is(Keyword::UNION)) { op = SetOperation::Op::Union; s = 10; }
    else if (t.is(Keyword::EXCEPT)) { op = SetOperation::Op::Except; s = 10; }
    else if (other() && t.is(Keyword::MINUS)) { op = SetOperation::Op::Minus; s = 10; }
    else if (t.is(Keyword::INTERSECT)) { op = SetOperation::Op::Intersect; s = 20; }
    else break;
    if (s <= min_strength) break;
    next();
    SetOperation set;
    set.op = op;
    using Q = SetOperation::Quantifier;
    auto by_name = [&] {
      if (other() && peek().is(Keyword::BY) && word_is(1, "NAME")) {
        next();
        next();
        return true;
      }
      return false;
    };
    if (parse_keyword(Keyword::ALL)) set.quantifier = by_name() ? Q::AllByName : Q::All;
    else if (parse_keyword(Keyword::DISTINCT)) set.quantifier = by_name() ? Q::DistinctByName : Q::Distinct;
    else if (by_name()) set.quantifier = Q::ByName;
    ROZ_TRY(right, parse_set_expr(s));
    set.left = std::move(left);
    set.right = std::move(right);
    left = Box<SetExpr>(std::make_unique<SetExpr>(std::move(set)));
  }
  return std::move(left);
}


// The two forms that nest, SELECT and a parenthesised query, are read here;
// the rest in a function of its own, so that a level of nesting holds only
// what these two need. A SELECT is filled in place in its set leaf.
Parsed<Box<SetExpr>> Parser::parse_set_primary() {
  const Token& t = peek();
  if (t.is(Keyword::SELECT)) {
    Box<SetExpr> leaf(std::make_unique<SetExpr>());  // an empty Select
    ROZ_TRY_VOID(parse_select(leaf->as<Select>()));
    return made<Box<SetExpr>>(std::move(leaf));
  }
  if (t.is(Sym::LParen)) {
    ROZ_NEST();
    next();
    ROZ_TRY(query, parse_query());
    ROZ_TRY_VOID(expect(Sym::RParen));
    return made<Box<SetExpr>>(std::make_unique<SetExpr>(std::move(query)));
  }
  return parse_other_set_primary();
}

[[gnu::noinline]] Parsed<Box<SetExpr>> Parser::parse_other_set_primary() {
  const Token& t = peek();
  if (other() && t.is(Keyword::FROM)) {
    Box<SetExpr> leaf(std::make_unique<SetExpr>());  // an empty Select
    ROZ_TRY_VOID(parse_from_first_select(leaf->as<Select>()));
    return made<Box<SetExpr>>(std::move(leaf));
  }
  if (parse_keyword(Keyword::VALUES)) {
    Values values;
    if (other() && peek().is(Keyword::ROW)) values.explicit_row = true;
    do {
      if (values.explicit_row) ROZ_TRY_VOID(expect_keyword(Keyword::ROW));
      ROZ_TRY(row, parse_parenthesized_expr_list());
      values.rows.push_back(std::move(row));
    } while (consume(Sym::Comma));
    return made<Box<SetExpr>>(std::make_unique<SetExpr>(std::move(values)));
  }
  if (t.is(Keyword::TABLE) && peek(1).is_word()) {
    next();
    ROZ_TRY(name, parse_object_name());
    return made<Box<SetExpr>>(std::make_unique<SetExpr>(TableStatement{std::move(name)}));
  }
  if (t.is(Keyword::INSERT) || t.is(Keyword::UPDATE) || t.is(Keyword::DELETE) ||
      (other() && t.is(Keyword::REPLACE) && peek(1).is(Keyword::INTO))) {
    ROZ_NEST();
    Parsed<Statement> statement = t.is(Keyword::UPDATE)   ? parse_update()
                                  : t.is(Keyword::DELETE) ? parse_delete()
                                                          : parse_insert();
    if (!statement) return std::unexpected(statement.error());
    return made<Box<SetExpr>>(std::make_unique<SetExpr>(Box<Statement>(std::move(*statement))));
  }
  return std::unexpected(error_expected("SELECT, VALUES or a parenthesised query"));
}

bool Parser::is_bare_alias_excluded(const Token& t, bool table_alias) const {
  if (!t.is_word()) return true;
  if (t.quote != 0) return false;
  if (is_reserved(t.keyword)) return true;
  if (table_alias && other() && t.keyword == Keyword::None && t.text.size() == 15) {
    std::string upper = t.text;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (upper == "MATCH_CONDITION") return true;
  }
  switch (t.keyword) {
    case Keyword::LEFT: case Keyword::RIGHT: case Keyword::FULL: case Keyword::INNER:
    case Keyword::CROSS: case Keyword::NATURAL: case Keyword::JOIN: case Keyword::OUTER:
    case Keyword::TABLESAMPLE: case Keyword::SET:
      if (table_alias) return true;
      break;
    case Keyword::QUALIFY: case Keyword::PREWHERE: case Keyword::SETTINGS: case Keyword::FORMAT:
    case Keyword::MINUS: case Keyword::CLUSTER: case Keyword::DISTRIBUTE: case Keyword::SORT:
    case Keyword::CONNECT: case Keyword::START:
      if (other()) return true;
      break;
    case Keyword::SEMI: case Keyword::ANTI: case Keyword::APPLY: case Keyword::ASOF:
    case Keyword::GLOBAL: case Keyword::STRAIGHT_JOIN: case Keyword::USE: case Keyword::FORCE:
    case Keyword::IGNORE: case Keyword::PARTITION:
      if (table_alias && other()) return true;
      break;
    default:
      break;
  }
  return false;
}

bool Parser::at_projection_end() const {
  const Token& t = peek();
  if (t.kind == TokenKind::Eof || t.is(Sym::Semicolon) || t.is(Sym::RParen) || t.is(Sym::PipeGt)) return true;
  if (is_clause_keyword(t)) return true;
  if (!other() || !t.is_unquoted_word()) return false;
  // The other dialects' clause words are also names (format(...), a column
  // "settings"): a clause only where its own syntax follows.
  const Token& after = peek(1);
  const bool ends_item = after.kind == TokenKind::Eof || after.is(Sym::Semicolon) || after.is(Sym::RParen) ||
                         after.is(Sym::Comma) || after.is(Keyword::AS) || is_clause_keyword(after);
  switch (t.keyword) {
    case Keyword::QUALIFY: case Keyword::PREWHERE: return !ends_item && !after.is(Sym::LParen);
    case Keyword::SETTINGS: return after.is_word() && !ends_item && peek(2).is(Sym::Eq);
    case Keyword::FORMAT: return after.is_word() && !ends_item;
    case Keyword::MINUS:
      return after.is(Keyword::SELECT) || after.is(Keyword::VALUES) || after.is(Keyword::ALL) ||
             after.is(Keyword::DISTINCT);
    default: return false;
  }
}

Parsed<std::optional<Ident>> Parser::parse_optional_column_alias() {
  if (parse_keyword(Keyword::AS)) {
    ROZ_TRY(alias, parse_any_word());
    return std::optional<Ident>(std::move(alias));
  }
  if (peek().is_word() && !is_bare_alias_excluded(peek(), false)) {
    ROZ_TRY(alias, parse_any_word());
    return std::optional<Ident>(std::move(alias));
  }
  return std::optional<Ident>();
}

Parsed<WildcardOptions> Parser::parse_wildcard_options() {
  WildcardOptions options;
  if (!other()) return options;
  auto ident_list = [&](bool& parenthesized) -> Parsed<std::vector<Ident>> {
    std::vector<Ident> names;
    if (consume(Sym::LParen)) {
      parenthesized = true;
      do {
        ROZ_TRY(name, parse_identifier());
        names.push_back(std::move(name));
      } while (consume(Sym::Comma));
      ROZ_TRY_VOID(expect(Sym::RParen));
    } else {
      ROZ_TRY(name, parse_identifier());
      names.push_back(std::move(name));
    }
    return names;
  };
  if (peek().is(Keyword::ILIKE) && peek(1).kind == TokenKind::String) {
    next();
    ROZ_TRY(pattern, parse_literal_value());
    options.ilike = std::move(pattern);
  }
  if (parse_keyword(Keyword::EXCLUDE)) {
    ROZ_TRY(names, ident_list(options.exclude_parenthesized));
    options.exclude = std::move(names);
  }
  if (peek().is(Keyword::EXCEPT) && peek(1).is(Sym::LParen) && peek(2).is_word() && !at_query_start(2)) {
    next();
    bool parenthesized = false;
    ROZ_TRY(names, ident_list(parenthesized));
    options.except = std::move(names);
  }
  if (peek().is(Keyword::REPLACE) && peek(1).is(Sym::LParen)) {
    next();
    next();
    std::vector<WildcardOptions::Replace> list;
    do {
      ROZ_TRY(e, parse_expr());
      ROZ_TRY_VOID(expect_keyword(Keyword::AS));
      ROZ_TRY(column, parse_identifier());
      list.push_back({std::move(e), std::move(column)});
    } while (consume(Sym::Comma));
    ROZ_TRY_VOID(expect(Sym::RParen));
    options.replace = std::move(list);
  }
  if (parse_keyword(Keyword::RENAME)) {
    std::vector<WildcardOptions::Rename> list;
    bool parenthesized = consume(Sym::LParen);
    options.rename_parenthesized = parenthesized;
    do {
      ROZ_TRY(from, parse_identifier());
      ROZ_TRY_VOID(expect_keyword(Keyword::AS));
      ROZ_TRY(to, parse_identifier());
      list.push_back({std::move(from), std::move(to)});
    } while (parenthesized && consume(Sym::Comma));
    if (parenthesized) ROZ_TRY_VOID(expect(Sym::RParen));
    options.rename = std::move(list);
  }
  return options;
}

Parsed<SelectItem> Parser::parse_select_item() {
  SelectItem item;
  if (consume(Sym::Star)) {
    item.kind = SelectItem::Kind::Wildcard;
    ROZ_TRY(options, parse_wildcard_options());
    item.options = std::move(options);
    return item;
  }
  ROZ_TRY(qualifier, parse_qualified_wildcard());
  if (qualifier) {
    item.kind = SelectItem::Kind::QualifiedWildcard;
    item.qualifier = std::move(*qualifier);
    ROZ_TRY(options, parse_wildcard_options());
    item.options = std::move(options);
    return item;
  }
  ROZ_TRY(e, parse_expr());
  if (peek().is(Sym::Period) && peek(1).is(Sym::Star)) {
    next();
    next();
    item.kind = SelectItem::Kind::ExprWildcard;
    item.expr = std::move(e);
    ROZ_TRY(options, parse_wildcard_options());
    item.options = std::move(options);
    return item;
  }
  item.expr = std::move(e);
  ROZ_TRY(alias, parse_optional_column_alias());
  item.alias = std::move(alias);
  return item;
}

Parsed<std::vector<SelectItem>> Parser::parse_projection() {
  std::vector<SelectItem> items;
  if (at_projection_end()) return items;
  while (true) {
    ROZ_TRY(item, parse_select_item());
    items.push_back(std::move(item));
    if (!consume(Sym::Comma)) break;
    if (dialect_.trailing_commas && at_projection_end()) break;
  }
  return items;
}

Parsed<std::vector<SelectItem>> Parser::parse_returning_items() {
  ROZ_TRY(items, parse_projection());
  if (items.empty()) return std::unexpected(error_expected("a RETURNING item"));
  return std::move(items);
}

Parsed<OrderByExpr> Parser::parse_order_by_expr() {
  OrderByExpr item;
  ROZ_TRY(e, parse_expr());
  item.expr = std::move(e);
  if (parse_keyword(Keyword::ASC)) item.asc = true;
  else if (parse_keyword(Keyword::DESC)) item.asc = false;
  if (parse_keywords({Keyword::NULLS, Keyword::FIRST})) item.nulls_first = true;
  else if (parse_keywords({Keyword::NULLS, Keyword::LAST})) item.nulls_first = false;
  if (other() && parse_keywords({Keyword::WITH, Keyword::FILL})) {
    OrderByExpr::WithFill fill;
    ROZ_TRY_VOID(parse_expr_after({Keyword::FROM}, fill.from));
    ROZ_TRY_VOID(parse_expr_after({Keyword::TO}, fill.to));
    if (word_is(0, "STEP")) {
      next();
      ROZ_TRY(step, parse_expr());
      fill.step = std::move(step);
    }
    item.with_fill = std::move(fill);
  }
  return item;
}

Parsed<std::vector<OrderByExpr>> Parser::parse_order_by_list() {
  std::vector<OrderByExpr> items;
  do {
    ROZ_TRY(item, parse_order_by_expr());
    items.push_back(std::move(item));
  } while (consume(Sym::Comma));
  return items;
}

Parsed<Expr> Parser::parse_grouping_element() {
  const Token& t = peek();
  GroupingSets sets;
  if (t.is(Keyword::GROUPING) && peek(1).is(Keyword::SETS) && peek(2).is(Sym::LParen)) {
    next();
    sets.kind = GroupingSets::Kind::GroupingSets;
  } else if ((t.is(Keyword::CUBE) || t.is(Keyword::ROLLUP)) && peek(1).is(Sym::LParen)) {
    sets.kind = t.is(Keyword::CUBE) ? GroupingSets::Kind::Cube : GroupingSets::Kind::Rollup;
  } else {
    return parse_expr();
  }
  next();
  ROZ_NEST();
  ROZ_TRY_VOID(expect(Sym::LParen));
  if (!consume(Sym::RParen)) {
    do {
      if (peek().is(Sym::LParen)) {
        ROZ_TRY(list, parse_parenthesized_expr_list());
        sets.sets.push_back(std::move(list));
      } else {
        ROZ_TRY(e, parse_expr());
        ExprList one;
        one.push_back(std::move(e));
        sets.sets.push_back(std::move(one));
      }
    } while (consume(Sym::Comma));
    ROZ_TRY_VOID(expect(Sym::RParen));
  }
  Expr e(std::move(sets));
  e.line = t.line;
  e.column = t.column;
  return e;
}

Parsed<void> Parser::parse_select(Select& s) {
  ROZ_TRY_VOID(expect_keyword(Keyword::SELECT));
  s.optimizer_hint = peek().hint;
  auto parse_top = [&]() -> Parsed<void> {
    Top top;
    if (peek().is(Sym::LParen)) {
      ROZ_NEST();
      next();
      ROZ_TRY(quantity, parse_expr());
      top.quantity = std::move(quantity);
      top.parenthesized = true;
      ROZ_TRY_VOID(expect(Sym::RParen));
    } else {
      ROZ_TRY(quantity, parse_literal_value());
      top.quantity = Expr(Literal{std::move(quantity)});
    }
    top.percent = parse_keyword(Keyword::PERCENT);
    top.with_ties = parse_keywords({Keyword::WITH, Keyword::TIES});
    s.top = std::move(top);
    return {};
  };
  if (other()) {
    while (auto modifier = parse_one_of({Keyword::HIGH_PRIORITY, Keyword::STRAIGHT_JOIN, Keyword::SQL_SMALL_RESULT,
                                         Keyword::SQL_BIG_RESULT, Keyword::SQL_BUFFER_RESULT,
                                         Keyword::SQL_NO_CACHE, Keyword::SQL_CALC_FOUND_ROWS})) {
      s.modifiers.push_back(*modifier);
    }
    if (parse_keyword(Keyword::TOP)) ROZ_TRY_VOID(parse_top());
  }
  if (parse_keyword(Keyword::ALL)) {
    // SELECT ALL is the default.
  } else if (parse_keyword(Keyword::DISTINCT)) {
    s.distinct = Select::Distinct::Distinct;
    if (parse_keyword(Keyword::ON)) {
      s.distinct = Select::Distinct::On;
      ROZ_TRY(on, parse_parenthesized_expr_list());
      s.distinct_on = std::move(on);
    }
  }
  if (other() && !s.top && parse_keyword(Keyword::TOP)) ROZ_TRY_VOID(parse_top());
  if (other() && peek().is(Keyword::AS) && (peek(1).is(Keyword::VALUE) || peek(1).is(Keyword::STRUCT))) {
    next();
    s.value_table_mode = next().is(Keyword::VALUE) ? Select::ValueTableMode::AsValue : Select::ValueTableMode::AsStruct;
  }
  ROZ_TRY(projection, parse_projection());
  s.projection = std::move(projection);
  if (parse_keyword(Keyword::INTO)) {
    SelectInto into;
    if (parse_keyword(Keyword::TEMPORARY) || parse_keyword(Keyword::TEMP)) into.temporary = true;
    if (parse_keyword(Keyword::UNLOGGED)) into.unlogged = true;
    into.table_keyword = parse_keyword(Keyword::TABLE);
    ROZ_TRY(name, parse_object_name());
    into.name = std::move(name);
    s.into = std::move(into);
  }
  if (parse_keyword(Keyword::FROM)) {
    ROZ_TRY(from, parse_from_list());
    s.from = std::move(from);
  }
  if (other()) {
    while (peek().is(Keyword::LATERAL) && word_is(1, "VIEW")) {
      next();
      next();
      LateralView view;
      view.outer = parse_keyword(Keyword::OUTER);
      ROZ_TRY(e, parse_expr());
      view.expr = std::move(e);
      ROZ_TRY(name, parse_object_name());
      view.view_name = std::move(name);
      if (parse_keyword(Keyword::AS)) {
        do {
          ROZ_TRY(column, parse_identifier());
          view.columns.push_back(std::move(column));
        } while (consume(Sym::Comma));
      }
      s.lateral_views.push_back(std::move(view));
    }
    ROZ_TRY_VOID(parse_expr_after({Keyword::PREWHERE}, s.prewhere));
  }
  ROZ_TRY_VOID(parse_expr_after({Keyword::WHERE}, s.selection));
  if (other() && (peek().is(Keyword::CONNECT) || (peek().is(Keyword::START) && peek(1).is(Keyword::WITH)))) {
    ConnectBy connect;
    auto parse_start = [&]() -> Parsed<void> {
      ROZ_TRY(e, parse_expr());
      connect.start_with = std::move(e);
      return {};
    };
    if (parse_keywords({Keyword::START, Keyword::WITH})) {
      connect.start_first = true;
      ROZ_TRY_VOID(parse_start());
    }
    ROZ_TRY_VOID(expect_keyword(Keyword::CONNECT));
    ROZ_TRY_VOID(expect_keyword(Keyword::BY));
    connect.nocycle = parse_keyword(Keyword::NOCYCLE);
    ROZ_TRY(relationships, parse_expr_list());
    connect.relationships = std::move(relationships);
    if (!connect.start_first && parse_keywords({Keyword::START, Keyword::WITH})) ROZ_TRY_VOID(parse_start());
    s.connect_by = std::move(connect);
  }
  if (parse_keywords({Keyword::GROUP, Keyword::BY})) {
    if (other() && parse_keyword(Keyword::ALL)) {
      s.group_by.kind = GroupBy::Kind::All;
    } else {
      s.group_by.kind = GroupBy::Kind::Expressions;
      do {
        ROZ_TRY(e, parse_grouping_element());
        s.group_by.exprs.push_back(std::move(e));
      } while (consume(Sym::Comma));
    }
    while (other() && peek().is(Keyword::WITH) &&
           (peek(1).is(Keyword::ROLLUP) || peek(1).is(Keyword::CUBE) || peek(1).is(Keyword::TOTALS))) {
      next();
      Keyword k = next().keyword;
      s.group_by.modifiers.push_back(k == Keyword::ROLLUP ? GroupBy::Modifier::Rollup
                                     : k == Keyword::CUBE ? GroupBy::Modifier::Cube
                                                          : GroupBy::Modifier::Totals);
    }
  }
  if (other()) {
    if (parse_keywords({Keyword::CLUSTER, Keyword::BY})) {
      ROZ_TRY(list, parse_expr_list());
      s.cluster_by = std::move(list);
    }
    if (parse_keywords({Keyword::DISTRIBUTE, Keyword::BY})) {
      ROZ_TRY(list, parse_expr_list());
      s.distribute_by = std::move(list);
    }
    if (parse_keywords({Keyword::SORT, Keyword::BY})) {
      ROZ_TRY(list, parse_order_by_list());
      s.sort_by = std::move(list);
    }
  }
  ROZ_TRY_VOID(parse_expr_after({Keyword::HAVING}, s.having));
  if (parse_keyword(Keyword::WINDOW)) {
    do {
      NamedWindow window;
      ROZ_TRY(name, parse_identifier());
      window.name = std::move(name);
      ROZ_TRY_VOID(expect_keyword(Keyword::AS));
      ROZ_TRY(spec, parse_window_spec());
      window.spec = std::move(spec);
      s.named_windows.push_back(std::move(window));
    } while (consume(Sym::Comma));
  }
  if (other() && parse_keyword(Keyword::QUALIFY)) {
    ROZ_TRY(e, parse_expr());
    s.qualify = std::move(e);
  }
  return {};
}

Parsed<void> Parser::parse_from_first_select(Select& s) {
  ROZ_TRY_VOID(expect_keyword(Keyword::FROM));
  ROZ_TRY(from, parse_from_list());
  if (peek().is(Keyword::SELECT)) {
    ROZ_TRY_VOID(parse_select(s));
    if (!s.from.empty()) return std::unexpected(error_expected("no second FROM"));
    s.from = std::move(from);
    s.flavor = Select::Flavor::FromFirst;
    return {};
  }
  s.flavor = Select::Flavor::FromFirstNoSelect;
  s.from = std::move(from);
  return parse_expr_after({Keyword::WHERE}, s.selection);
}

// ------------------------------------------------------------ FROM --

Parsed<std::vector<TableWithJoins>> Parser::parse_from_list() {
  Parsed<std::vector<TableWithJoins>> list(std::in_place);
  do {
    // Each item is read where it stays, in the list.
    if (auto read = parse_table_with_joins(list->emplace_back()); !read) return std::unexpected(std::move(read.error()));
  } while (consume(Sym::Comma));
  return list;
}

Parsed<std::optional<TableAlias>> Parser::parse_optional_table_alias(bool allow_columns) {
  std::optional<TableAlias> alias;
  if (parse_keyword(Keyword::AS)) {
    ROZ_TRY(name, parse_any_word());
    alias = TableAlias{std::move(name), {}};
  } else if (peek().is_word() && !is_bare_alias_excluded(peek(), true)) {
    ROZ_TRY(name, parse_any_word());
    alias = TableAlias{std::move(name), {}};
  }
  if (alias && allow_columns && peek().is(Sym::LParen)) {
    ROZ_NEST();
    next();
    do {
      TableAliasColumn column;
      ROZ_TRY(name, parse_identifier());
      column.name = std::move(name);
      if (!peek().is(Sym::Comma) && !peek().is(Sym::RParen)) {
        ROZ_TRY(type, parse_data_type());
        column.data_type = Box<DataType>(std::move(type));
      }
      alias->columns.push_back(std::move(column));
    } while (consume(Sym::Comma));
    ROZ_TRY_VOID(expect(Sym::RParen));
  }
  return alias;
}

Parsed<void> Parser::parse_table_factor_suffix(TableFactor& factor) {
  if (peek().is(Keyword::TABLESAMPLE)) {
    next();
    TableSample sample;
    ROZ_TRY(method, parse_identifier());
    sample.method = std::move(method);
    ROZ_TRY(args, parse_parenthesized_expr_list());
    sample.args = std::move(args);
    if (parse_keyword(Keyword::REPEATABLE)) {
      ROZ_NEST();
      ROZ_TRY_VOID(expect(Sym::LParen));
      ROZ_TRY(seed, parse_expr());
      sample.repeatable = std::move(seed);
      ROZ_TRY_VOID(expect(Sym::RParen));
    }
    factor.sample = std::move(sample);
  }
  return {};
}

Parsed<std::vector<JsonTableColumn>> Parser::parse_json_table_columns() {
  ROZ_NEST();
  ROZ_TRY_VOID(expect_keyword(Keyword::COLUMNS));
  ROZ_TRY_VOID(expect(Sym::LParen));
  std::vector<JsonTableColumn> columns;
  auto on_clause = [&]() -> Parsed<std::optional<JsonTableColumn::OnClause>> {
    JsonTableColumn::OnClause clause;
    std::size_t start = position();
    if (parse_keyword(Keyword::NULL_)) {
      clause.kind = JsonTableColumn::OnClause::Kind::Null;
    } else if (parse_keyword(Keyword::ERROR)) {
      clause.kind = JsonTableColumn::OnClause::Kind::Error;
    } else if (parse_keyword(Keyword::DEFAULT)) {
      clause.kind = JsonTableColumn::OnClause::Kind::Default;
      ROZ_TRY(v, parse_literal_value());
      clause.value = std::move(v);
    } else {
      return std::optional<JsonTableColumn::OnClause>();
    }
    if (!peek().is(Keyword::ON)) {
      rewind(start);
      return std::optional<JsonTableColumn::OnClause>();
    }
    return std::optional<JsonTableColumn::OnClause>(std::move(clause));
  };
  do {
    JsonTableColumn column;
    if (parse_keyword(Keyword::NESTED)) {
      column.kind = JsonTableColumn::Kind::Nested;
      parse_keyword(Keyword::PATH);
      ROZ_TRY(path, parse_literal_value());
      column.path = std::move(path);
      ROZ_TRY(inner, parse_json_table_columns());
      column.columns = std::move(inner);
    } else {
      ROZ_TRY(name, parse_identifier());
      column.name = std::move(name);
      if (parse_keywords({Keyword::FOR, Keyword::ORDINALITY})) {
        column.kind = JsonTableColumn::Kind::ForOrdinality;
      } else {
        ROZ_TRY(type, parse_data_type());
        column.data_type = Box<DataType>(std::move(type));
        column.exists = parse_keyword(Keyword::EXISTS);
        ROZ_TRY_VOID(expect_keyword(Keyword::PATH));
        ROZ_TRY(path, parse_literal_value());
        column.path = std::move(path);
        for (int i = 0; i < 2; ++i) {
          ROZ_TRY(clause, on_clause());
          if (!clause) break;
          next();  // ON
          if (!column.on_empty && !column.on_error && parse_keyword(Keyword::EMPTY)) {
            column.on_empty = std::move(*clause);
          } else if (!column.on_error && parse_keyword(Keyword::ERROR)) {
            column.on_error = std::move(*clause);
          } else {
            return std::unexpected(error_expected("EMPTY or ERROR"));
          }
        }
      }
    }
    columns.push_back(std::move(column));
  } while (consume(Sym::Comma));
  ROZ_TRY_VOID(expect(Sym::RParen));
  return columns;
}

Parsed<void> Parser::parse_table_factor(TableFactor& factor) {
  if (peek().is(Sym::LParen)) {
    ROZ_TRY_VOID(parse_parenthesized_source(factor));
    return finish_parenthesized_source(factor);
  }
  return parse_other_table_factor(factor);
}

[[gnu::noinline]] Parsed<void> Parser::parse_other_table_factor(TableFactor& factor) {
  const Token& t = peek();
  if (t.is(Keyword::LATERAL)) {
    next();
    if (peek().is(Sym::LParen)) {
      ROZ_NEST();
      next();
      ROZ_TRY(query, parse_query());
      ROZ_TRY_VOID(expect(Sym::RParen));
      factor.kind = TableFactor::Kind::Derived;
      factor.lateral = true;
      factor.subquery = Box<Query>(std::move(query));
    } else {
      ROZ_TRY(name, parse_object_name());
      factor.kind = TableFactor::Kind::Function;
      factor.lateral = true;
      factor.name = std::move(name);
      ROZ_TRY(args, parse_function_arguments());
      if (args.kind != FunctionArguments::Kind::List || args.treatment != FunctionArguments::Treatment::None ||
          !args.clauses.empty()) {
        return std::unexpected(error_at(t, "expected a function call after LATERAL"));
      }
      factor.args = std::move(args.args);
      factor.has_args = true;
    }
    ROZ_TRY(alias, parse_optional_table_alias(true));
    factor.alias = std::move(alias);
    return {};
  }
  if (t.is(Keyword::UNNEST) && peek(1).is(Sym::LParen)) {
    next();
    ROZ_TRY(arrays, parse_parenthesized_expr_list());
    factor.kind = TableFactor::Kind::Unnest;
    factor.array_exprs = std::move(arrays);
    factor.with_ordinality = parse_keywords({Keyword::WITH, Keyword::ORDINALITY});
    ROZ_TRY(alias, parse_optional_table_alias(true));
    factor.alias = std::move(alias);
    if (other() && peek().is(Keyword::WITH) && peek(1).is(Keyword::OFFSET)) {
      next();
      next();
      factor.with_offset = true;
      if (parse_keyword(Keyword::AS) || (peek().is_word() && !is_bare_alias_excluded(peek(), true))) {
        ROZ_TRY(offset_alias, parse_identifier());
        factor.offset_alias = std::move(offset_alias);
      }
    }
    return {};
  }
  if (t.is(Keyword::JSON_TABLE) && peek(1).is(Sym::LParen)) {
    ROZ_NEST();
    next();
    next();
    factor.kind = TableFactor::Kind::JsonTable;
    ROZ_TRY(document, parse_expr());
    factor.expr = std::move(document);
    ROZ_TRY_VOID(expect(Sym::Comma));
    ROZ_TRY(path, parse_literal_value());
    factor.json_path = std::move(path);
    ROZ_TRY(columns, parse_json_table_columns());
    factor.json_columns = std::move(columns);
    ROZ_TRY_VOID(expect(Sym::RParen));
    ROZ_TRY(alias, parse_optional_table_alias(true));
    factor.alias = std::move(alias);
    return {};
  }
  if (t.is(Keyword::TABLE) && peek(1).is(Sym::LParen)) {
    ROZ_NEST();
    next();
    next();
    ROZ_TRY(e, parse_expr());
    ROZ_TRY_VOID(expect(Sym::RParen));
    factor.kind = TableFactor::Kind::TableFunction;
    factor.expr = std::move(e);
    ROZ_TRY(alias, parse_optional_table_alias(true));
    factor.alias = std::move(alias);
    return {};
  }

  factor.kind = TableFactor::Kind::Table;
  factor.only = parse_keyword(Keyword::ONLY);
  ROZ_TRY(name, parse_object_name());
  factor.name = std::move(name);
  if (peek().is(Sym::LParen)) {
    ROZ_NEST();
    next();
    factor.has_args = true;
    if (!consume(Sym::RParen)) {
      do {
        if (other() && parse_keyword(Keyword::SETTINGS)) {
          ROZ_TRY(settings, parse_settings());
          factor.arg_settings = std::move(settings);
          break;
        }
        ROZ_TRY(arg, parse_function_arg());
        factor.args.push_back(std::move(arg));
      } while (consume(Sym::Comma));
      ROZ_TRY_VOID(expect(Sym::RParen));
    }
  }
  if (other() && peek().is(Keyword::FOR) && peek(1).is(Keyword::SYSTEM_TIME)) {
    next();
    next();
    ROZ_TRY_VOID(expect_keyword(Keyword::AS));
    ROZ_TRY_VOID(expect_keyword(Keyword::OF));
    ROZ_TRY(version, parse_expr());
    factor.version = std::move(version);
  }
  if (other() && peek().is(Keyword::PARTITION) && peek(1).is(Sym::LParen)) {
    next();
    ROZ_TRY(partitions, parse_parenthesized_idents());
    factor.partitions = std::move(partitions);
  }
  factor.with_ordinality = parse_keywords({Keyword::WITH, Keyword::ORDINALITY});
  ROZ_TRY(alias, parse_optional_table_alias(true));
  factor.alias = std::move(alias);
  if (other() && peek().is(Keyword::WITH) && peek(1).is(Sym::LParen)) {
    next();
    ROZ_TRY(hints, parse_parenthesized_expr_list());
    factor.with_hints = std::move(hints);
  }
  ROZ_TRY_VOID(parse_table_factor_suffix(factor));
  while (other() && (peek().is(Keyword::USE) || peek().is(Keyword::IGNORE) || peek().is(Keyword::FORCE)) &&
         (peek(1).is(Keyword::INDEX) || peek(1).is(Keyword::KEY))) {
    IndexHint hint;
    Keyword k = next().keyword;
    hint.kind = k == Keyword::USE ? IndexHint::Kind::Use : k == Keyword::IGNORE ? IndexHint::Kind::Ignore : IndexHint::Kind::Force;
    hint.key_keyword = next().is(Keyword::KEY);
    if (parse_keyword(Keyword::FOR)) {
      if (parse_keyword(Keyword::JOIN)) hint.for_clause = IndexHint::For::Join;
      else if (parse_keywords({Keyword::ORDER, Keyword::BY})) hint.for_clause = IndexHint::For::OrderBy;
      else if (parse_keywords({Keyword::GROUP, Keyword::BY})) hint.for_clause = IndexHint::For::GroupBy;
      else return std::unexpected(error_expected("JOIN, ORDER BY or GROUP BY"));
    }
    ROZ_TRY(names, parse_parenthesized_idents());
    hint.names = std::move(names);
    factor.index_hints.push_back(std::move(hint));
  }
  return {};
}

// As in expressions, a parenthesised query may stand alone, start a longer
// query ((SELECT 1) UNION ...) or start a join ((SELECT 1) AS a JOIN b ...);
// the tokens after the inner parentheses decide. `out` becomes a derived
// table (true returned) when the parentheses hold a query, else a
// parenthesised join (false); neither has its alias yet.
Parsed<bool> Parser::parse_parenthesized_source(TableFactor& out) {
  ROZ_NEST();
  next();  // (
  if (query_follows_parenthesis()) {
    ROZ_TRY(query, parse_query());
    ROZ_TRY_VOID(expect(Sym::RParen));
    out.kind = TableFactor::Kind::Derived;
    out.subquery = std::move(query);
    return true;
  }
  Box<TableWithJoins> twj(std::make_unique<TableWithJoins>());
  TableFactor& first = twj->relation;
  if (peek().is(Sym::LParen)) {
    ROZ_TRY(bare_query, parse_parenthesized_source(first));
    if (bare_query) {
      ROZ_TRY(whole, parse_query_continuing(first.subquery));
      if (whole) {
        out.kind = TableFactor::Kind::Derived;
        out.subquery = std::move(*whole);
        return true;
      }
    }
    ROZ_TRY_VOID(finish_parenthesized_source(first));
  } else {
    ROZ_TRY_VOID(parse_table_factor(first));
  }
  ROZ_TRY_VOID(parse_joins(*twj));
  ROZ_TRY_VOID(expect(Sym::RParen));
  out.kind = TableFactor::Kind::NestedJoin;
  out.nested = std::move(twj);
  return false;
}

// The alias after a parenthesised source, and a derived table's sample.
Parsed<void> Parser::finish_parenthesized_source(TableFactor& factor) {
  ROZ_TRY(alias, parse_optional_table_alias(true));
  factor.alias = std::move(alias);
  if (factor.kind == TableFactor::Kind::Derived) return parse_table_factor_suffix(factor);
  return {};
}

Parsed<TableWithJoins> Parser::parse_table_with_joins() {
  Parsed<TableWithJoins> twj(std::in_place);
  if (auto read = parse_table_with_joins(*twj); !read) return std::unexpected(std::move(read.error()));
  return twj;
}

Parsed<void> Parser::parse_table_with_joins(TableWithJoins& twj) {
  ROZ_TRY_VOID(parse_table_factor(twj.relation));
  return parse_joins(twj);
}

Parsed<void> Parser::parse_joins(TableWithJoins& twj) {
  using Op = Join::Operator;
  while (true) {
    // Read in place at the end of the list, taken back when no join follows.
    Join& join = twj.joins.emplace_back();
    std::size_t start = position();
    join.global = other() && parse_keyword(Keyword::GLOBAL);
    bool natural = parse_keyword(Keyword::NATURAL);
    bool no_constraint = false;
    if (peek().is(Keyword::CROSS)) {
      if (peek(1).is(Keyword::JOIN)) {
        join.op = Op::Cross;
      } else if (other() && peek(1).is(Keyword::APPLY)) {
        join.op = Op::CrossApply;
      } else {
        next();
        return std::unexpected(error_expected("JOIN"));
      }
      next();
      next();
      no_constraint = true;
    } else if (other() && peek().is(Keyword::OUTER) && peek(1).is(Keyword::APPLY)) {
      next();
      next();
      join.op = Op::OuterApply;
      no_constraint = true;
    } else if (parse_keyword(Keyword::JOIN)) {
      join.op = Op::Inner;
    } else if (parse_keyword(Keyword::INNER)) {
      ROZ_TRY_VOID(expect_keyword(Keyword::JOIN));
      join.op = Op::Inner;
    } else if (peek().is(Keyword::LEFT) || peek().is(Keyword::RIGHT)) {
      bool left = next().is(Keyword::LEFT);
      if (other() && parse_keyword(Keyword::SEMI)) {
        join.op = left ? Op::LeftSemi : Op::RightSemi;
      } else if (other() && parse_keyword(Keyword::ANTI)) {
        join.op = left ? Op::LeftAnti : Op::RightAnti;
      } else {
        parse_keyword(Keyword::OUTER);
        join.op = left ? Op::Left : Op::Right;
      }
      ROZ_TRY_VOID(expect_keyword(Keyword::JOIN));
    } else if (parse_keyword(Keyword::FULL)) {
      parse_keyword(Keyword::OUTER);
      ROZ_TRY_VOID(expect_keyword(Keyword::JOIN));
      join.op = Op::FullOuter;
    } else if (other() && peek().is(Keyword::SEMI) && peek(1).is(Keyword::JOIN)) {
      next();
      next();
      join.op = Op::Semi;
    } else if (other() && peek().is(Keyword::ANTI) && peek(1).is(Keyword::JOIN)) {
      next();
      next();
      join.op = Op::Anti;
    } else if (other() && peek().is(Keyword::ASOF) && peek(1).is(Keyword::JOIN)) {
      next();
      next();
      join.op = Op::AsOf;
    } else if (other() && parse_keyword(Keyword::STRAIGHT_JOIN)) {
      join.op = Op::StraightJoin;
    } else {
      if (natural || join.global) return std::unexpected(error_expected("JOIN"));
      rewind(start);
      twj.joins.pop_back();
      break;
    }
    if (natural && (no_constraint || join.op == Op::Semi || join.op == Op::Anti || join.op == Op::AsOf ||
                    join.op == Op::StraightJoin || join.op == Op::LeftSemi || join.op == Op::RightSemi ||
                    join.op == Op::LeftAnti || join.op == Op::RightAnti)) {
      return std::unexpected(error_at(peek(), "NATURAL is not allowed with this join"));
    }
    ROZ_TRY_VOID(parse_table_factor(join.relation));
    if (join.op == Op::AsOf && word_is(0, "MATCH_CONDITION")) {
      next();
      ROZ_NEST();
      ROZ_TRY_VOID(expect(Sym::LParen));
      ROZ_TRY(condition, parse_expr());
      join.match_condition = std::move(condition);
      ROZ_TRY_VOID(expect(Sym::RParen));
    }
    if (natural) {
      join.constraint.kind = Join::Constraint::Kind::Natural;
    } else if (!no_constraint) {
      if (parse_keyword(Keyword::ON)) {
        join.constraint.kind = Join::Constraint::Kind::On;
        ROZ_TRY(on, parse_expr());
        join.constraint.on = std::move(on);
      } else if (parse_keyword(Keyword::USING)) {
        join.constraint.kind = Join::Constraint::Kind::Using;
        ROZ_NEST();
        ROZ_TRY_VOID(expect(Sym::LParen));
        ROZ_TRY(columns, parse_object_name_list());
        join.constraint.using_columns = std::move(columns);
        ROZ_TRY_VOID(expect(Sym::RParen));
      }
    }
  }
  return {};
}

}  // namespace roz::sql::parser
