#include "sql/convert/expr_conversion.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fatal.h"
#include "sql/convert/function_call_conversion.h"
#include "sql/convert/operators_and_types.h"
#include "sql/convert/query_conversion.h"
#include "sql/convert/text_array_literal.h"
#include "sql/datetime/date_time_text.h"
#include "sql/datetime/interval_text.h"
#include "sql/parser/printer.h"
#include "sql/stmt/recursion_guard.h"
#include "sql/types/ascii_text.h"
#include "sql/types/coerce.h"

namespace roz::sql {
namespace {

namespace p = parser;

std::unexpected<SqlError> refuse_expression(const p::Expr& e) {
  return refuse_unsupported("expression: " + p::to_sql(e));
}

// ---------------------------------------------------------------- literals --

Converted<Expr> convert_number(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t integer = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    return Expr::literal(Value::integer(integer));
  }
  // Too many digits for 64 bits, a fraction or an exponent: a float, and
  // beyond its range an infinity.
  if (std::optional<double> real = parse_sql_double(text)) return Expr::literal(Value::real(*real));
  return std::unexpected(SqlError::invalid_value("cannot parse number: " + text));
}

Converted<Expr> convert_hex_blob(std::string_view digits) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<std::uint8_t> bytes(digits.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
  }
  return Expr::literal(Value::blob(bytes));
}

// Only $n (1-based; $+n too) is a parameter.
Converted<Expr> convert_placeholder(const std::string& text) {
  if (text.empty() || text.front() != '$') return refuse_parse("invalid placeholder: " + text);
  std::string_view rest = std::string_view(text).substr(1);
  auto bad_index = [&] { return refuse_parse("invalid placeholder index: " + text); };
  if (rest.empty() || rest == "+" || rest == "-") return bad_index();
  if (rest.front() == '+') rest.remove_prefix(1);
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (ec != std::errc() || end != rest.data() + rest.size()) return bad_index();
  if (number == 0) return refuse_parse("placeholder index must be >= 1");
  return Expr::parameter(number);
}

Converted<Expr> convert_value(const p::Value& v) {
  switch (v.kind) {
    case p::Value::Kind::Number: return convert_number(v.text);
    case p::Value::Kind::String:
      if (v.string_kind == p::StringKind::Single) return Expr::untyped_text(v.text);
      // X'...' is a blob, the form blobs are displayed and dumped in (the
      // tokenizer has checked the digits).
      if (v.string_kind == p::StringKind::Hex && v.text.size() % 2 == 0) return convert_hex_blob(v.text);
      return refuse_unsupported("value type: " + p::to_sql(v));
    case p::Value::Kind::Boolean: return Expr::literal(Value::boolean(v.boolean));
    case p::Value::Kind::Null: return Expr::literal(Value::null());
    case p::Value::Kind::Placeholder: return convert_placeholder(v.text);
  }
  return refuse_unsupported("value type: " + p::to_sql(v));
}

// DATE 'text', TIME 'text', TIMESTAMP 'text' and INTERVAL 'text' are read
// now; any other type 'text' is a cast of the text, evaluated when run.
Converted<Expr> convert_typed_string(const p::TypedString& typed) {
  std::string text = typed.value.kind == p::Value::Kind::String && typed.value.string_kind == p::StringKind::Single
                         ? typed.value.text
                         : p::to_sql(typed.value);
  std::string_view inner = text;
  while (!inner.empty() && inner.front() == '\'') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '\'') inner.remove_suffix(1);
  using K = p::DataType::Kind;
  switch (typed.data_type->kind) {
    case K::Date: {
      ROZ_CV_TRY(days, parse_date_text(inner));
      return Expr::literal(Value::date(days));
    }
    case K::Time: {
      ROZ_CV_TRY(micros, parse_time_text(inner));
      return Expr::literal(Value::time(micros));
    }
    case K::Timestamp:
    case K::TimestampTz: {
      ROZ_CV_TRY(micros, parse_timestamp_text(inner));
      return Expr::literal(Value::timestamp(micros));
    }
    case K::Interval: {
      ROZ_CV_TRY(interval, parse_interval_text(inner));
      return Expr::literal(Value::interval(interval));
    }
    default: break;
  }
  ROZ_CV_TRY(type, convert_data_type(*typed.data_type));
  return Expr(Expr::Cast{Box<Expr>(Expr::literal(Value::text(inner))), type});
}

