// The printer's writers of names, literals, data types, expressions (operand
// chains with loops), function calls, windows and tokens.
#include "sql/parser/printer_internal.h"

#include <array>

namespace roz::sql::parser {
namespace {

std::string quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

std::string escape_string_body(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string_view data_type_name(DataType::Kind kind) {
  using K = DataType::Kind;
  switch (kind) {
    case K::Int: return "INT";
    case K::Integer: return "INTEGER";
    case K::SmallInt: return "SMALLINT";
    case K::BigInt: return "BIGINT";
    case K::TinyInt: return "TINYINT";
    case K::MediumInt: return "MEDIUMINT";
    case K::Int2: return "INT2";
    case K::Int4: return "INT4";
    case K::Int8: return "INT8";
    case K::Int16: return "INT16";
    case K::Int32: return "INT32";
    case K::Int64: return "INT64";
    case K::Int128: return "INT128";
    case K::Real: return "REAL";
    case K::Float: return "FLOAT";
    case K::Float4: return "FLOAT4";
    case K::Float8: return "FLOAT8";
    case K::Float32: return "FLOAT32";
    case K::Float64: return "FLOAT64";
    case K::Double: return "DOUBLE";
    case K::DoublePrecision: return "DOUBLE PRECISION";
    case K::Numeric: return "NUMERIC";
    case K::Decimal: return "DECIMAL";
    case K::Dec: return "DEC";
    case K::Text: return "TEXT";
    case K::Varchar: return "VARCHAR";
    case K::CharacterVarying: return "CHARACTER VARYING";
    case K::CharVarying: return "CHAR VARYING";
    case K::Char: return "CHAR";
    case K::Character: return "CHARACTER";
    case K::NVarchar: return "NVARCHAR";
    case K::Clob: return "CLOB";
    case K::String: return "STRING";
    case K::Blob: return "BLOB";
    case K::Bytea: return "BYTEA";
    case K::Binary: return "BINARY";
    case K::Varbinary: return "VARBINARY";
    case K::Bytes: return "BYTES";
    case K::Boolean: return "BOOLEAN";
    case K::Bool: return "BOOL";
    case K::Date: return "DATE";
    case K::Time: return "TIME";
    case K::Timestamp: return "TIMESTAMP";
    case K::TimestampTz: return "TIMESTAMPTZ";
    case K::TimestampNtz: return "TIMESTAMP_NTZ";
    case K::Datetime: return "DATETIME";
    case K::Interval: return "INTERVAL";
    case K::Json: return "JSON";
    case K::Jsonb: return "JSONB";
    case K::Uuid: return "UUID";
    case K::Bit: return "BIT";
    case K::BitVarying: return "BIT VARYING";
    case K::TinyText: return "TINYTEXT";
    case K::MediumText: return "MEDIUMTEXT";
    case K::LongText: return "LONGTEXT";
    case K::Custom: return "";
  }
  return "";
}

constexpr std::array<std::string_view, 42> kFieldKeywords = {
    "YEAR", "YEARS", "MONTH", "MONTHS", "WEEK", "WEEKS", "DAY", "DAYS", "DAYOFWEEK", "DAYOFYEAR",
    "DATE", "DATETIME", "HOUR", "HOURS", "MINUTE", "MINUTES", "SECOND", "SECONDS", "CENTURY",
    "DECADE", "DOW", "DOY", "EPOCH", "ISODOW", "ISOWEEK", "ISOYEAR", "JULIAN", "MICROSECOND",
    "MICROSECONDS", "MILLENIUM", "MILLENNIUM", "MILLISECOND", "MILLISECONDS", "NANOSECOND",
    "NANOSECONDS", "QUARTER", "TIME", "TIMEZONE", "TIMEZONE_ABBR", "TIMEZONE_HOUR",
    "TIMEZONE_MINUTE", "TIMEZONE_REGION"};

bool starts_with_operator_char(const std::string& s) {
  if (s.empty()) return false;
  static constexpr std::string_view kChars = "-+*/<>=~!@#%^&|`?";
  return kChars.find(s[0]) != std::string_view::npos;
}

}  // namespace

void Printer::ident(const Ident& id) {
  if (id.quote == 0) put(id.value);
  else put(quoted(id.value, id.quote));
}

void Printer::name(const ObjectName& n) {
  for (std::size_t i = 0; i < n.parts.size(); ++i) {
    if (i) put(".");
    ident(n.parts[i]);
  }
}

void Printer::idents(const std::vector<Ident>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) put(", ");
    ident(list[i]);
  }
}

