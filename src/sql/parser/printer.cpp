#include "sql/parser/printer.h"

#include <array>
#include <string_view>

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

std::string_view referential_action_text(ReferentialAction a) {
  switch (a) {
    case ReferentialAction::NoAction: return "NO ACTION";
    case ReferentialAction::Restrict: return "RESTRICT";
    case ReferentialAction::Cascade: return "CASCADE";
    case ReferentialAction::SetNull: return "SET NULL";
    case ReferentialAction::SetDefault: return "SET DEFAULT";
  }
  return "";
}

class Printer {
 public:
  std::string out;

  void put(std::string_view s) { out += s; }

  void ident(const Ident& id) {
    if (id.quote == 0) put(id.value);
    else put(quoted(id.value, id.quote));
  }

  void name(const ObjectName& n) {
    for (std::size_t i = 0; i < n.parts.size(); ++i) {
      if (i) put(".");
      ident(n.parts[i]);
    }
  }

  void idents(const std::vector<Ident>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) put(", ");
      ident(list[i]);
    }
  }

  // After SELECT, INSERT, UPDATE, DELETE: " /*+text*/".
  void hint(const std::optional<std::string>& text) {
    if (!text) return;
    put(" /*+");
    put(*text);
    put("*/");
  }

  void names(const std::vector<ObjectName>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) put(", ");
      name(list[i]);
    }
  }

  void value(const Value& v) {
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

  void field(const DateTimeField& f) {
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

  void interval_qualifier(const IntervalQualifier& q) {
    put(" ");
    field(q.leading);
    if (q.leading_precision) put("(" + *q.leading_precision + ")");
    if (q.last) {
      put(" TO ");
      field(*q.last);
      if (q.last_precision) put("(" + *q.last_precision + ")");
    }
  }

  void data_type(const DataType& t) {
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
  static const Expr* chain_child(const Expr& e) {
    if (e.is<UnaryOp>()) return nullptr;
    return e.operand();
  }

  void expr(const Expr& root) {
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
  void clause(std::string_view keyword, const ExprBox& child) {
    if (!child) return;
    put(keyword);
    expr(*child);
  }

  void expr_list(const ExprList& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) put(", ");
      expr(list[i]);
    }
  }

  void prefix(const Expr& e) {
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

  void suffix(const Expr& e) {
    std::visit([&](const auto& n) { suffix_of(n); }, e.node);
  }

  template <class T>
  void suffix_of(const T&) {}

  void suffix_of(const BinaryOp& n) {
    put(" ");
    put(binary_operator_text(n.op, n.op_text));
    put(" ");
    expr(*n.right);
  }
  void suffix_of(const Factorial&) { put(" !"); }
  void suffix_of(const Nested&) { put(")"); }
  void suffix_of(const IsTest& n) {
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
  void suffix_of(const IsDistinctFrom& n) {
    put(n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ");
    expr(*n.right);
  }
  void suffix_of(const IsNormalized& n) {
    put(n.negated ? " IS NOT " : " IS ");
    if (n.form) {
      put(keyword_text(*n.form));
      put(" ");
    }
    put("NORMALIZED");
  }
  void suffix_of(const InList& n) {
    put(n.negated ? " NOT IN (" : " IN (");
    expr_list(n.list);
    put(")");
  }
  void suffix_of(const InSubquery& n) {
    put(n.negated ? " NOT IN (" : " IN (");
    query(*n.subquery);
    put(")");
  }
  void suffix_of(const InUnnest& n) {
    put(n.negated ? " NOT IN UNNEST(" : " IN UNNEST(");
    expr(*n.array);
    put(")");
  }
  void suffix_of(const Between& n) {
    put(n.negated ? " NOT BETWEEN " : " BETWEEN ");
    expr(*n.low);
    put(" AND ");
    expr(*n.high);
  }
  void suffix_of(const Like& n) {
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
  void suffix_of(const MemberOf& n) {
    put(" MEMBER OF(");
    expr(*n.array);
    put(")");
  }
  void suffix_of(const Cast& n) {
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
  void suffix_of(const Collate& n) {
    put(" COLLATE ");
    name(n.collation);
  }
  void suffix_of(const AtTimeZone& n) {
    put(" AT TIME ZONE ");
    expr(*n.time_zone);
  }
  void suffix_of(const Subscript& n) {
    put("[");
    if (n.index) expr(*n.index);
    if (n.slice) {
      put(":");
      if (n.upper) expr(*n.upper);
    }
    put("]");
  }
  void suffix_of(const FieldAccess& n) {
    // After a number, "." would be read as its decimal point.
    put(!out.empty() && out.back() >= '0' && out.back() <= '9' ? " ." : ".");
    ident(n.field);
  }
  void suffix_of(const Quantified& n) {
    put(" ");
    put(binary_operator_text(n.op, n.op_text));
    put(n.quantifier == Quantified::Kind::Any    ? " ANY("
        : n.quantifier == Quantified::Kind::Some ? " SOME("
                                                 : " ALL(");
    if (auto* sub = n.right->get_if<Subquery>()) query(*sub->query);
    else expr(*n.right);
    put(")");
  }

  void leaf(const Expr& e) {
    std::visit([&](const auto& n) { leaf_of(n); }, e.node);
  }

  template <class T>
  void leaf_of(const T&) {}  // chain kinds never reach here as leaves

  void leaf_of(const Identifier& n) { ident(n.ident); }
  void leaf_of(const CompoundIdentifier& n) {
    for (std::size_t i = 0; i < n.parts.size(); ++i) {
      if (i) put(".");
      ident(n.parts[i]);
    }
  }
  void leaf_of(const Literal& n) { value(n.value); }
  void leaf_of(const TypedString& n) {
    data_type(*n.data_type);
    put(" ");
    value(n.value);
  }
  void leaf_of(const DefaultExpr&) { put("DEFAULT"); }
  void leaf_of(const UnaryOp& n) {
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
  void leaf_of(const Extract& n) {
    put("EXTRACT(");
    field(n.field);
    put(n.syntax == Extract::Syntax::Comma ? ", " : " FROM ");
    expr(*n.expr);
    put(")");
  }
  void leaf_of(const CeilFloor& n) {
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
  void leaf_of(const Position& n) {
    put("POSITION(");
    expr(*n.expr);
    put(" IN ");
    expr(*n.in);
    put(")");
  }
  void leaf_of(const Substring& n) {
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
  void leaf_of(const Trim& n) {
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
  void leaf_of(const Overlay& n) {
    put("OVERLAY(");
    expr(*n.expr);
    put(" PLACING ");
    expr(*n.what);
    put(" FROM ");
    expr(*n.from);
    clause(" FOR ", n.for_);
    put(")");
  }
  void leaf_of(const Convert& n) {
    put("CONVERT(");
    expr(*n.expr);
    put(" USING ");
    name(n.charset);
    put(")");
  }
  void leaf_of(const Case& n) {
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
  void leaf_of(const Exists& n) {
    put(n.negated ? "NOT EXISTS (" : "EXISTS (");
    query(*n.subquery);
    put(")");
  }
  void leaf_of(const Subquery& n) {
    put("(");
    query(*n.query);
    put(")");
  }
  void leaf_of(const GroupingSets& n) {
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
  void leaf_of(const Tuple& n) {
    put(n.row_keyword ? "ROW(" : "(");
    expr_list(n.items);
    put(")");
  }
  void leaf_of(const Array& n) {
    put(n.array_keyword ? "ARRAY[" : "[");
    expr_list(n.elements);
    put("]");
  }
  void leaf_of(const Interval& n) {
    put("INTERVAL ");
    expr(*n.value);
    if (n.fields) interval_qualifier(*n.fields);
  }
  void leaf_of(const MatchAgainst& n) {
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
  void leaf_of(const Function& f) {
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

  void function_arg(const FunctionArg& a) {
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

  void function_args(const std::vector<FunctionArg>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) put(", ");
      function_arg(args[i]);
    }
  }

  void function_arguments(const FunctionArguments& a) {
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

  void frame_bound(const WindowFrameBound& b) {
    if (b.kind == WindowFrameBound::Kind::CurrentRow) {
      put("CURRENT ROW");
      return;
    }
    if (b.offset) expr(*b.offset);
    else put("UNBOUNDED");
    put(b.kind == WindowFrameBound::Kind::Preceding ? " PRECEDING" : " FOLLOWING");
  }

  void window_spec(const WindowSpec& s) {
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

  void order_by_expr(const OrderByExpr& o) {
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

  void order_by_list(const std::vector<OrderByExpr>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) put(", ");
      order_by_expr(list[i]);
    }
  }

  // -------------------------------------------------------------- queries --

  void token(const Token& t) {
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

  void tokens(const std::vector<Token>& list) {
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

  void wildcard_options(const WildcardOptions& o) {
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

  void select_item(const SelectItem& item) {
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
        put(".*");
        break;
    }
    wildcard_options(item.options);
  }

  void select_items(const std::vector<SelectItem>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) put(", ");
      select_item(items[i]);
    }
  }

  void table_alias(const std::optional<TableAlias>& alias) {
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

  void settings(const std::vector<Setting>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) put(", ");
      ident(list[i].key);
      put(" = ");
      expr(*list[i].value);
    }
  }

  void json_on_clause(const JsonTableColumn::OnClause& c) {
    switch (c.kind) {
      case JsonTableColumn::OnClause::Kind::Null: put("NULL"); break;
      case JsonTableColumn::OnClause::Kind::Error: put("ERROR"); break;
      case JsonTableColumn::OnClause::Kind::Default:
        put("DEFAULT ");
        value(c.value);
        break;
    }
  }

  void json_columns(const std::vector<JsonTableColumn>& columns) {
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

  void table_sample(const std::optional<TableSample>& sample) {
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

  void table_factor(const TableFactor& f) {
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

  void table_with_joins(const TableWithJoins& t) {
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

  void from_list(const std::vector<TableWithJoins>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) put(", ");
      table_with_joins(list[i]);
    }
  }

  void select(const Select& s) {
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

  void set_expr(const SetExpr& root) {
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

  void set_leaf(const SetExpr& e) {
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

  void query(const Query& q) {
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
    if (q.for_clause) {
      put(" FOR ");
      put(keyword_text(q.for_clause->kind));
      if (!q.for_clause->tokens.empty()) {
        put(" ");
        tokens(q.for_clause->tokens);
      }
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
  }

  // ----------------------------------------------------------- statements --

  void assignment(const Assignment& a) {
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

  void assignments(const std::vector<Assignment>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) put(", ");
      assignment(list[i]);
    }
  }

  void returning(const std::optional<std::vector<SelectItem>>& items) {
    if (!items) return;
    put(" RETURNING ");
    select_items(*items);
  }

  void or_policy(Insert::Or p) {
    switch (p) {
      case Insert::Or::None: break;
      case Insert::Or::Replace: put(" OR REPLACE"); break;
      case Insert::Or::Rollback: put(" OR ROLLBACK"); break;
      case Insert::Or::Abort: put(" OR ABORT"); break;
      case Insert::Or::Fail: put(" OR FAIL"); break;
      case Insert::Or::Ignore: put(" OR IGNORE"); break;
    }
  }

  void insert(const Insert& ins) {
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

  void update(const Update& up) {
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

  void delete_statement(const Delete& del) {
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

  void characteristics(const ConstraintCharacteristics& c) {
    if (c.deferrable) put(*c.deferrable ? " DEFERRABLE" : " NOT DEFERRABLE");
    if (c.initially_deferred) put(*c.initially_deferred ? " INITIALLY DEFERRED" : " INITIALLY IMMEDIATE");
  }

  void references(const ForeignKeyReference& r) {
    put("REFERENCES ");
    name(r.table);
    if (!r.columns.empty()) {
      put(" (");
      idents(r.columns);
      put(")");
    }
    if (!r.match.empty()) {
      put(" MATCH ");
      put(r.match);
    }
    if (r.on_delete) {
      put(" ON DELETE ");
      put(referential_action_text(*r.on_delete));
    }
    if (r.on_update) {
      put(" ON UPDATE ");
      put(referential_action_text(*r.on_update));
    }
  }

  void column_option(const ColumnOption& o) {
    if (o.constraint_name) {
      put("CONSTRAINT ");
      ident(*o.constraint_name);
      put(" ");
    }
    using K = ColumnOption::Kind;
    switch (o.kind) {
      case K::Null: put("NULL"); break;
      case K::NotNull: put("NOT NULL"); break;
      case K::Default:
        put("DEFAULT ");
        expr(*o.expr);
        break;
      case K::PrimaryKey:
        put("PRIMARY KEY");
        if (o.ascending) put(*o.ascending ? " ASC" : " DESC");
        characteristics(o.characteristics);
        break;
      case K::Unique:
        put("UNIQUE");
        if (o.nulls_distinct) put(*o.nulls_distinct ? " NULLS DISTINCT" : " NULLS NOT DISTINCT");
        characteristics(o.characteristics);
        break;
      case K::References:
        references(o.references);
        characteristics(o.characteristics);
        break;
      case K::Check:
        put("CHECK (");
        expr(*o.expr);
        put(")");
        break;
      case K::Collate:
        put("COLLATE ");
        name(o.name);
        break;
      case K::Generated:
        if (o.generated_keyword) put(o.by_default ? "GENERATED BY DEFAULT AS " : "GENERATED ALWAYS AS ");
        else put("AS ");
        if (o.identity) {
          put("IDENTITY");
          if (!o.identity_options.empty()) {
            put(" (");
            tokens(o.identity_options);
            put(")");
          }
          break;
        }
        put("(");
        expr(*o.expr);
        put(")");
        if (o.storage == ColumnOption::Storage::Stored) put(" STORED");
        if (o.storage == ColumnOption::Storage::Virtual) put(" VIRTUAL");
        break;
      case K::CharacterSet:
        put("CHARACTER SET ");
        name(o.name);
        break;
      case K::Comment:
        put("COMMENT ");
        value(o.comment);
        break;
      case K::OnUpdate:
        put("ON UPDATE ");
        expr(*o.expr);
        break;
      case K::AutoIncrement:
        put(keyword_text(o.auto_increment));
        break;
    }
  }

  void column_def(const ColumnDef& c) {
    ident(c.name);
    put(" ");
    data_type(c.data_type);
    for (const auto& o : c.options) {
      put(" ");
      column_option(o);
    }
  }

  void table_constraint(const TableConstraint& c) {
    if (c.name) {
      put("CONSTRAINT ");
      ident(*c.name);
      put(" ");
    }
    using K = TableConstraint::Kind;
    switch (c.kind) {
      case K::Unique:
        put("UNIQUE");
        if (c.nulls_distinct) put(*c.nulls_distinct ? " NULLS DISTINCT" : " NULLS NOT DISTINCT");
        put(" (");
        expr_list(c.columns);
        put(")");
        break;
      case K::PrimaryKey:
        put("PRIMARY KEY (");
        expr_list(c.columns);
        put(")");
        break;
      case K::ForeignKey:
        put("FOREIGN KEY (");
        idents(c.fk_columns);
        put(") ");
        references(c.references);
        break;
      case K::Check:
        put("CHECK (");
        expr(*c.check);
        put(")");
        break;
      case K::Index:
        put(c.key_keyword ? "KEY " : "INDEX ");
        if (c.index_name) {
          ident(*c.index_name);
          put(" ");
        }
        put("(");
        expr_list(c.columns);
        put(")");
        break;
    }
    characteristics(c.characteristics);
  }

  void create_table(const CreateTable& ct) {
    put("CREATE ");
    if (ct.or_replace) put("OR REPLACE ");
    if (ct.temporary == CreateTable::Temp::Temp) put("TEMP ");
    if (ct.temporary == CreateTable::Temp::Temporary) put("TEMPORARY ");
    if (ct.unlogged) put("UNLOGGED ");
    put("TABLE ");
    if (ct.if_not_exists) put("IF NOT EXISTS ");
    name(ct.name);
    if (ct.has_columns) {
      put(" (");
      bool first = true;
      auto sep = [&] {
        if (!first) put(", ");
        first = false;
      };
      for (const auto& c : ct.columns) {
        sep();
        column_def(c);
      }
      for (const auto& c : ct.constraints) {
        sep();
        table_constraint(c);
      }
      if (ct.like) {
        sep();
        put("LIKE ");
        name(*ct.like);
      }
      put(")");
    } else if (ct.like) {
      put(" LIKE ");
      name(*ct.like);
    }
    if (ct.clone) {
      put(" CLONE ");
      name(*ct.clone);
    }
    if (!ct.with_options.empty()) {
      put(" WITH (");
      expr_list(ct.with_options);
      put(")");
    }
    if (ct.strict && ct.without_rowid) put(" STRICT, WITHOUT ROWID");
    else if (ct.strict) put(" STRICT");
    else if (ct.without_rowid) put(" WITHOUT ROWID");
    if (ct.query) {
      put(" AS ");
      query(*ct.query);
    }
  }

  void create_index(const CreateIndex& ci) {
    put(ci.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
    if (ci.concurrently) put("CONCURRENTLY ");
    if (ci.if_not_exists) put("IF NOT EXISTS ");
    if (ci.name) {
      name(*ci.name);
      put(" ");
    }
    put("ON ");
    if (ci.only) put("ONLY ");
    name(ci.table);
    if (ci.using_method) {
      put(" USING ");
      ident(*ci.using_method);
    }
    put(" (");
    for (std::size_t i = 0; i < ci.columns.size(); ++i) {
      if (i) put(", ");
      const auto& c = ci.columns[i];
      expr(*c.column.expr);
      if (c.operator_class) {
        put(" ");
        name(*c.operator_class);
      }
      if (c.column.asc) put(*c.column.asc ? " ASC" : " DESC");
      if (c.column.nulls_first) put(*c.column.nulls_first ? " NULLS FIRST" : " NULLS LAST");
    }
    put(")");
    if (!ci.include.empty()) {
      put(" INCLUDE (");
      idents(ci.include);
      put(")");
    }
    if (ci.nulls_distinct) put(*ci.nulls_distinct ? " NULLS DISTINCT" : " NULLS NOT DISTINCT");
    if (!ci.with.empty()) {
      put(" WITH (");
      expr_list(ci.with);
      put(")");
    }
    clause(" WHERE ", ci.predicate);
  }

  void create_view(const CreateView& cv) {
    put("CREATE ");
    if (cv.or_replace) put("OR REPLACE ");
    if (cv.temporary) put("TEMPORARY ");
    if (cv.recursive) put("RECURSIVE ");
    if (cv.materialized) put("MATERIALIZED ");
    put("VIEW ");
    if (cv.if_not_exists) put("IF NOT EXISTS ");
    name(cv.name);
    if (!cv.columns.empty()) {
      put(" (");
      for (std::size_t i = 0; i < cv.columns.size(); ++i) {
        if (i) put(", ");
        ident(cv.columns[i].name);
        if (cv.columns[i].data_type) {
          put(" ");
          data_type(*cv.columns[i].data_type);
        }
      }
      put(")");
    }
    if (!cv.options.empty()) {
      put(" WITH (");
      expr_list(cv.options);
      put(")");
    }
    put(" AS ");
    query(*cv.query);
    if (cv.check_option) {
      if (*cv.check_option == Keyword::LOCAL) put(" WITH LOCAL CHECK OPTION");
      else if (*cv.check_option == Keyword::CASCADED) put(" WITH CASCADED CHECK OPTION");
      else put(" WITH CHECK OPTION");
    }
    if (cv.with_data) put(*cv.with_data ? " WITH DATA" : " WITH NO DATA");
  }

  void create_trigger(const CreateTrigger& tr) {
    put("CREATE ");
    if (tr.or_replace) put("OR REPLACE ");
    if (tr.constraint_trigger) put("CONSTRAINT ");
    put("TRIGGER ");
    name(tr.name);
    switch (tr.period) {
      case CreateTrigger::Period::None: break;
      case CreateTrigger::Period::Before: put(" BEFORE"); break;
      case CreateTrigger::Period::After: put(" AFTER"); break;
      case CreateTrigger::Period::InsteadOf: put(" INSTEAD OF"); break;
      case CreateTrigger::Period::For: put(" FOR"); break;
    }
    for (std::size_t i = 0; i < tr.events.size(); ++i) {
      put(i ? " OR " : " ");
      const auto& ev = tr.events[i];
      switch (ev.kind) {
        case TriggerEvent::Kind::Insert: put("INSERT"); break;
        case TriggerEvent::Kind::Update:
          put("UPDATE");
          if (!ev.columns.empty()) {
            put(" OF ");
            idents(ev.columns);
          }
          break;
        case TriggerEvent::Kind::Delete: put("DELETE"); break;
        case TriggerEvent::Kind::Truncate: put("TRUNCATE"); break;
      }
    }
    put(" ON ");
    name(tr.table);
    if (tr.referenced_table) {
      put(" FROM ");
      name(*tr.referenced_table);
    }
    characteristics(tr.characteristics);
    if (!tr.referencing.empty()) {
      put(" REFERENCING");
      for (const auto& r : tr.referencing) {
        put(r.new_table ? " NEW TABLE " : " OLD TABLE ");
        if (r.as_keyword) put("AS ");
        name(r.name);
      }
    }
    if (tr.for_each != CreateTrigger::ForEach::None) {
      put(tr.each_keyword ? " FOR EACH " : " FOR ");
      put(tr.for_each == CreateTrigger::ForEach::Row ? "ROW" : "STATEMENT");
    }
    clause(" WHEN ", tr.condition);
    if (tr.body_kind == CreateTrigger::Body::Execute) {
      put(tr.procedure_keyword ? " EXECUTE PROCEDURE " : " EXECUTE FUNCTION ");
      name(tr.exec_name);
      put("(");
      expr_list(tr.exec_args);
      put(")");
      return;
    }
    if (tr.begin_end) {
      put(" BEGIN ");
      for (const auto& st : tr.statements) {
        statement(st);
        put("; ");
      }
      put("END");
    } else {
      put(" ");
      statement(tr.statements.front());
    }
  }

  void alter_operation(const AlterTableOperation& op) {
    using K = AlterTableOperation::Kind;
    auto behavior = [&] {
      if (op.behavior == AlterTableOperation::Behavior::Cascade) put(" CASCADE");
      if (op.behavior == AlterTableOperation::Behavior::Restrict) put(" RESTRICT");
    };
    switch (op.kind) {
      case K::AddColumn:
        put("ADD ");
        if (op.column_keyword) put("COLUMN ");
        if (op.if_exists) put("IF NOT EXISTS ");
        column_def(op.column_def);
        return;
      case K::AddConstraint:
        put("ADD ");
        table_constraint(op.constraint);
        if (op.not_valid) put(" NOT VALID");
        return;
      case K::DropColumn:
        put("DROP ");
        if (op.column_keyword) put("COLUMN ");
        if (op.if_exists) put("IF EXISTS ");
        idents(op.names);
        behavior();
        return;
      case K::DropConstraint:
        put("DROP CONSTRAINT ");
        if (op.if_exists) put("IF EXISTS ");
        ident(op.names[0]);
        behavior();
        return;
      case K::RenameColumn:
        put(op.column_keyword ? "RENAME COLUMN " : "RENAME ");
        ident(op.names[0]);
        put(" TO ");
        ident(op.names[1]);
        return;
      case K::RenameTable:
        put("RENAME TO ");
        name(op.new_table_name);
        return;
      case K::RenameConstraint:
        put("RENAME CONSTRAINT ");
        ident(op.names[0]);
        put(" TO ");
        ident(op.names[1]);
        return;
      case K::AlterColumn: {
        put(op.column_keyword ? "ALTER COLUMN " : "ALTER ");
        ident(op.names[0]);
        using C = AlterTableOperation::ColumnChange;
        switch (op.change) {
          case C::SetNotNull: put(" SET NOT NULL"); break;
          case C::DropNotNull: put(" DROP NOT NULL"); break;
          case C::SetDefault:
            put(" SET DEFAULT ");
            expr(*op.expr);
            break;
          case C::DropDefault: put(" DROP DEFAULT"); break;
          case C::SetDataType:
            put(op.set_data_keyword ? " SET DATA TYPE " : " TYPE ");
            data_type(op.data_type);
            clause(" USING ", op.expr);
            break;
        }
        return;
      }
      case K::EnableTrigger:
        put("ENABLE TRIGGER ");
        ident(op.names[0]);
        return;
      case K::DisableTrigger:
        put("DISABLE TRIGGER ");
        ident(op.names[0]);
        return;
      case K::EnableRowLevelSecurity: put("ENABLE ROW LEVEL SECURITY"); return;
      case K::DisableRowLevelSecurity: put("DISABLE ROW LEVEL SECURITY"); return;
      case K::OwnerTo:
        put("OWNER TO ");
        ident(op.names[0]);
        return;
    }
  }

  void drop(const Drop& d) {
    put("DROP ");
    if (d.temporary) put("TEMPORARY ");
    using T = Drop::ObjectType;
    switch (d.object_type) {
      case T::Table: put("TABLE "); break;
      case T::View: put("VIEW "); break;
      case T::MaterializedView: put("MATERIALIZED VIEW "); break;
      case T::Index: put("INDEX "); break;
      case T::Schema: put("SCHEMA "); break;
      case T::Database: put("DATABASE "); break;
      case T::Role: put("ROLE "); break;
      case T::Sequence: put("SEQUENCE "); break;
      case T::Type: put("TYPE "); break;
      case T::User: put("USER "); break;
      case T::Extension: put("EXTENSION "); break;
      case T::Domain: put("DOMAIN "); break;
    }
    if (d.concurrently) put("CONCURRENTLY ");
    if (d.if_exists) put("IF EXISTS ");
    names(d.names);
    if (d.table) {
      put(" ON ");
      name(*d.table);
    }
    if (d.cascade) put(" CASCADE");
    if (d.restrict) put(" RESTRICT");
    if (d.purge) put(" PURGE");
  }

  void transaction_keyword(TransactionKeyword k) {
    if (k == TransactionKeyword::Transaction) put(" TRANSACTION");
    if (k == TransactionKeyword::Work) put(" WORK");
  }

  void chain(std::optional<bool> c) {
    if (c) put(*c ? " AND CHAIN" : " AND NO CHAIN");
  }

  void scope(SetScope s) {
    switch (s) {
      case SetScope::None: break;
      case SetScope::Session: put("SESSION "); break;
      case SetScope::Local: put("LOCAL "); break;
      case SetScope::Global: put("GLOBAL "); break;
    }
  }

  void statement(const Statement& st) {
    std::visit([&](const auto& n) { statement_of(n); }, st.node);
  }

  void statement_of(const Query& q) { query(q); }
  void statement_of(const Insert& n) { insert(n); }
  void statement_of(const Update& n) { update(n); }
  void statement_of(const Delete& n) { delete_statement(n); }
  void statement_of(const CreateTable& n) { create_table(n); }
  void statement_of(const CreateIndex& n) { create_index(n); }
  void statement_of(const CreateView& n) { create_view(n); }
  void statement_of(const CreateTrigger& n) { create_trigger(n); }
  void statement_of(const AlterTable& n) {
    put("ALTER TABLE ");
    if (n.if_exists) put("IF EXISTS ");
    if (n.only) put("ONLY ");
    name(n.name);
    for (std::size_t i = 0; i < n.operations.size(); ++i) {
      put(i ? ", " : " ");
      alter_operation(n.operations[i]);
    }
  }
  void statement_of(const Drop& n) { drop(n); }
  void statement_of(const DropTrigger& n) {
    put("DROP TRIGGER ");
    if (n.if_exists) put("IF EXISTS ");
    name(n.name);
    if (n.table) {
      put(" ON ");
      name(*n.table);
    }
    if (n.behavior == AlterTableOperation::Behavior::Cascade) put(" CASCADE");
    if (n.behavior == AlterTableOperation::Behavior::Restrict) put(" RESTRICT");
  }
  void statement_of(const Truncate& n) {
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
  void statement_of(const StartTransaction& n) {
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
  void statement_of(const Commit& n) {
    put(n.end ? "END" : "COMMIT");
    transaction_keyword(n.keyword);
    chain(n.chain);
  }
  void statement_of(const Rollback& n) {
    put("ROLLBACK");
    transaction_keyword(n.keyword);
    if (n.savepoint) {
      put(n.savepoint_keyword ? " TO SAVEPOINT " : " TO ");
      ident(*n.savepoint);
      return;
    }
    chain(n.chain);
  }
  void statement_of(const Savepoint& n) {
    put("SAVEPOINT ");
    ident(n.name);
  }
  void statement_of(const ReleaseSavepoint& n) {
    put(n.savepoint_keyword ? "RELEASE SAVEPOINT " : "RELEASE ");
    ident(n.name);
  }
  void statement_of(const SetTimeZone& n) {
    put("SET ");
    scope(n.scope);
    put("TIME ZONE ");
    expr(*n.value);
  }
  void statement_of(const SetVariable& n) {
    put("SET ");
    scope(n.scope);
    name(n.variable);
    put(n.to_keyword ? " TO " : " = ");
    expr_list(n.values);
  }
  void statement_of(const Explain& n) {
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
      put(" ");
      put(explain_format_text(n));
    }
    put(" ");
    statement(*n.statement);
  }
  void statement_of(const OtherStatement& n) { tokens(n.tokens); }
};

template <class F>
std::string render(F&& f) {
  Printer p;
  f(p);
  return std::move(p.out);
}

}  // namespace

std::string to_sql(const Statement& s) { return render([&](Printer& p) { p.statement(s); }); }
std::string to_sql(const Query& q) { return render([&](Printer& p) { p.query(q); }); }
std::string to_sql(const Expr& e) { return render([&](Printer& p) { p.expr(e); }); }
std::string to_sql(const Value& v) { return render([&](Printer& p) { p.value(v); }); }
std::string to_sql(const DataType& t) { return render([&](Printer& p) { p.data_type(t); }); }
std::string to_sql(const Ident& i) { return render([&](Printer& p) { p.ident(i); }); }
std::string to_sql(const ObjectName& n) { return render([&](Printer& p) { p.name(n); }); }
std::string to_sql(const DateTimeField& f) { return render([&](Printer& p) { p.field(f); }); }
std::string to_sql(const SelectItem& i) { return render([&](Printer& p) { p.select_item(i); }); }
std::string to_sql(const AlterTableOperation& o) { return render([&](Printer& p) { p.alter_operation(o); }); }
std::string to_sql(const TableFactor& f) { return render([&](Printer& p) { p.table_factor(f); }); }

}  // namespace roz::sql::parser