// -------------------------------------------------------- special forms --

Converted<Expr> convert_extract(const p::Extract& extract) {
  using K = p::DateTimeField::Kind;
  std::string word;
  switch (extract.field.kind) {
    case K::Year: word = "year"; break;
    case K::Month: word = "month"; break;
    case K::Week: word = "week"; break;
    case K::Day: word = "day"; break;
    // Not a field: refused as DATE_PART refuses an unknown one.
    case K::Date: word = "date"; break;
    case K::Hour: word = "hour"; break;
    case K::Minute: word = "minute"; break;
    case K::Second: word = "second"; break;
    case K::Century: word = "century"; break;
    case K::Decade: word = "decade"; break;
    case K::Dow: word = "dow"; break;
    case K::Doy: word = "doy"; break;
    case K::Epoch: word = "epoch"; break;
    case K::Isodow: word = "isodow"; break;
    case K::Isoyear: word = "isoyear"; break;
    case K::Julian: word = "julian"; break;
    case K::Microsecond: case K::Microseconds: word = "microseconds"; break;
    case K::Millennium: word = "millennium"; break;
    case K::Millisecond: case K::Milliseconds: word = "milliseconds"; break;
    case K::Quarter: word = "quarter"; break;
    case K::Custom:
      // A field written as a string or a quoted name is read as DATE_PART
      // reads its first argument (trimmed, lower-cased), where an unknown
      // one is refused.
      if (extract.field.ident.quote != 0) {
        word = extract.field.ident.value;
        break;
      }
      [[fallthrough]];
    default:
      return std::unexpected(SqlError::invalid_extract_field(p::date_time_field_debug_name(extract.field)));
  }
  ROZ_CV_TRY(operand, convert_expr(*extract.expr));
  std::vector<Expr> args;
  args.push_back(Expr::literal(Value::text(std::move(word))));
  args.push_back(std::move(operand));
  return Expr::function("EXTRACT", std::move(args));
}

Converted<Expr> convert_trim(const p::Trim& trim) {
  const char* name = trim.where == p::Trim::Where::Leading    ? "LTRIM"
                     : trim.where == p::Trim::Where::Trailing ? "RTRIM"
                                                              : "TRIM";
  std::vector<Expr> args;
  ROZ_CV_TRY(subject, convert_expr(*trim.expr));
  args.push_back(std::move(subject));
  const p::Expr* characters = trim.what ? trim.what.get() : nullptr;
  if (!characters && !trim.characters.empty()) characters = &trim.characters.front();
  if (characters) {
    ROZ_CV_TRY(chars, convert_expr(*characters));
    args.push_back(std::move(chars));
  }
  return Expr::function(name, std::move(args));
}

Converted<Expr> convert_case(const p::Case& c) {
  Expr::Case out;
  if (c.operand) {
    ROZ_CV_TRY(operand, convert_expr(*c.operand));
    out.operand = Box<Expr>(std::move(operand));
  }
  for (const p::WhenClause& when : c.conditions) {
    ROZ_CV_TRY(condition, convert_expr(*when.condition));
    ROZ_CV_TRY(result, convert_expr(*when.result));
    out.conditions.push_back(Expr::CaseBranch{std::move(condition), std::move(result)});
  }
  if (c.else_result) {
    ROZ_CV_TRY(otherwise, convert_expr(*c.else_result));
    out.else_result = Box<Expr>(std::move(otherwise));
  }
  return Expr(std::move(out));
}