void Printer::names(const std::vector<ObjectName>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) put(", ");
    name(list[i]);
  }
}

void Printer::value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number: put(v.text); return;
    case Value::Kind::Boolean: put(v.boolean ? "TRUE" : "FALSE"); return;
    case Value::Kind::Null: put("NULL"); return;
    case Value::Kind::Placeholder: put(v.text); return;
    case Value::Kind::String: break;
  }
  switch (v.string_kind) {
    case StringKind::Single: put(quoted(v.text, '\'')); return;
    case StringKind::National: put("N"); put(quoted(v.text, '\'')); return;
    case StringKind::Hex: put("X"); put(quoted(v.text, '\'')); return;
    case StringKind::Bit: put("B"); put(quoted(v.text, '\'')); return;
    case StringKind::Dollar:
      put("$" + v.tag + "$");
      put(v.text);
      put("$" + v.tag + "$");
      return;
    case StringKind::Escaped:
      put("E'");
      put(escape_string_body(v.text));
      put("'");
      return;
    case StringKind::Unicode: {
      put("U&'");
      for (char c : v.text) {
        if (c == '\\') put("\\\\");
        else if (c == '\'') put("''");
        else out += c;
      }
      put("'");
      return;
    }
  }
}

void Printer::field(const DateTimeField& f) {
  if (f.kind == DateTimeField::Kind::Custom) {
    if (f.ident.quote == '\'') put(quoted(f.ident.value, '\''));
    else ident(f.ident);
    return;
  }
  put(kFieldKeywords[static_cast<std::size_t>(f.kind)]);
  if (f.has_weekday) {
    put("(");
    ident(f.ident);
    put(")");
  }
}

void Printer::interval_qualifier(const IntervalQualifier& q) {
  put(" ");
  field(q.leading);
  if (q.leading_precision) put("(" + *q.leading_precision + ")");
  if (q.last) {
    put(" TO ");
    field(*q.last);
    if (q.last_precision) put("(" + *q.last_precision + ")");
  }
}

void Printer::data_type(const DataType& t) {
  if (t.kind == DataType::Kind::Custom) name(t.name);
  else put(data_type_name(t.kind));
  if (t.interval) interval_qualifier(*t.interval);
  if (t.has_args) {
    put("(");
    for (std::size_t i = 0; i < t.args.size(); ++i) {
      if (i) put(", ");
      put(t.args[i]);
    }
    put(")");
  }
  if (t.time_zone == DataType::TimeZone::With) put(" WITH TIME ZONE");
  else if (t.time_zone == DataType::TimeZone::Without) put(" WITHOUT TIME ZONE");
  if (t.is_unsigned) put(" UNSIGNED");
  for (const auto& dim : t.array_dims) put("[" + dim.value_or("") + "]");
}

// ---------------------------------------------------------- expressions --
// The chain child for printing: every operand slot except that of a
// prefix operator, whose spacing depends on how its operand starts.
const Expr* Printer::chain_child(const Expr& e) {
  if (e.is<UnaryOp>()) return nullptr;
  return e.operand();
}

void Printer::expr(const Expr& root) {
  std::vector<const Expr*> chain;
  const Expr* cur = &root;
  while (const Expr* child = chain_child(*cur)) {
    chain.push_back(cur);
    cur = child;
  }
  for (const Expr* e : chain) prefix(*e);
  leaf(*cur);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) suffix(**it);
}

// " KEYWORD expr" when the optional child is present.
void Printer::clause(std::string_view keyword, const ExprBox& child) {
  if (!child) return;
  put(keyword);
  expr(*child);
}

void Printer::expr_list(const ExprList& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) put(", ");
    expr(list[i]);
  }
}

void Printer::prefix(const Expr& e) {
  if (auto* c = e.get_if<Cast>()) {
    switch (c->kind) {
      case Cast::Kind::Cast: put("CAST("); break;
      case Cast::Kind::TryCast: put("TRY_CAST("); break;
      case Cast::Kind::SafeCast: put("SAFE_CAST("); break;
      case Cast::Kind::DoubleColon: break;
    }
  } else if (e.is<Nested>()) {
    put("(");
  }
}

