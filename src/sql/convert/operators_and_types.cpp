#include "sql/convert/operators_and_types.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "sql/convert/object_name.h"
#include "sql/parser/printer.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

using B = parser::BinaryOperator;

std::optional<BinOp> symbol_operator(B op) {
  switch (op) {
    case B::Plus: return BinOp::Add;
    case B::Minus: return BinOp::Sub;
    case B::Multiply: return BinOp::Mul;
    case B::Divide: return BinOp::Div;
    case B::Modulo: return BinOp::Mod;
    case B::Eq: return BinOp::Eq;
    case B::NotEq:
    case B::BangNotEq: return BinOp::NotEq;
    case B::Lt: return BinOp::Lt;
    case B::Gt: return BinOp::Gt;
    case B::LtEq: return BinOp::LtEq;
    case B::GtEq: return BinOp::GtEq;
    case B::And: return BinOp::And;
    case B::Or: return BinOp::Or;
    case B::StringConcat: return BinOp::Concat;
    case B::Arrow: return BinOp::JsonGet;
    case B::LongArrow: return BinOp::JsonGetText;
    case B::HashArrow: return BinOp::JsonPath;
    case B::HashLongArrow: return BinOp::JsonPathText;
    case B::AtArrow: return BinOp::JsonContains;
    case B::ArrowAt: return BinOp::JsonContainedBy;
    case B::Question: return BinOp::JsonHasKey;
    case B::QuestionPipe: return BinOp::JsonHasAnyKey;
    case B::QuestionAnd: return BinOp::JsonHasAllKeys;
    case B::HashMinus: return BinOp::JsonDeletePath;
    case B::AtQuestion: return BinOp::JsonPathExists;
    case B::AtAt: return BinOp::JsonPathMatch;
    case B::Distance: return BinOp::VectorL2;
    // <=> is the vector cosine distance here, not a null-safe equality.
    case B::Spaceship: return BinOp::VectorCosine;
    default: return std::nullopt;
  }
}

std::optional<BinOp> custom_operator(const std::string& text) {
  if (text == "<#>") return BinOp::VectorInner;
  if (text == "@@_tz") return BinOp::JsonPathMatchTz;
  if (text == "@?_tz") return BinOp::JsonPathExistsTz;
  return std::nullopt;
}

std::optional<ValueKind> plain_type(parser::DataType::Kind kind) {
  using K = parser::DataType::Kind;
  switch (kind) {
    case K::Integer: case K::Int: case K::Int2: case K::Int4: case K::Int8: case K::SmallInt:
    case K::TinyInt: case K::BigInt:
      return ValueKind::Integer;
    case K::Real: case K::Float: case K::Float4: case K::Float64: case K::Double: case K::DoublePrecision:
      return ValueKind::Real;
    case K::Text: case K::Varchar: case K::Char: case K::Character: case K::String:
      return ValueKind::Text;
    case K::Blob: case K::Bytea: return ValueKind::Blob;
    case K::Boolean: case K::Bool: return ValueKind::Boolean;
    case K::Date: return ValueKind::Date;
    case K::Time: return ValueKind::Time;
    case K::Timestamp: case K::TimestampTz: return ValueKind::Timestamp;
    case K::Interval: return ValueKind::Interval;
    case K::Json: return ValueKind::Json;
    case K::Jsonb: return ValueKind::Jsonb;
    default: return std::nullopt;
  }
}

bool is_integer_type(parser::DataType::Kind kind) { return plain_type(kind) == ValueKind::Integer; }

Converted<DataType> vector_type(const parser::DataType& type) {
  if (type.args.size() != 1) return refuse_parse("VECTOR requires exactly one dimension argument");
  const std::string& arg = type.args[0];
  std::string_view digits = arg;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return refuse_parse("VECTOR dimension must be a positive integer, got '" + arg + "'");
  }
  if (value == 0) return refuse_parse("VECTOR dimension must be >= 1");
  return DataType::vector(static_cast<std::uint16_t>(value));
}

}  // namespace

Converted<BinOp> convert_binary_operator(parser::BinaryOperator op, const std::string& op_text) {
  std::optional<BinOp> mapped = op == B::Custom ? custom_operator(op_text) : symbol_operator(op);
  if (mapped) return *mapped;
  return refuse_unsupported("binary op: " + parser::binary_operator_text(op, op_text));
}

Converted<DataType> convert_data_type(const parser::DataType& type) {
  auto refuse = [&] { return refuse_unsupported("data type: " + parser::to_sql(type)); };
  if (!type.array_dims.empty()) return refuse();
  if (type.kind == parser::DataType::Kind::Custom) {
    if (type.name.parts.size() != 1) return refuse();
    const std::string& name = type.name.parts[0].value;
    if (equals_ignoring_ascii_case(name, "vector")) return vector_type(type);
    if (equals_ignoring_ascii_case(name, "tsvector")) return DataType(ValueKind::TsVector);
    if (equals_ignoring_ascii_case(name, "tsquery")) return DataType(ValueKind::TsQuery);
    return refuse();
  }
  std::optional<ValueKind> kind = plain_type(type.kind);
  if (!kind || (type.is_unsigned && is_integer_type(type.kind))) return refuse();
  return DataType(*kind);
}

Converted<Collation> lookup_collation(const parser::ObjectName& name) {
  std::string joined = join_object_name(name);
  if (equals_ignoring_ascii_case(joined, "binary")) return Collation::Binary;
  if (equals_ignoring_ascii_case(joined, "nocase")) return Collation::NoCase;
  if (equals_ignoring_ascii_case(joined, "rtrim")) return Collation::Rtrim;
  return refuse_unsupported("collation '" + joined + "' not supported (BINARY/NOCASE/RTRIM only)");
}

}  // namespace roz::sql