// The kinds without an operand chain.
Converted<Expr> convert_leaf(const p::Expr& e) {
  if (const auto* id = e.get_if<p::Identifier>()) return Expr::column(ascii_lower(id->ident.value));
  if (const auto* compound = e.get_if<p::CompoundIdentifier>()) {
    std::string table;
    for (std::size_t i = 0; i + 1 < compound->parts.size(); ++i) {
      if (i > 0) table += '.';
      table += ascii_lower(compound->parts[i].value);
    }
    return Expr::qualified_column(std::move(table), ascii_lower(compound->parts.back().value));
  }
  if (const auto* literal = e.get_if<p::Literal>()) return convert_value(literal->value);
  if (const auto* typed = e.get_if<p::TypedString>()) return convert_typed_string(*typed);
  if (const auto* extract = e.get_if<p::Extract>()) return convert_extract(*extract);
  if (const auto* cf = e.get_if<p::CeilFloor>()) {
    // A TO unit or a scale argument is dropped.
    ROZ_CV_TRY(operand, convert_expr(*cf->expr));
    std::vector<Expr> args;
    args.push_back(std::move(operand));
    return Expr::function(cf->ceil ? "CEIL" : "FLOOR", std::move(args));
  }
  if (const auto* position = e.get_if<p::Position>()) {
    ROZ_CV_TRY(haystack, convert_expr(*position->in));
    ROZ_CV_TRY(needle, convert_expr(*position->expr));
    std::vector<Expr> args;
    args.push_back(std::move(haystack));
    args.push_back(std::move(needle));
    return Expr::function("INSTR", std::move(args));
  }
  if (const auto* sub = e.get_if<p::Substring>()) {
    std::vector<Expr> args;
    ROZ_CV_TRY(subject, convert_expr(*sub->expr));
    args.push_back(std::move(subject));
    for (const p::ExprBox* part : {&sub->from, &sub->for_}) {
      if (!*part) continue;
      ROZ_CV_TRY(value, convert_expr(**part));
      args.push_back(std::move(value));
    }
    return Expr::function("SUBSTR", std::move(args));
  }
  if (const auto* trim = e.get_if<p::Trim>()) return convert_trim(*trim);
  if (const auto* c = e.get_if<p::Case>()) return convert_case(*c);
  if (const auto* exists = e.get_if<p::Exists>()) {
    ROZ_CV_TRY(subquery, convert_subquery(*exists->subquery));
    return Expr(Expr::Exists{Box<SelectStmt>(std::move(subquery)), exists->negated});
  }
  if (const auto* scalar = e.get_if<p::Subquery>()) {
    ROZ_CV_TRY(subquery, convert_subquery(*scalar->query));
    return Expr(Expr::ScalarSubquery{Box<SelectStmt>(std::move(subquery))});
  }
  if (const auto* array = e.get_if<p::Array>()) {
    ROZ_CV_TRY(items, convert_expr_list(array->elements));
    return Expr(Expr::ArrayLiteral{std::move(items)});
  }
  if (const auto* interval = e.get_if<p::Interval>()) return convert_interval_literal(*interval);
  if (const auto* call = e.get_if<p::Function>()) return convert_function_call(*call);
  // DEFAULT, OVERLAY, CONVERT, GROUPING SETS / CUBE / ROLLUP, tuples and row
  // constructors, MATCH ... AGAINST.
  return refuse_expression(e);
}

// ------------------------------------------------------- operand chains --

// What a chain node decided before its operand was converted.
struct Early {
  BinOp op = BinOp::Add;
  DataType type;
  Collation collation = Collation::Binary;
  std::optional<Expr> escape;
};

enum class Step : std::uint8_t { Descend, Done };

bool is_i64_min_magnitude(const p::Expr& operand) {
  const auto* literal = operand.get_if<p::Literal>();
  if (!literal || literal->value.kind != p::Value::Kind::Number) return false;
  const std::string& text = literal->value.text;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  return ec == std::errc() && end == text.data() + text.size() && magnitude == (std::uint64_t{1} << 63);
}

// NULL::name of a type the grammar does not know: the row type of a table.
bool is_typed_null_record(const p::Cast& cast) {
  const auto* literal = cast.expr->get_if<p::Literal>();
  const p::DataType& type = *cast.data_type;
  return literal && literal->value.kind == p::Value::Kind::Null && type.kind == p::DataType::Kind::Custom &&
         type.name.parts.size() == 1 && !type.has_args && type.array_dims.empty();
}