void Printer::suffix(const Expr& e) {
  std::visit([&](const auto& n) { suffix_of(n); }, e.node);
}

void Printer::suffix_of(const BinaryOp& n) {
  put(" ");
  put(binary_operator_text(n.op, n.op_text));
  put(" ");
  expr(*n.right);
}

void Printer::suffix_of(const Factorial&) { put(" !"); }

void Printer::suffix_of(const Nested&) { put(")"); }

void Printer::suffix_of(const IsTest& n) {
  using K = IsTest::Kind;
  switch (n.kind) {
    case K::Null: put(" IS NULL"); break;
    case K::NotNull: put(" IS NOT NULL"); break;
    case K::True: put(" IS TRUE"); break;
    case K::NotTrue: put(" IS NOT TRUE"); break;
    case K::False: put(" IS FALSE"); break;
    case K::NotFalse: put(" IS NOT FALSE"); break;
    case K::Unknown: put(" IS UNKNOWN"); break;
    case K::NotUnknown: put(" IS NOT UNKNOWN"); break;
  }
}

void Printer::suffix_of(const IsDistinctFrom& n) {
  put(n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ");
  expr(*n.right);
}

void Printer::suffix_of(const IsNormalized& n) {
  put(n.negated ? " IS NOT " : " IS ");
  if (n.form) {
    put(keyword_text(*n.form));
    put(" ");
  }
  put("NORMALIZED");
}

void Printer::suffix_of(const InList& n) {
  put(n.negated ? " NOT IN (" : " IN (");
  expr_list(n.list);
  put(")");
}

void Printer::suffix_of(const InSubquery& n) {
  put(n.negated ? " NOT IN (" : " IN (");
  query(*n.subquery);
  put(")");
}

void Printer::suffix_of(const InUnnest& n) {
  put(n.negated ? " NOT IN UNNEST(" : " IN UNNEST(");
  expr(*n.array);
  put(")");
}

void Printer::suffix_of(const Between& n) {
  put(n.negated ? " NOT BETWEEN " : " BETWEEN ");
  expr(*n.low);
  put(" AND ");
  expr(*n.high);
}

void Printer::suffix_of(const Like& n) {
  put(n.negated ? " NOT " : " ");
  switch (n.kind) {
    case Like::Kind::Like: put("LIKE "); break;
    case Like::Kind::ILike: put("ILIKE "); break;
    case Like::Kind::SimilarTo: put("SIMILAR TO "); break;
    case Like::Kind::Regexp: put("REGEXP "); break;
    case Like::Kind::RLike: put("RLIKE "); break;
  }
  expr(*n.pattern);
  if (n.escape) {
    put(" ESCAPE ");
    value(*n.escape);
  }
}

void Printer::suffix_of(const MemberOf& n) {
  put(" MEMBER OF(");
  expr(*n.array);
  put(")");
}

void Printer::suffix_of(const Cast& n) {
  if (n.kind == Cast::Kind::DoubleColon) {
    put("::");
    data_type(*n.data_type);
    return;
  }
  put(" AS ");
  data_type(*n.data_type);
  if (n.format) {
    put(" FORMAT ");
    value(*n.format);
  }
  put(")");
}

void Printer::suffix_of(const Collate& n) {
  put(" COLLATE ");
  name(n.collation);
}

void Printer::suffix_of(const AtTimeZone& n) {
  put(" AT TIME ZONE ");
  expr(*n.time_zone);
}

void Printer::suffix_of(const Subscript& n) {
  put("[");
  if (n.index) expr(*n.index);
  if (n.slice) {
    put(":");
    if (n.upper) expr(*n.upper);
  }
  put("]");
}

void Printer::suffix_of(const FieldAccess& n) {
  put(after_number() ? " ." : ".");
  ident(n.field);
}

void Printer::suffix_of(const Quantified& n) {
  put(" ");
  put(binary_operator_text(n.op, n.op_text));
  put(n.quantifier == Quantified::Kind::Any    ? " ANY("
      : n.quantifier == Quantified::Kind::Some ? " SOME("
                                               : " ALL(");
  if (auto* sub = n.right->get_if<Subquery>()) query(*sub->query);
  else expr(*n.right);
  put(")");
}

void Printer::leaf(const Expr& e) {
  std::visit([&](const auto& n) { leaf_of(n); }, e.node);
}

void Printer::leaf_of(const Identifier& n) { ident(n.ident); }

void Printer::leaf_of(const CompoundIdentifier& n) {
  for (std::size_t i = 0; i < n.parts.size(); ++i) {
    if (i) put(".");
    ident(n.parts[i]);
  }
}

void Printer::leaf_of(const Literal& n) { value(n.value); }

void Printer::leaf_of(const TypedString& n) {
  data_type(*n.data_type);
  put(" ");
  value(n.value);
}

void Printer::leaf_of(const DefaultExpr&) { put("DEFAULT"); }

void Printer::leaf_of(const UnaryOp& n) {
  std::string_view op = unary_operator_text(n.op);
  Printer inner;
  inner.expr(*n.expr);
  put(op);
  if (n.op == UnaryOperator::Not || n.op == UnaryOperator::Prior || op.size() > 1 ||
      starts_with_operator_char(inner.out)) {
    put(" ");
  }
  put(inner.out);
}

void Printer::leaf_of(const Extract& n) {
  put("EXTRACT(");
  field(n.field);
  put(n.syntax == Extract::Syntax::Comma ? ", " : " FROM ");
  expr(*n.expr);
  put(")");
}

void Printer::leaf_of(const CeilFloor& n) {
  put(n.ceil ? "CEIL(" : "FLOOR(");
  expr(*n.expr);
  if (n.kind == CeilFloor::Kind::Field) {
    put(" TO ");
    field(n.field);
  } else if (n.kind == CeilFloor::Kind::Scale) {
    put(", ");
    value(n.scale);
  }
  put(")");
}

void Printer::leaf_of(const Position& n) {
  put("POSITION(");
  expr(*n.expr);
  put(" IN ");
  expr(*n.in);
  put(")");
}

void Printer::leaf_of(const Substring& n) {
  put("SUBSTRING(");
  expr(*n.expr);
  if (n.comma_syntax) {
    clause(", ", n.from);
    clause(", ", n.for_);
  } else {
    clause(" FROM ", n.from);
    clause(" FOR ", n.for_);
  }
  put(")");
}

void Printer::leaf_of(const Trim& n) {
  put("TRIM(");
  switch (n.where) {
    case Trim::Where::None: break;
    case Trim::Where::Both: put("BOTH "); break;
    case Trim::Where::Leading: put("LEADING "); break;
    case Trim::Where::Trailing: put("TRAILING "); break;
  }
  if (n.what) {
    expr(*n.what);
    put(" FROM ");
  } else if (n.where != Trim::Where::None) {
    put("FROM ");
  }
  expr(*n.expr);
  if (!n.characters.empty()) {
    put(", ");
    expr_list(n.characters);
  }
  put(")");
}

void Printer::leaf_of(const Overlay& n) {
  put("OVERLAY(");
  expr(*n.expr);
  put(" PLACING ");
  expr(*n.what);
  put(" FROM ");
  expr(*n.from);
  clause(" FOR ", n.for_);
  put(")");
}

void Printer::leaf_of(const Convert& n) {
  put("CONVERT(");
  expr(*n.expr);
  put(" USING ");
  name(n.charset);
  put(")");
}

void Printer::leaf_of(const Case& n) {
  put("CASE");
  clause(" ", n.operand);
  for (const auto& w : n.conditions) {
    put(" WHEN ");
    expr(*w.condition);
    put(" THEN ");
    expr(*w.result);
  }
  clause(" ELSE ", n.else_result);
  put(" END");
}

void Printer::leaf_of(const Exists& n) {
  put(n.negated ? "NOT EXISTS (" : "EXISTS (");
  query(*n.subquery);
  put(")");
}

void Printer::leaf_of(const Subquery& n) {
  put("(");
  query(*n.query);
  put(")");
}

void Printer::leaf_of(const GroupingSets& n) {
  switch (n.kind) {
    case GroupingSets::Kind::GroupingSets: put("GROUPING SETS ("); break;
    case GroupingSets::Kind::Cube: put("CUBE ("); break;
    case GroupingSets::Kind::Rollup: put("ROLLUP ("); break;
  }
  for (std::size_t i = 0; i < n.sets.size(); ++i) {
    if (i) put(", ");
    put("(");
    expr_list(n.sets[i]);
    put(")");
  }
  put(")");
}

void Printer::leaf_of(const Tuple& n) {
  put(n.row_keyword ? "ROW(" : "(");
  expr_list(n.items);
  put(")");
}

void Printer::leaf_of(const Array& n) {
  put(n.array_keyword ? "ARRAY[" : "[");
  expr_list(n.elements);
  put("]");
}

void Printer::leaf_of(const Interval& n) {
  put("INTERVAL ");
  expr(*n.value);
  if (n.fields) interval_qualifier(*n.fields);
}

void Printer::leaf_of(const MatchAgainst& n) {
  put("MATCH (");
  names(n.columns);
  put(") AGAINST (");
  value(n.against);
  if (!n.modifier.empty()) {
    put(" ");
    put(n.modifier);
  }
  put(")");
}

void Printer::leaf_of(const Function& f) {
  name(f.name);
  if (f.parameters.kind != FunctionArguments::Kind::None) function_arguments(f.parameters);
  function_arguments(f.args);
  if (f.has_within_group) {
    put(" WITHIN GROUP (ORDER BY ");
    order_by_list(f.within_group);
    put(")");
  }
  if (f.filter) {
    put(" FILTER (WHERE ");
    expr(*f.filter);
    put(")");
  }
  if (f.null_treatment == Function::NullTreatment::Ignore) put(" IGNORE NULLS");
  else if (f.null_treatment == Function::NullTreatment::Respect) put(" RESPECT NULLS");
  if (f.over) {
    put(" OVER ");
    if (f.over->named) ident(f.over->name);
    else window_spec(*f.over->spec);
  }
}

void Printer::function_arg(const FunctionArg& a) {
  if (a.name_op != FunctionArg::NameOp::None) {
    expr(*a.name);
    switch (a.name_op) {
      case FunctionArg::NameOp::RightArrow: put(" => "); break;
      case FunctionArg::NameOp::Colon: put(" : "); break;
      case FunctionArg::NameOp::Equals: put(" = "); break;
      case FunctionArg::NameOp::Assignment: put(" := "); break;
      case FunctionArg::NameOp::None: break;
    }
  }
  switch (a.kind) {
    case FunctionArg::Kind::Expr: expr(*a.expr); break;
    case FunctionArg::Kind::Wildcard: put("*"); break;
    case FunctionArg::Kind::QualifiedWildcard:
      name(a.qualifier);
      put(".*");
      break;
  }
}

void Printer::function_args(const std::vector<FunctionArg>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) put(", ");
    function_arg(args[i]);
  }
}