// The step of a chain node taken before its operand: a refusal, a decision
// kept in `early`, or the whole node (`done`).
Converted<Step> first_step(const p::Expr& e, Early& early, std::optional<Expr>& done) {
  if (const auto* binary = e.get_if<p::BinaryOp>()) {
    ROZ_CV_TRY(op, convert_binary_operator(binary->op, binary->op_text));
    early.op = op;
    return Step::Descend;
  }
  if (const auto* unary = e.get_if<p::UnaryOp>()) {
    switch (unary->op) {
      case p::UnaryOperator::Minus:
        if (is_i64_min_magnitude(*unary->expr)) {
          done = Expr::literal(Value::integer(std::numeric_limits<std::int64_t>::min()));
          return Step::Done;
        }
        return Step::Descend;
      case p::UnaryOperator::Not: return Step::Descend;
      case p::UnaryOperator::Prior: return refuse_expression(e);
      default: return refuse_unsupported("unary op: " + std::string(p::unary_operator_text(unary->op)));
    }
  }
  if (e.is<p::Nested>() || e.is<p::IsDistinctFrom>() || e.is<p::InList>() || e.is<p::InSubquery>() ||
      e.is<p::Between>() || e.is<p::AtTimeZone>() || e.is<p::Quantified>()) {
    return Step::Descend;
  }
  if (const auto* test = e.get_if<p::IsTest>()) {
    if (test->kind == p::IsTest::Kind::Null || test->kind == p::IsTest::Kind::NotNull) return Step::Descend;
    return refuse_expression(e);
  }
  if (const auto* like = e.get_if<p::Like>()) {
    if (like->kind != p::Like::Kind::Like && like->kind != p::Like::Kind::ILike) return refuse_expression(e);
    if (like->escape) {
      ROZ_CV_TRY(escape, convert_escape(*like->escape));
      early.escape = std::move(escape);
    }
    return Step::Descend;
  }
  if (const auto* cast = e.get_if<p::Cast>()) {
    if (is_typed_null_record(*cast)) {
      done = Expr(Expr::TypedNullRecord{cast->data_type->name.parts[0].value});
      return Step::Done;
    }
    ROZ_CV_TRY(type, convert_data_type(*cast->data_type));
    early.type = type;
    return Step::Descend;
  }
  if (const auto* collate = e.get_if<p::Collate>()) {
    ROZ_CV_TRY(collation, lookup_collation(collate->collation));
    early.collation = collation;
    return Step::Descend;
  }
  // x!, IS [NOT] NORMALIZED, IN UNNEST, MEMBER OF, subscripts, field access.
  return refuse_expression(e);
}

bool is_comparison(BinOp op) {
  switch (op) {
    case BinOp::Eq: case BinOp::NotEq: case BinOp::Lt: case BinOp::Gt: case BinOp::LtEq: case BinOp::GtEq:
      return true;
    default:
      return false;
  }
}

Converted<Expr> convert_quantified(const p::Quantified& q, Expr left) {
  ROZ_CV_TRY(op, convert_binary_operator(q.op, q.op_text));
  if (!is_comparison(op)) {
    return refuse_unsupported("ANY/ALL only supports comparison operators, got " + std::string(enum_name(op)));
  }
  Expr::Quantified out;
  out.left = Box<Expr>(std::move(left));
  out.op = op;
  out.quantifier = q.quantifier == p::Quantified::Kind::All ? Quantifier::All : Quantifier::Any;
  if (const auto* sub = q.right->get_if<p::Subquery>()) {
    ROZ_CV_TRY(subquery, convert_subquery(*sub->query));
    out.right = Box<SelectStmt>(std::move(subquery));
  } else {
    ROZ_CV_TRY(array, convert_expr(*q.right));
    out.right = Box<Expr>(std::move(array));
  }
  return Expr(std::move(out));
}