void Printer::function_arguments(const FunctionArguments& a) {
  if (a.kind == FunctionArguments::Kind::None) return;
  put("(");
  if (a.kind == FunctionArguments::Kind::Subquery) {
    query(*a.subquery);
    put(")");
    return;
  }
  bool any = false;
  auto sep = [&] {
    if (any) put(" ");
    any = true;
  };
  if (a.treatment == FunctionArguments::Treatment::Distinct) {
    put("DISTINCT");
    any = true;
  } else if (a.treatment == FunctionArguments::Treatment::All) {
    put("ALL");
    any = true;
  }
  if (!a.args.empty()) {
    sep();
    function_args(a.args);
  }
  using C = FunctionArgumentClause::Kind;
  for (const auto& c : a.clauses) {
    sep();
    switch (c.kind) {
      case C::IgnoreNulls: put("IGNORE NULLS"); break;
      case C::RespectNulls: put("RESPECT NULLS"); break;
      case C::OrderBy:
        put("ORDER BY ");
        order_by_list(c.order_by);
        break;
      case C::Limit:
        put("LIMIT ");
        expr(*c.expr);
        break;
      case C::OnOverflowError: put("ON OVERFLOW ERROR"); break;
      case C::OnOverflowTruncate:
        put("ON OVERFLOW TRUNCATE ");
        if (c.expr) {
          expr(*c.expr);
          put(" ");
        }
        put(c.with_count ? "WITH COUNT" : "WITHOUT COUNT");
        break;
      case C::HavingMin:
        put("HAVING MIN ");
        expr(*c.expr);
        break;
      case C::HavingMax:
        put("HAVING MAX ");
        expr(*c.expr);
        break;
      case C::Separator:
        put("SEPARATOR ");
        value(c.separator);
        break;
      case C::NullOnNull: put("NULL ON NULL"); break;
      case C::AbsentOnNull: put("ABSENT ON NULL"); break;
      case C::Returning:
        put("RETURNING ");
        data_type(*c.returning);
        break;
    }
  }
  put(")");
}