// The rest of a chain node, given its converted operand.
Converted<Expr> finish_node(const p::Expr& e, Early& early, Expr operand) {
  if (const auto* binary = e.get_if<p::BinaryOp>()) {
    if (early.op == BinOp::JsonHasAnyKey || early.op == BinOp::JsonHasAllKeys) {
      // A quoted string on the right is the text form of the key array, as
      // in ?| '{a,b}'; a TEXT column or parameter stays one key.
      const auto* literal = binary->right->get_if<p::Literal>();
      if (literal && literal->value.kind == p::Value::Kind::String && literal->value.string_kind == p::StringKind::Single) {
        ROZ_CV_TRY(keys, parse_text_array_literal(literal->value.text));
        return Expr::binary(std::move(operand), early.op, Expr::literal(std::move(keys)));
      }
    }
    ROZ_CV_TRY(right, convert_expr(*binary->right));
    return Expr::binary(std::move(operand), early.op, std::move(right));
  }
  if (const auto* unary = e.get_if<p::UnaryOp>()) {
    return Expr::unary(unary->op == p::UnaryOperator::Not ? UnOp::Not : UnOp::Neg, std::move(operand));
  }
  if (e.is<p::Nested>()) return operand;
  if (const auto* test = e.get_if<p::IsTest>()) {
    if (test->kind == p::IsTest::Kind::Null) return Expr(Expr::IsNull{Box<Expr>(std::move(operand))});
    return Expr(Expr::IsNotNull{Box<Expr>(std::move(operand))});
  }
  if (const auto* distinct = e.get_if<p::IsDistinctFrom>()) {
    ROZ_CV_TRY(right, convert_expr(*distinct->right));
    return Expr(Expr::IsDistinctFrom{Box<Expr>(std::move(operand)), Box<Expr>(std::move(right)), distinct->negated});
  }
  if (const auto* in = e.get_if<p::InList>()) {
    ROZ_CV_TRY(list, convert_expr_list(in->list));
    return Expr(Expr::InList{Box<Expr>(std::move(operand)), std::move(list), in->negated});
  }
  if (const auto* in = e.get_if<p::InSubquery>()) {
    ROZ_CV_TRY(subquery, convert_subquery(*in->subquery));
    return Expr(Expr::InSubquery{Box<Expr>(std::move(operand)), Box<SelectStmt>(std::move(subquery)), in->negated});
  }
  if (const auto* between = e.get_if<p::Between>()) {
    ROZ_CV_TRY(low, convert_expr(*between->low));
    ROZ_CV_TRY(high, convert_expr(*between->high));
    return Expr(Expr::Between{Box<Expr>(std::move(operand)), Box<Expr>(std::move(low)), Box<Expr>(std::move(high)),
                              between->negated});
  }
  if (const auto* like = e.get_if<p::Like>()) {
    ROZ_CV_TRY(pattern, convert_expr(*like->pattern));
    Expr::Like out{Box<Expr>(std::move(operand)), Box<Expr>(std::move(pattern)), {}, like->negated};
    if (early.escape) out.escape = Box<Expr>(std::move(*early.escape));
    return Expr(std::move(out));
  }
  if (e.is<p::Cast>()) {
    // JSON text cast to JSON or JSONB is read (and validated) now.
    const auto* literal = operand.get_if<Expr::Literal>();
    if (literal && literal->value.kind() == ValueKind::Text &&
        (early.type.kind == ValueKind::Json || early.type.kind == ValueKind::Jsonb)) {
      std::string_view text = literal->value.as_text();
      if (early.type.kind == ValueKind::Json) {
        ROZ_CV_CHECK(text_to_json(text));
        return Expr::literal(Value::json(text));
      }
      ROZ_CV_TRY(jsonb, text_to_jsonb(text));
      return Expr::literal(std::move(jsonb));
    }
    return Expr(Expr::Cast{Box<Expr>(std::move(operand)), early.type});
  }
  if (e.is<p::Collate>()) return Expr(Expr::Collate{Box<Expr>(std::move(operand)), early.collation});
  if (const auto* at = e.get_if<p::AtTimeZone>()) {
    ROZ_CV_TRY(zone, convert_expr(*at->time_zone));
    std::vector<Expr> args;
    args.push_back(std::move(operand));
    args.push_back(std::move(zone));
    return Expr::function("AT_TIMEZONE", std::move(args));
  }
  if (const auto* q = e.get_if<p::Quantified>()) return convert_quantified(*q, std::move(operand));
  // The parser builds chains of the postfix forms above only.
  platform::fatal("convert_expr: a chain node without a conversion");
}

}  // namespace

Converted<Expr> convert_expr(const parser::Expr& root) {
  // Each nesting (a call's arguments, a CASE arm, a subquery) comes back
  // here: the guard stops a tree deeper than the thread's stack holds.
  ROZ_SQL_RECURSION_GUARD();
  struct Pending {
    const p::Expr* node;
    Early early;
  };
  // Down the operand chain, each node's first step; then the innermost
  // operand; then the rest of each node on the way back up.
  std::vector<Pending> chain;
  std::optional<Expr> bottom;
  const p::Expr* cur = &root;
  while (cur->operand() != nullptr) {
    Pending pending{cur, {}};
    ROZ_CV_TRY(step, first_step(*cur, pending.early, bottom));
    if (step == Step::Done) break;
    chain.push_back(std::move(pending));
    cur = cur->operand();
  }
  Expr acc;
  if (bottom) {
    acc = std::move(*bottom);
  } else {
    ROZ_CV_TRY(leaf, convert_leaf(*cur));
    acc = std::move(leaf);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    ROZ_CV_TRY(next, finish_node(*it->node, it->early, std::move(acc)));
    acc = std::move(next);
  }
  return acc;
}

Converted<std::vector<Expr>> convert_expr_list(const std::vector<parser::Expr>& exprs) {
  return convert_each<Expr>(exprs, [](const p::Expr& e) { return convert_expr(e); });
}

Converted<std::optional<Expr>> convert_optional_expr(const parser::ExprBox& expr) {
  if (!expr) return std::optional<Expr>();
  ROZ_CV_TRY(converted, convert_expr(*expr));
  return std::optional<Expr>(std::move(converted));
}

Converted<SelectStmt> convert_subquery(const parser::Query& query) {
  if (query.with) return refuse_unsupported("CTEs in subqueries");
  ROZ_CV_TRY(body, convert_query_body(query));
  if (body.is<CompoundSelect>()) return refuse_unsupported("UNION/INTERSECT/EXCEPT in subqueries");
  if (body.is_data_modifying()) return refuse_unsupported("WITH-DML inside subqueries (PG forbids)");
  return std::move(body.as<SelectStmt>());
}

Converted<Expr> convert_interval_literal(const parser::Interval& interval) {
  const auto* literal = interval.value->get_if<p::Literal>();
  if (!literal) {
    return std::unexpected(SqlError::invalid_interval_literal("unsupported inner expr: " + p::to_sql(*interval.value)));
  }
  const p::Value& v = literal->value;
  bool number = v.kind == p::Value::Kind::Number;
  bool string = v.kind == p::Value::Kind::String && v.string_kind == p::StringKind::Single;
  if (!number && !string) {
    return std::unexpected(SqlError::invalid_interval_literal("unsupported inner value: " + p::to_sql(v)));
  }
  std::string text = v.text;
  if (interval.fields) {
    using K = p::DateTimeField::Kind;
    const p::DateTimeField& leading = interval.fields->leading;
    bool clock_text = text.find(':') != std::string::npos && leading.kind == K::Hour;
    if (!clock_text) {
      const char* unit = nullptr;
      switch (leading.kind) {
        case K::Year: unit = "years"; break;
        case K::Month: unit = "months"; break;
        case K::Week: unit = "weeks"; break;
        case K::Day: unit = "days"; break;
        case K::Hour: unit = "hours"; break;
        case K::Minute: unit = "minutes"; break;
        case K::Second: unit = "seconds"; break;
        default:
          return std::unexpected(
              SqlError::invalid_interval_literal("unsupported leading field: " + p::date_time_field_debug_name(leading)));
      }
      text += ' ';
      text += unit;
    }
  }
  ROZ_CV_TRY(value, parse_interval_text(text));
  return Expr::literal(Value::interval(value));
}

Converted<Expr> convert_escape(const parser::Value& escape) {
  if (escape.kind == p::Value::Kind::String && escape.string_kind == p::StringKind::Single) {
    return Expr::literal(Value::text(escape.text));
  }
  return refuse_unsupported("ESCAPE value: " + p::to_sql(escape));
}

}  // namespace roz::sql