void Printer::frame_bound(const WindowFrameBound& b) {
  if (b.kind == WindowFrameBound::Kind::CurrentRow) {
    put("CURRENT ROW");
    return;
  }
  if (b.offset) expr(*b.offset);
  else put("UNBOUNDED");
  put(b.kind == WindowFrameBound::Kind::Preceding ? " PRECEDING" : " FOLLOWING");
}

void Printer::window_spec(const WindowSpec& s) {
  put("(");
  bool any = false;
  auto sep = [&] {
    if (any) put(" ");
    any = true;
  };
  if (s.window_name) {
    sep();
    ident(*s.window_name);
  }
  if (!s.partition_by.empty()) {
    sep();
    put("PARTITION BY ");
    expr_list(s.partition_by);
  }
  if (!s.order_by.empty()) {
    sep();
    put("ORDER BY ");
    order_by_list(s.order_by);
  }
  if (s.frame) {
    sep();
    switch (s.frame->units) {
      case WindowFrame::Units::Rows: put("ROWS "); break;
      case WindowFrame::Units::Range: put("RANGE "); break;
      case WindowFrame::Units::Groups: put("GROUPS "); break;
    }
    if (s.frame->end) {
      put("BETWEEN ");
      frame_bound(s.frame->start);
      put(" AND ");
      frame_bound(*s.frame->end);
    } else {
      frame_bound(s.frame->start);
    }
  }
  put(")");
}

void Printer::order_by_expr(const OrderByExpr& o) {
  expr(*o.expr);
  if (o.asc) put(*o.asc ? " ASC" : " DESC");
  if (o.nulls_first) put(*o.nulls_first ? " NULLS FIRST" : " NULLS LAST");
  if (o.with_fill) {
    put(" WITH FILL");
    clause(" FROM ", o.with_fill->from);
    clause(" TO ", o.with_fill->to);
    clause(" STEP ", o.with_fill->step);
  }
}

void Printer::order_by_list(const std::vector<OrderByExpr>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) put(", ");
    order_by_expr(list[i]);
  }
}

// -------------------------------------------------------------- queries --
void Printer::token(const Token& t) {
  switch (t.kind) {
    case TokenKind::Word:
      if (t.quote) put(quoted(t.text, t.quote));
      else put(t.text);
      return;
    case TokenKind::String: {
      Value v;
      v.kind = Value::Kind::String;
      v.string_kind = t.string_kind;
      v.text = t.text;
      v.tag = t.tag;
      value(v);
      return;
    }
    default:
      put(t.text);
  }
}

void Printer::tokens(const std::vector<Token>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Token& t = list[i];
    if (i > 0) {
      const Token& prev = list[i - 1];
      // Only where no two tokens can run together: a "." joins two words,
      // punctuation that never starts a longer token closes up.
      bool word_dot = (t.is(Sym::Period) && prev.kind == TokenKind::Word && i + 1 < list.size() &&
                       list[i + 1].kind == TokenKind::Word) ||
                      (prev.is(Sym::Period) && t.kind == TokenKind::Word && i >= 2 &&
                       list[i - 2].kind == TokenKind::Word);
      bool tight = word_dot || t.is(Sym::Comma) || t.is(Sym::RParen) || t.is(Sym::RBracket) ||
                   t.is(Sym::Semicolon) || prev.is(Sym::LParen) || prev.is(Sym::LBracket) ||
                   (t.is(Sym::LParen) && prev.kind == TokenKind::Word);
      if (!tight) put(" ");
    }
    token(t);
  }
}

}  // namespace roz::sql::parser
